// The HTTP(S) client, on libcurl, with the updater's fixed settings:
// HTTP/2 over ALPN when offered, else HTTP/1.1 with persistent connections;
// TLS 1.2+ verified against the system trust store; our own redirect loop
// (at most 10 requests); the proxy from the environment; gzip accepted and
// decoded transparently (a request may ask for the file as stored instead); 30
// s to connect, 10 s for the TLS handshake, and a request that receives no byte
// for 60 s fails as stalled. Beyond that, a request runs at a Pace: small
// documents must arrive within 5 min, large bodies at 1,000 bytes a second or
// more over every 60 s. One process-wide connection pool, so a later request
// can reuse an earlier connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace http {

enum class Pace {
  // The whole call, redirects included, ends within 5 min; else it fails
  // with "timed out after 300 s".
  kDeadline,
  // Fails with "too slow: fewer than 1000 bytes a second over 60 s" when
  // less than that arrives in any 60 s of the transfer.
  kLowSpeed,
};

// Bytes first to last of a file, both included ("bytes=first-last");
// last kToEnd for the rest of the file ("bytes=first-").
struct ByteRange {
  static constexpr uint64_t kToEnd = UINT64_MAX;
  uint64_t first = 0;
  uint64_t last = kToEnd;
};

struct Request {
  Pace pace = Pace::kDeadline;
  // Asks for these bytes only, in no content encoding (Accept-Encoding:
  // identity); with ifRange, only while the file's validator (a strong ETag
  // or a Last-Modified date, ResponseHead::validator) is still that.
  std::optional<ByteRange> range;
  std::string ifRange;
  // Asks for the file as stored (Accept-Encoding: identity), not gzip.
  bool asStored = false;
  // Asks caches on the way to check with the server first
  // (Cache-Control: no-cache).
  bool revalidate = false;
};

// How an answer relates to the range asked for.
enum class RangeAnswer {
  kNotAsked,
  kPartial,  // 206 with exactly the range asked for, not encoded
  kWhole,    // 200: the whole file (the server ignored the range or the
             // If-Range validator no longer holds)
  kOther,    // 206 with another range, or an encoded answer
};

struct ResponseHead {
  int status = 0;
  // Content-Length; -1 when absent or when the body is being decompressed.
  int64_t announcedLength = -1;
  RangeAnswer range = RangeAnswer::kNotAsked;
  // The whole file's length from Content-Range ("bytes a-b/N"), -1 unknown.
  int64_t completeLength = -1;
  // The answer's validators, "" when absent: the ETag exactly as sent (with
  // its quotes and any W/), and the Last-Modified date.
  std::string etag, lastModified;
  // What a later request may send in If-Range for this file: the ETag when
  // it is strong; without any ETag, the Last-Modified date when the answer's
  // Date is at least a second later (a strong date); else "" (not
  // resumable). Never the validator of a compressed answer.
  std::string validator;
};

// Receives the final response of a request: OnHead once, before any byte of
// the body, then the body in chunks of at most 32 KiB. An error from either
// stops the transfer and becomes Get's result unchanged.
class BodyHandler {
 public:
  virtual ~BodyHandler() = default;
  virtual base::Status OnHead(const ResponseHead& head) = 0;
  virtual base::Status OnChunk(std::string_view chunk) = 0;
  // The final answer's status when it is not a success (before Get fails).
  virtual void OnRefused(int /*status*/) {}
};

// GET url. Fails with:
//   "Get \"<url>\": <cause>" for every failure before the final response's
//   head (the url being requested, password shown as "***"), and for a
//   final status outside 200-299, whose cause is "unexpected status 404
//   Not Found" (the handler then gets nothing);
//   the read error (e.g. "unexpected EOF") when the body breaks off;
//   "Get \"<url>\": body runs past its announced length of N bytes" when
//   more arrives than a range answer's Content-Range (or Content-Length)
//   announced: nothing beyond it reaches the handler;
//   the handler's error when it returned one.
// Calls are serialized process-wide; a handler must not call Get.
base::Status Get(std::string_view url, BodyHandler& handler,
                 const Request& request = {});

// Closes the pooled connections and frees what they hold (TLS and HTTP/2
// state): for a caller that makes no more requests for a while.
void ReleaseConnections();

}  // namespace http
