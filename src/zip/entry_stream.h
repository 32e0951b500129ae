// One entry unpacked from the bytes of its range (zip::ByteRange, from
// ParseDirectory) as they arrive, with no archive file: fetch the range,
// hand every piece to Add in order, then call Finish.
//
//   zip::EntryStream stream(entry, [&](std::string_view content) {
//     return file.WriteAll(content);
//   });
//   ... for each piece of the range: if (!stream.Add(piece)) stop ...
//   base::Status done = stream.Finish();
//
// The local header is checked first (signature, the same name as the
// directory's), then the data is inflated (or copied, when stored) and each
// piece of content goes to the sink at once. Bytes after the data (a gap
// before the next entry) are passed over. Finish checks that the content
// has the entry's size, CRC-32 and, when the directory gave one, SHA-256.
// Failures, after which the stream takes nothing more:
//   "zip: not a valid zip file"   no local header signature, another name,
//                                 or more content than the size says
//   "zip: unsupported compression algorithm" / "zip: encrypted entries are
//   not supported"
//   "flate: corrupt input before offset N"
//   "unexpected EOF"              the range ended before the data did
//   "zip: checksum error"         the CRC-32 differs
//   "zip: SHA-256 mismatch for \"<name>\""
//   the sink's own error, unchanged.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "zip/zip.h"

namespace zip {

class EntryStream {
 public:
  using Sink = std::function<base::Status(std::string_view content)>;
  // entry must outlive the stream.
  EntryStream(const Entry& entry, Sink sink);
  ~EntryStream();
  EntryStream(EntryStream&&) noexcept;
  EntryStream& operator=(EntryStream&&) noexcept;

  base::Status Add(std::string_view bytes);
  base::Status Finish();
  // Content bytes handed to the sink so far.
  uint64_t produced() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zip
