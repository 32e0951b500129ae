// The archive downloaded in pieces over several connections (see
// http::GetPieces): each piece's bytes are written at their offsets into
// ".minecraft_update.zip"; the complete prefix is hashed and handed to the
// sink in file order as it grows (bytes that extend it as they arrive, those
// that came ahead of it read back from the file); after each piece the
// record beside the file names the spans that are complete, so that a later
// run fetches only the rest. Used by DownloadUpdate when the document pins
// the archive's digest and size and the archive is larger than one piece.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "http/http.h"
#include "http/pieces.h"
#include "platform/fs.h"
#include "progress/progress.h"
#include "updater/download.h"
#include "updater/partial_download.h"

namespace updater {

// The length of a piece (4 MiB).
uint64_t PieceSize();
// Tests only: pieces of this length from now on; 0 restores the default.
void SetPieceSizeForTest(uint64_t length);

class PieceWriter : public http::PieceSink {
 public:
  // expected carries a digest and a size; digest sees the complete prefix.
  PieceWriter(std::string url, ExpectedArchive expected, ArchiveDigest& digest,
              ArchiveSink* sink);

  // Takes over a kept partial download of this release: its complete spans
  // are not asked again, its prefix is hashed. False when there is none
  // (what was there is removed; the digest is then to be made anew).
  bool TakeKept();
  // The validator the kept spans came with ("" for a fresh download).
  const std::string& keptValidator() const { return keptValidator_; }
  // The validator of the bytes written: the kept one or the first answer's.
  const std::string& validator() const { return validator_; }
  // A record names what is complete (a later run can continue).
  bool recorded() const { return record_.has_value(); }
  // Every byte is there.
  bool complete() const { return prefix_ == size_; }

  std::optional<http::ByteRange> NextPiece(uint64_t maxLength) override;
  base::Status OnFirstHead(const http::ResponseHead& head) override;
  base::Status OnPieceBytes(uint64_t offset, std::string_view bytes) override;
  base::Status OnPieceEnd(const http::ByteRange& piece, uint64_t end) override;

  // A first answer was taken (the file is open, the display drawn).
  bool started() const { return started_; }
  // The sink has seen bytes: a later whole answer must not be shown to it.
  bool fedSink() const { return fed_; }
  // The failure was this side's (a write, the file's length on the server):
  // nothing of the download is worth keeping.
  bool failedHere() const { return failedHere_; }
  // Ends the display's line (unless it was taken) and frees the buffers.
  void EndDisplay();
  // The display, for a download that goes on on its line without pieces.
  std::optional<progress::Display> TakeDisplay() {
    return std::exchange(display_, std::nullopt);
  }
  void Close() { file_.Close(); }

 private:
  void markDone(uint64_t first, uint64_t last);
  base::Status advancePrefix();
  base::Status takePrefix(std::string_view bytes);
  base::Status flushGathered();
  base::Status writeRecord();
  base::Status fail(base::Error error);

  const std::string url_;
  const ExpectedArchive expected_;
  const uint64_t size_;
  ArchiveDigest& digest_;
  ArchiveSink* sink_;
  platform::fs::File file_;
  // Spans still to ask for and spans complete, first byte to last.
  std::map<uint64_t, uint64_t> todo_, done_;
  // Pieces handed out and not yet ended: first byte -> where their bytes
  // written so far end.
  std::map<uint64_t, uint64_t> flight_;
  uint64_t prefix_ = 0;  // bytes from the start that are all there
  uint64_t kept_ = 0;    // bytes a kept download brought
  std::string keptValidator_, validator_;
  platform::fs::FileKey keptFile_;
  std::optional<PartialRecord> record_;  // written after each piece
  std::optional<progress::Display> display_;
  std::string buffer_;  // bytes ahead of the prefix, read back
  // Bytes that extend the prefix, not yet written, and the last write.
  std::string gathered_;
  std::chrono::steady_clock::time_point lastFlush_;
  bool fed_ = false;
  bool failedHere_ = false;
  bool started_ = false;
};

}  // namespace updater
