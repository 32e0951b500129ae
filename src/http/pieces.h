// One large file in pieces over several connections at once: the whole
// download of a pinned archive, at the rate of a long path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/http.h"
#include "http/ranges.h"

namespace http {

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

}  // namespace http
