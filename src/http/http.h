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
// Takes the pieces of one file that GetPieces fetches: hands out what to
// ask for next, in file order, and receives each answer's bytes at their
// offsets (pieces interleave). An error stops every transfer and becomes
// GetPieces' result unchanged.
class PieceSink {
 public:
  virtual ~PieceSink() = default;
  // The next bytes to ask for, at most maxLength; nullopt when none is left.
  virtual std::optional<ByteRange> NextPiece(uint64_t maxLength) = 0;
  // The head of the first answer, an exact range (before its bytes).
  virtual base::Status OnFirstHead(const ResponseHead& head) = 0;
  virtual base::Status OnPieceBytes(uint64_t offset,
                                    std::string_view bytes) = 0;
  // The piece's transfer ended with its bytes before end in (end is
  // last + 1 when it is complete); the rest is to be handed out again.
  virtual base::Status OnPieceEnd(const ByteRange& piece, uint64_t end) = 0;
};
struct PiecesOptions {
  Pace pace = Pace::kLowSpeed;  // of each piece's request
  // The validator of bytes already there (If-Range on every request); ""
  // takes the first answer's strong one. Without either, one connection.
  std::string ifRange;
  size_t maxConnections = 8;
  uint64_t pieceSize = 4 << 20;
  // Takes a first answer that is the whole file (200), as GetRanges does.
  BodyHandler* whole = nullptr;
};
struct PiecesResult {
  RangesOutcome outcome;
  size_t connections = 0;  // the most in use at once
};
// Fetches the pieces the sink hands out, each by its own request: the first
// alone (an eighth of a piece; it follows redirects and gives the
// validator), the rest over up to
// maxConnections connections at once, each piece on a connection of its own
// (no HTTP/2 multiplexing, so each has its own congestion window), starting
// at two and doubling while the total rate grows with them. A 503 or 429 or a
// failed connect on an extra connection keeps the call to fewer; a piece that
// breaks off (cut short, stalled, running past its range) is handed out
// again, and four such failures in a row fail the call with the last.
// kNoRangeSupport at the first answer that is not the exact range (after
// the first piece too): the sink has what came before. kWhole as GetRanges.
// Fails as Get does.
base::Result<PiecesResult> GetPieces(std::string_view url, PieceSink& sink,
                                     const PiecesOptions& options = {});
// Closes the pooled connections and frees what they hold (TLS and HTTP/2
// state): for a caller that makes no more requests for a while.
void ReleaseConnections();

}  // namespace http
