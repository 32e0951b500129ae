// Which bytes of an archive to fetch for some of its entries, and where the
// fetched bytes belong. Entries whose ranges (zip::Directory) lie less than
// a gap apart share one fetch, so that a few requests carry many small
// entries; the bytes between them are fetched and passed over.
//
//   auto fetches = zip::PlanFetches(directory, wanted);
//   // fetch fetches[i].range ([begin, end)) as http::ByteRange{begin, end-1}
//   zip::FetchRouter router(fetches, [&](size_t entry, std::string_view b) {
//     return streams[entry].Add(b);   // a zip::EntryStream per entry
//   });
//   // for each piece of fetch i as it arrives: router.Add(i, piece)
//   // then Finish() every entry's stream.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "zip/zip.h"

namespace zip {

inline constexpr uint64_t kMergeGap = 64 * 1024;

struct Fetch {
  ByteRange range;  // of the archive, [begin, end)
  struct Part {
    size_t entry;     // index into Directory::entries
    uint64_t offset;  // where the entry's range starts within the fetch
    uint64_t length;  // the entry's range's length
  };
  std::vector<Part> parts;  // in archive order
};

// The fetches for the entries named by index (each once, any order), in
// archive order. Two entries share a fetch when the second's range begins
// less than gap bytes after the first's ends.
std::vector<Fetch> PlanFetches(const Directory& directory,
                               const std::vector<size_t>& entries,
                               uint64_t gap = kMergeGap);

// Hands the bytes of each fetch, which arrive in order within a fetch, to
// the entries they belong to; the bytes between entries go nowhere. The
// sink's error comes back unchanged.
class FetchRouter {
 public:
  using Sink = std::function<base::Status(size_t entry, std::string_view)>;
  FetchRouter(const std::vector<Fetch>& fetches, Sink sink);
  base::Status Add(size_t fetch, std::string_view bytes);

 private:
  const std::vector<Fetch>& fetches_;
  Sink sink_;
  std::vector<uint64_t> received_;  // bytes of each fetch so far
};

}  // namespace zip
