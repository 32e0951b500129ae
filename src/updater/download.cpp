#include "updater/download.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <utility>

#include "base/chunk.h"
#include "base/log.h"
#include "http/http.h"
#include "http/pieces.h"
#include "platform/fs.h"
#include "progress/progress.h"
#include "updater/constants.h"
#include "updater/download_pieces.h"
#include "updater/partial_download.h"

namespace updater {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = platform::fs;
using release::kPartialValidatorName;

constexpr unsigned kArchivePermissions = 0666;
// Bytes never wait longer than one redraw of the display for the file (and
// so for the display) while the body keeps coming.
constexpr auto kMaxWriteDelay = progress::kRedrawInterval;

// The answer to a resumed request was neither the rest of the file nor the
// whole of it, or the kept file is not ours: the download starts again
// without a range.
constexpr const char* kRestart = "restart without a range";

// Streams the final response's body into the archive file. The file is
// created only once a success answer's head has arrived, so a failed
// request draws nothing and creates nothing. A new file is always a new
// file: what an earlier run left at its name (a file, or a link planted
// there) is removed first, never written through. A resumed download
// (resumeFrom > 0) appends when the server sends the rest of the file and
// starts afresh when it sends all of it.
//
// The client hands over the body in pieces of a TLS record or less; they are
// gathered in one 32 KiB buffer and written when it is full, so a fast
// download makes half the system calls and writes whole pages. A slow one is
// written piece by piece once kMaxWriteDelay has passed since the last write.
// Bytes are counted on the display only after they were written.
class ArchiveWriter : public http::BodyHandler {
 public:
  ArchiveWriter(std::string url, ExpectedArchive expected,
                ArchiveDigest& digest, int64_t resumeFrom, fs::FileKey kept,
                ArchiveSink* sink)
      : url_(std::move(url)),
        expected_(std::move(expected)),
        digest_(digest),
        resumeFrom_(resumeFrom),
        kept_(kept),
        sink_(sink) {}

  base::Status OnHead(const http::ResponseHead& head) override {
    int64_t already = 0;
    if (head.range == http::RangeAnswer::kPartial) {
      auto file = fs::OpenAppend(kUpdateArchiveName);
      // Continued only into the file whose bytes were counted.
      if (!file || !OwnFile(*file, kept_)) {
        restart_ = true;
        return stop(base::Error(kRestart));
      }
      file_ = std::move(*file);
      already = resumeFrom_;
      sink_ = nullptr;
    } else if (head.range == http::RangeAnswer::kOther) {
      restart_ = true;
      return stop(base::Error(kRestart));
    } else {
      if (head.range == http::RangeAnswer::kWhole) {
        // The file changed on the server, or ranges are not served: the
        // bytes already there count no more.
        auto fresh = ArchiveDigest::For(url_, expected_);
        if (!fresh) return stop(fresh.error());
        digest_ = std::move(*fresh);
      }
      DiscardPartial();
      auto file = fs::CreateNew(kUpdateArchiveName, kArchivePermissions);
      if (!file) return stop(file.error());
      file_ = std::move(*file);
      // Kept for resuming only when a later run can tell the file on the
      // server is the same (a strong validator), the file here is this one,
      // and what it assembles can be checked (digest or size). A run killed
      // before the record is written leaves an archive the next run clears.
      auto identity = fs::IdentityOf(file_);
      if (!head.validator.empty() && identity &&
          head.validator.find_first_of("\r\n") == std::string::npos &&
          url_.find_first_of("\r\n") == std::string::npos &&
          (!expected_.sha256.empty() || expected_.size)) {
        PartialRecord record{url_,           expected_.sha256, expected_.size,
                             head.validator, identity->key,    std::nullopt};
        recorded_ = static_cast<bool>(
            WriteNew(kPartialValidatorName, RecordText(record)));
      }
    }
    created_ = true;
    // The total stays the archive's size; the bar starts at what is there.
    // Without an announced length the document's size is the total.
    int64_t length = -1;
    if (head.announcedLength >= 0)
      length = head.announcedLength + already;
    else if (expected_.size)
      length = *expected_.size;
    // A transfer that goes on from another's display keeps its line.
    if (display_ && !display_->finished() && display_->length() == length) {
      display_->StartOver(already);
    } else {
      if (display_) display_->End();
      display_.emplace(length, already, kDownloadProgressText,
                       progress::StandardError());
    }
    started_ = true;
    lastWrite_ = Clock::now();
    if (sink_) sink_->OnStart(head.announcedLength);
    return base::Ok();
  }

  // A continued request the server refuses for its range or its
  // validator: what is kept counts no more.
  void OnRefused(int status) override {
    if (resumeFrom_ > 0 && (status == 412 || status == 416)) restart_ = true;
  }

  base::Status OnChunk(std::string_view chunk) override {
    if (base::Status checked = digest_.Add(chunk); !checked)
      return stop(checked.error());
    while (!chunk.empty()) {
      size_t n = std::min(chunk.size(), buffer_.size() - filled_);
      std::memcpy(buffer_.data() + filled_, chunk.data(), n);
      filled_ += n;
      chunk.remove_prefix(n);
      if (filled_ == buffer_.size()) {
        base::Status written = Flush();
        if (!written) return written;
      }
    }
    if (filled_ > 0 && Clock::now() - lastWrite_ >= kMaxWriteDelay)
      return Flush();
    return base::Ok();
  }

  // Writes what the buffer holds, then counts it. A failed write drops the
  // held bytes and closes the file at once: the transfer stops with it.
  base::Status Flush() {
    if (filled_ == 0) return base::Ok();
    base::Status written = file_.WriteAll(buffer_.data(), filled_);
    if (!written) {
      filled_ = 0;
      file_.Close();
      return stop(written.error());
    }
    if (sink_) sink_->OnWritten(std::string_view(buffer_.data(), filled_));
    display_->Add(static_cast<int64_t>(filled_));
    filled_ = 0;
    lastWrite_ = Clock::now();
    return base::Ok();
  }

  // The transfer is over: the display's line is ended.
  void EndDisplay() {
    if (display_) display_->End();
  }
  // The display of an earlier transfer of the same download: this one
  // draws on its line (before OnHead), or hands its own on.
  void GoOnFrom(std::optional<progress::Display> display) {
    display_ = std::move(display);
  }
  std::optional<progress::Display> TakeDisplay() {
    return std::exchange(display_, std::nullopt);
  }
  void Close() { file_.Close(); }
  // Nothing of the download stays.
  void Discard() {
    file_.Close();
    if (created_ || resumeFrom_ > 0) DiscardPartial();
    created_ = false;
  }
  // A transfer that broke off keeps what arrived for the next run, when
  // that run can continue it; anything this side refused is not kept.
  void KeepOrDiscard() {
    file_.Close();
    if (refused_ || (!recorded_ && resumeFrom_ == 0)) Discard();
  }
  bool restart() const { return restart_; }
  bool started() const { return started_; }

 private:
  base::Status stop(base::Error error) {
    refused_ = true;
    return error;
  }

  const std::string url_;
  const ExpectedArchive expected_;
  ArchiveDigest& digest_;
  const int64_t resumeFrom_;
  const fs::FileKey kept_;  // the kept file's identity, when resumeFrom_ > 0
  // Sees the archive from its first byte: not given a continued download.
  ArchiveSink* sink_;
  fs::File file_;
  bool created_ = false;
  bool recorded_ = false;  // a record for resuming was written
  bool refused_ = false;   // this side stopped the transfer
  bool restart_ = false;
  bool started_ = false;  // a success answer's head was taken
  std::optional<progress::Display> display_;
  std::array<char, base::kChunkSize> buffer_;
  size_t filled_ = 0;
  Clock::time_point lastWrite_;
};

// A kept partial download of this release: its bytes hashed into digest,
// their count, its validator and the file's identity.
struct Kept {
  int64_t bytes = 0;
  std::string validator;
  fs::FileKey file;
};

// What a kept partial download holds for this release: nothing when there
// is none (one kept for another release, or a file that is not the one its
// record names, is removed by name), an error when its bytes cannot be
// this archive's (dropped too).
base::Result<std::optional<Kept>> takePartial(const std::string& url,
                                              const ExpectedArchive& expected,
                                              ArchiveDigest& digest) {
  if (expected.sha256.empty() && !expected.size) return std::optional<Kept>();
  auto record = ReadRecord();
  if (!record) return std::optional<Kept>();
  // Spans of a download in pieces may leave holes: not a prefix to go on
  // from.
  if (!record->SameRelease(url, expected) || record->done) {
    DiscardPartial();
    return std::optional<Kept>();
  }
  auto there = fs::LinkStat(kUpdateArchiveName);
  auto file = there && there->kind == fs::Kind::kFile && !there->link
                  ? fs::OpenRegular(kUpdateArchiveName)
                  : base::Result<fs::File>(base::Error("not a file"));
  if (!file || !OwnFile(*file, record->file)) {
    file = fs::File();
    DiscardPartial();
    return std::optional<Kept>();
  }
  std::string buffer(1 << 20, '\0');
  Kept kept{0, record->validator, record->file};
  for (;;) {
    auto n = file->Read(buffer.data(), buffer.size());
    if (!n || (*n > 0 && !digest.Add(std::string_view(buffer.data(), *n)))) {
      *file = fs::File();
      DiscardPartial();
      return base::Error("not this archive");
    }
    if (*n == 0) break;
    kept.bytes += static_cast<int64_t>(*n);
  }
  return std::optional<Kept>(kept);
}

// After the request: the buffered bytes written, the archive checked; the
// display's line ended either way. What a failure leaves is kept for
// resuming or dropped.
base::Result<std::string> finishDownload(ArchiveWriter& writer,
                                         ArchiveDigest& digest,
                                         const base::Status& got) {
  // A failed write comes before a later read failure, as it would have
  // without the buffer.
  base::Status flushed = writer.Flush();
  writer.EndDisplay();
  if (!flushed) {
    writer.Discard();
    return flushed.error();
  }
  if (!got) {
    writer.KeepOrDiscard();
    return got.error();
  }
  // An archive that is not the one the document describes is not kept.
  if (base::Status checked = digest.Finish(); !checked) {
    writer.Discard();
    return checked.error();
  }
  base::log::Println("Update downloaded successfully.");
  writer.Close();
  return std::string(kUpdateArchiveName);
}

// The archive in one request, continuing what a broken one kept; shown,
// when given, is the display of the download so far, which it goes on on.
base::Result<std::string> downloadOnOneConnection(
    const std::string& url, const ExpectedArchive& expected, ArchiveSink* sink,
    std::optional<progress::Display> shown = std::nullopt) {
  auto digest = ArchiveDigest::For(url, expected);
  if (!digest) return digest.error();
  auto fresh = [&]() -> base::Status {
    digest = ArchiveDigest::For(url, expected);
    if (!digest) return digest.error();
    return base::Ok();
  };

  http::Request request;
  request.pace = http::Pace::kLowSpeed;
  request.asStored = true;
  fs::FileKey keptFile;
  auto kept = takePartial(url, expected, *digest);
  if (!kept) {
    // What was kept is not part of this archive: start afresh.
    if (auto st = fresh(); !st) return st.error();
  } else if (*kept && (*kept)->bytes > 0) {
    const Kept k = **kept;
    const bool reachesSize = expected.size && k.bytes >= *expected.size;
    if (!expected.sha256.empty() &&
        (!expected.size || k.bytes == *expected.size)) {
      // Already all there? Then it must be the archive the document pins.
      ArchiveDigest copy = std::move(*digest);
      if (copy.Finish()) {
        base::log::Println("Update downloaded successfully.");
        return std::string(kUpdateArchiveName);
      }
      if (auto st = fresh(); !st) return st.error();
      // Not complete after all: hash the kept bytes again.
      if (!reachesSize) {
        auto again = takePartial(url, expected, *digest);
        if (!again) {
          if (auto st = fresh(); !st) return st.error();
        } else if (*again && (*again)->bytes > 0) {
          request.range = http::ByteRange{static_cast<uint64_t>(k.bytes)};
          request.ifRange = k.validator;
          keptFile = k.file;
        }
      }
    } else if (!reachesSize) {
      request.range = http::ByteRange{static_cast<uint64_t>(k.bytes)};
      request.ifRange = k.validator;
      keptFile = k.file;
    }
    // A kept download that reaches the size and is not the archive (or
    // cannot be checked) is never continued: it is fetched again.
    if (reachesSize) {
      DiscardPartial();
      if (auto st = fresh(); !st) return st.error();
    }
  }

  const int64_t resumeFrom =
      request.range ? static_cast<int64_t>(request.range->first) : 0;
  std::optional<ArchiveWriter> writer;
  writer.emplace(url, expected, *digest, resumeFrom, keptFile, sink);
  writer->GoOnFrom(std::move(shown));
  base::Status got = http::Get(url, *writer, request);
  if (!got && writer->restart()) {
    writer->Discard();
    if (auto st = fresh(); !st) return st.error();
    request.range.reset();
    request.ifRange.clear();
    std::optional<progress::Display> line = writer->TakeDisplay();
    writer.emplace(url, expected, *digest, 0, fs::FileKey{}, sink);
    writer->GoOnFrom(std::move(line));
    got = http::Get(url, *writer, request);
  }
  // The run's last request: what the connection holds is given back before
  // the installation needs memory of its own.
  http::ReleaseConnections();
  return finishDownload(*writer, *digest, got);
}

// A whole answer (200) to a request for a piece: the pieces' file is given
// up, and the answer is the download, as on one connection, on the pieces'
// display line.
class WholeAfterPieces : public http::BodyHandler {
 public:
  WholeAfterPieces(PieceWriter& pieces, ArchiveWriter& whole)
      : pieces_(pieces), whole_(whole) {}
  base::Status OnHead(const http::ResponseHead& head) override {
    whole_.GoOnFrom(pieces_.TakeDisplay());
    pieces_.EndDisplay();
    pieces_.Close();
    return whole_.OnHead(head);
  }
  base::Status OnChunk(std::string_view chunk) override {
    return whole_.OnChunk(chunk);
  }
  void OnRefused(int status) override { whole_.OnRefused(status); }

 private:
  PieceWriter& pieces_;
  ArchiveWriter& whole_;
};

// The archive in pieces over several connections; a server that answers a
// piece with anything but that piece goes on with one connection (the
// pieces still missing, in order), then with one request for the whole.
base::Result<std::string> downloadInPieces(const std::string& url,
                                           const ExpectedArchive& expected,
                                           ArchiveSink* sink) {
  auto digest = ArchiveDigest::For(url, expected);
  if (!digest) return digest.error();
  std::optional<PieceWriter> pieces;
  pieces.emplace(url, expected, *digest, sink);
  if (!pieces->TakeKept()) {
    digest = ArchiveDigest::For(url, expected);
    if (!digest) return digest.error();
    pieces.emplace(url, expected, *digest, sink);
  } else if (pieces->complete()) {
    // Already all there? Then it must be the archive the document pins.
    ArchiveDigest copy = std::move(*digest);
    if (copy.Finish()) {
      base::log::Println("Update downloaded successfully.");
      return std::string(kUpdateArchiveName);
    }
    DiscardPartial();
    digest = ArchiveDigest::For(url, expected);
    if (!digest) return digest.error();
    pieces.emplace(url, expected, *digest, sink);
  }

  http::PiecesOptions options;
  options.ifRange = pieces->keptValidator();
  options.pieceSize = PieceSize();
  base::Result<http::PiecesResult> got = http::PiecesResult{};
  std::optional<ArchiveDigest> wholeDigest;
  std::optional<ArchiveWriter> whole;
  for (size_t connections : {size_t{8}, size_t{1}}) {
    auto fresh = ArchiveDigest::For(url, expected);
    if (!fresh) return fresh.error();
    wholeDigest.emplace(std::move(*fresh));
    // A sink that saw the pieces' prefix is not shown the archive again.
    whole.emplace(url, expected, *wholeDigest, 0, fs::FileKey{},
                  pieces->fedSink() ? nullptr : sink);
    WholeAfterPieces wholeHandler(*pieces, *whole);
    options.maxConnections = connections;
    options.whole = &wholeHandler;
    if (pieces->started()) options.ifRange = pieces->validator();
    got = http::GetPieces(url, *pieces, options);
    // A first answer that is not a range is not asked again.
    if (!got || got->outcome != http::RangesOutcome::kNoRangeSupport ||
        !pieces->started())
      break;
  }
  http::ReleaseConnections();
  // A whole answer took the download over, finished or broken off.
  if (whole->started()) {
    return finishDownload(*whole, *wholeDigest,
                          got ? base::Status(base::Ok()) : got.error());
  }
  if (got && got->outcome == http::RangesOutcome::kNoRangeSupport) {
    // Ranges answered wrongly even one at a time: the whole file, afresh,
    // on the same display line.
    std::optional<progress::Display> shown = pieces->TakeDisplay();
    pieces->EndDisplay();
    pieces->Close();
    DiscardPartial();
    return downloadOnOneConnection(
        url, expected, pieces->fedSink() ? nullptr : sink, std::move(shown));
  }
  pieces->EndDisplay();
  if (!got) {
    pieces->Close();
    if (pieces->failedHere() || !pieces->recorded()) DiscardPartial();
    return got.error();
  }
  // An archive that is not the one the document describes is not kept.
  if (base::Status checked = digest->Finish(); !checked) {
    pieces->Close();
    DiscardPartial();
    return checked.error();
  }
  base::log::Println("Update downloaded successfully.");
  pieces->Close();
  return std::string(kUpdateArchiveName);
}

}  // namespace

base::Result<std::string> DownloadUpdate(const std::string& url,
                                         const ExpectedArchive& expected,
                                         ArchiveSink* sink) {
  if (!expected.sha256.empty() && expected.size &&
      *expected.size > static_cast<int64_t>(PieceSize()))
    return downloadInPieces(url, expected, sink);
  return downloadOnOneConnection(url, expected, sink);
}

// The digest and the writer of an answer adopted from another request; a
// digest the document's values make impossible fails at the answer's head.
struct AdoptedDownload::State : http::BodyHandler {
  State(std::string u, ExpectedArchive e, ArchiveSink* sink)
      : url(std::move(u)),
        expected(std::move(e)),
        digest(ArchiveDigest::For(url, expected)) {
    if (digest) writer.emplace(url, expected, *digest, 0, fs::FileKey{}, sink);
  }
  base::Status OnHead(const http::ResponseHead& head) override {
    if (!digest) return digest.error();
    return writer->OnHead(head);
  }
  base::Status OnChunk(std::string_view chunk) override {
    return writer->OnChunk(chunk);
  }

  std::string url;
  ExpectedArchive expected;
  base::Result<ArchiveDigest> digest;
  std::optional<ArchiveWriter> writer;
  bool finished = false;
};

AdoptedDownload::AdoptedDownload(std::string url, ExpectedArchive expected,
                                 ArchiveSink* sink)
    : state_(
          std::make_unique<State>(std::move(url), std::move(expected), sink)) {}

AdoptedDownload::~AdoptedDownload() {
  if (state_->finished || !taken()) return;
  (void)finishDownload(*state_->writer, *state_->digest,
                       base::Error("broken off"));
}

http::BodyHandler& AdoptedDownload::handler() { return *state_; }

bool AdoptedDownload::taken() const {
  return state_->writer && state_->writer->started();
}

base::Result<std::string> AdoptedDownload::Finish() {
  if (!state_->digest) return state_->digest.error();
  state_->finished = true;
  http::ReleaseConnections();
  return finishDownload(*state_->writer, *state_->digest, base::Ok());
}

void DropPartialDownload() { DiscardPartial(); }

void DeleteUpdateFile(const std::string& path) {
  base::Status removed = fs::Remove(path);
  if (!removed) {
    base::log::Println("Error removing old update file:", removed.error());
  }
  // Its record goes with it, quietly: nothing is left to continue.
  RemoveFile(kPartialValidatorName);
}

}  // namespace updater
