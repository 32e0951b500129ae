#include "zip/fetch_plan.h"

#include <algorithm>

namespace zip {

std::vector<Fetch> PlanFetches(const Directory& directory,
                               const std::vector<size_t>& entries,
                               uint64_t gap) {
  std::vector<size_t> order = entries;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return directory.ranges[a].begin < directory.ranges[b].begin;
  });
  std::vector<Fetch> fetches;
  for (size_t entry : order) {
    const ByteRange& r = directory.ranges[entry];
    if (fetches.empty() || r.begin < fetches.back().range.end ||
        r.begin - fetches.back().range.end >= gap) {
      fetches.push_back({{r.begin, r.end}, {}});
    }
    Fetch& f = fetches.back();
    f.range.end = std::max(f.range.end, r.end);
    f.parts.push_back({entry, r.begin - f.range.begin, r.end - r.begin});
  }
  return fetches;
}

FetchRouter::FetchRouter(const std::vector<Fetch>& fetches, Sink sink)
    : fetches_(fetches), sink_(std::move(sink)), received_(fetches.size()) {}

base::Status FetchRouter::Add(size_t fetch, std::string_view bytes) {
  const uint64_t at = received_[fetch];
  received_[fetch] += bytes.size();
  for (const Fetch::Part& part : fetches_[fetch].parts) {
    // The part of [at, at + size) that falls in this entry's range.
    const uint64_t begin = std::max(at, part.offset);
    const uint64_t end =
        std::min<uint64_t>(at + bytes.size(), part.offset + part.length);
    if (begin >= end) continue;
    base::Status st = sink_(part.entry, bytes.substr(begin - at, end - begin));
    if (!st) return st;
  }
  return base::Ok();
}

}  // namespace zip
