// Several ranges of one file over one connection, as parallel HTTP/2
// streams or one after another on HTTP/1.1: the incremental update's fetch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/http.h"

namespace http {

// Receives the bytes of each range of a GetRanges call as they arrive,
// index being the range's place in the list; ranges may interleave. An
// error stops every transfer and becomes GetRanges' result unchanged.
class RangeSink {
 public:
  virtual ~RangeSink() = default;
  virtual base::Status OnRangeBytes(size_t index, std::string_view bytes) = 0;
  // The head of the answer that carries range index (before its bytes).
  virtual void OnRangeHead(size_t /*index*/, const ResponseHead& /*head*/) {}
};
enum class RangesOutcome { kFetched, kNoRangeSupport, kWhole };
// Fetches closed ranges of url at Pace::kLowSpeed (counted over all of
// them) over one connection: the first request follows redirects, the
// others go to where it ended, as parallel HTTP/2 streams (at most 8 at a
// time) or one after another on an HTTP/1.1 connection kept alive. Each
// range's bytes go to the sink straight from the connection, nothing is
// held back, so memory does not grow with the ranges in flight.
// kNoRangeSupport, at the first answer that is not the exact range (a 200,
// another range, an encoded body, a redirect after the first request):
// the caller falls back to a whole download and drops what the sink got.
// kWhole instead when the first request is answered 200 and whole is given:
// that answer, the whole file, went to whole (its head and all its body), so
// it needs no second request. With ifRange, every request carries it
// (Request::ifRange): bytes that continue others are asked only while the
// file is the one they came from.
// Fails as Get does.
base::Result<RangesOutcome> GetRanges(std::string_view url,
                                      const std::vector<ByteRange>& ranges,
                                      RangeSink& sink,
                                      Pace pace = Pace::kLowSpeed,
                                      BodyHandler* whole = nullptr,
                                      const std::string& ifRange = "");

}  // namespace http
