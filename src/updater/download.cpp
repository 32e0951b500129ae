#include "updater/download.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>

#include "base/chunk.h"
#include "base/log.h"
#include "http/http.h"
#include "platform/fs.h"
#include "progress/progress.h"
#include "updater/constants.h"

namespace updater {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = platform::fs;
using release::kPartialValidatorName;

constexpr unsigned kArchivePermissions = 0666;
// Bytes never wait longer than one redraw of the display for the file (and
// so for the display) while the body keeps coming.
constexpr auto kMaxWriteDelay = progress::kRedrawInterval;

// What a kept partial download belongs to, in the record beside it: the
// release (its address, and its digest or else its size) and the server's
// validator of the file (its ETag, else its Last-Modified date). Written as
// "<key> <value>" lines; a value never holds a line break.
struct PartialRecord {
  std::string url;
  std::string sha256;
  std::optional<int64_t> size;
  std::string validator;

  bool SameRelease(const std::string& u, const ExpectedArchive& e) const {
    if (u != url) return false;
    if (!e.sha256.empty()) return e.sha256 == sha256;
    return e.size && size == e.size;
  }
};

std::string recordText(const PartialRecord& r) {
  std::string text = "url " + r.url + "\nsha256 " + r.sha256 + "\n";
  if (r.size) text += "size " + std::to_string(*r.size) + "\n";
  return text + "validator " + r.validator + "\n";
}

std::optional<PartialRecord> readRecord() {
  // Never a FIFO or a link planted at its name.
  auto text = fs::ReadRegularFile(kPartialValidatorName);
  if (!text) return std::nullopt;
  PartialRecord r;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value =
        space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "url") r.url = value;
    if (key == "sha256") r.sha256 = value;
    if (key == "validator") r.validator = value;
    if (key == "size") {
      char* end = nullptr;
      const long long n = std::strtoll(value.c_str(), &end, 10);
      if (end != value.c_str() && *end == '\0' && n >= 0) r.size = n;
    }
  }
  if (r.url.empty() || r.validator.empty()) return std::nullopt;
  return r;
}

// Removes what is at name unless it is a folder: the run's lock keeps other
// runs away from these names meanwhile, and creating a file where a folder
// is fails on it.
void removeFile(const std::string& name) {
  auto there = fs::Stat(name);
  if (!there || there->kind != fs::Kind::kFolder) (void)fs::Remove(name);
}

// Replaces whatever is at name with a new file holding content; never
// writes through a link or into a file planted there.
base::Status writeNew(const std::string& name, std::string_view content) {
  removeFile(name);
  auto file = fs::CreateNew(name, kArchivePermissions);
  if (!file) return file.error();
  return file->WriteAll(content);
}

void discardPartial() {
  removeFile(kUpdateArchiveName);
  removeFile(kPartialValidatorName);
}

// The answer to a resumed request was neither the rest of the file nor the
// whole of it: the download starts again without a range.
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
                ArchiveDigest& digest, int64_t resumeFrom, ArchiveSink* sink)
      : url_(std::move(url)),
        expected_(std::move(expected)),
        digest_(digest),
        resumeFrom_(resumeFrom),
        sink_(sink) {}

  base::Status OnHead(const http::ResponseHead& head) override {
    int64_t already = 0;
    if (head.range == http::RangeAnswer::kPartial) {
      auto file = fs::OpenAppend(kUpdateArchiveName);
      if (!file) return stop(file.error());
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
      discardPartial();
      // Kept for resuming only when a later run can tell the file is the
      // same (a validator) and check what it assembles (digest or size).
      const std::string validator =
          !head.etag.empty() ? head.etag : head.lastModified;
      if (!validator.empty() &&
          validator.find_first_of("\r\n") == std::string::npos &&
          url_.find_first_of("\r\n") == std::string::npos &&
          (!expected_.sha256.empty() || expected_.size)) {
        PartialRecord record{url_, expected_.sha256, expected_.size, validator};
        // The record goes first, so that a run killed at any byte leaves a
        // partial download the next run can continue.
        recorded_ = static_cast<bool>(
            writeNew(kPartialValidatorName, recordText(record)));
      }
      auto file = fs::CreateNew(kUpdateArchiveName, kArchivePermissions);
      if (!file) return stop(file.error());
      file_ = std::move(*file);
    }
    created_ = true;
    // The total stays the archive's size; the bar starts at what is there.
    const int64_t length =
        head.announcedLength < 0 ? -1 : head.announcedLength + already;
    display_.emplace(length, already, kDownloadProgressText,
                     progress::StandardError());
    lastWrite_ = Clock::now();
    if (sink_) sink_->OnStart(head.announcedLength);
    return base::Ok();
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

  void Close() { file_.Close(); }
  // Nothing of the download stays.
  void Discard() {
    file_.Close();
    if (created_ || resumeFrom_ > 0) discardPartial();
    created_ = false;
  }
  // A transfer that broke off keeps what arrived for the next run, when
  // that run can continue it; anything this side refused is not kept.
  void KeepOrDiscard() {
    file_.Close();
    if (refused_ || (!recorded_ && resumeFrom_ == 0)) Discard();
  }
  bool restart() const { return restart_; }

 private:
  base::Status stop(base::Error error) {
    refused_ = true;
    return error;
  }

  const std::string url_;
  const ExpectedArchive expected_;
  ArchiveDigest& digest_;
  const int64_t resumeFrom_;
  // Sees the archive from its first byte: not given a continued download.
  ArchiveSink* sink_;
  fs::File file_;
  bool created_ = false;
  bool recorded_ = false;  // a record for resuming was written
  bool refused_ = false;   // this side stopped the transfer
  bool restart_ = false;
  std::optional<progress::Display> display_;
  std::array<char, base::kChunkSize> buffer_;
  size_t filled_ = 0;
  Clock::time_point lastWrite_;
};

// The bytes a kept partial download holds for this release, hashed into
// digest, and its validator: 0 when there is none (a download kept for
// another release is dropped), -1 when its bytes cannot be this archive's
// (dropped too).
int64_t takePartial(const std::string& url, const ExpectedArchive& expected,
                    ArchiveDigest& digest, std::string& validator) {
  if (expected.sha256.empty() && !expected.size) return 0;
  auto record = readRecord();
  if (!record) return 0;
  if (!record->SameRelease(url, expected)) {
    discardPartial();
    return 0;
  }
  validator = record->validator;
  auto there = fs::Stat(kUpdateArchiveName);
  auto file = there && there->kind == fs::Kind::kFile
                  ? fs::OpenRegular(kUpdateArchiveName)
                  : base::Result<fs::File>(base::Error("not a file"));
  if (!file) {
    removeFile(kPartialValidatorName);
    return 0;
  }
  std::string buffer(1 << 20, '\0');
  int64_t have = 0;
  for (;;) {
    auto n = file->Read(buffer.data(), buffer.size());
    if (!n || (*n > 0 && !digest.Add(std::string_view(buffer.data(), *n)))) {
      discardPartial();
      return -1;
    }
    if (*n == 0) break;
    have += static_cast<int64_t>(*n);
  }
  return have;
}

}  // namespace

base::Result<std::string> DownloadUpdate(const std::string& url,
                                         const ExpectedArchive& expected,
                                         ArchiveSink* sink) {
  auto digest = ArchiveDigest::For(url, expected);
  if (!digest) return digest.error();

  http::Request request;
  request.pace = http::Pace::kLowSpeed;
  std::string validator;
  const int64_t have = takePartial(url, expected, *digest, validator);
  if (have < 0) {
    // What was kept is not part of this archive: start afresh.
    digest = ArchiveDigest::For(url, expected);
    if (!digest) return digest.error();
  } else if (have > 0) {
    const bool complete = expected.size ? have == *expected.size : false;
    if (!expected.sha256.empty() && (complete || !expected.size)) {
      // Already all there? Then it must be the archive the document pins.
      ArchiveDigest copy = std::move(*digest);
      if (copy.Finish()) {
        base::log::Println("Update downloaded successfully.");
        return std::string(kUpdateArchiveName);
      }
      if (complete) discardPartial();
      digest = ArchiveDigest::For(url, expected);
      if (!digest) return digest.error();
      if (!complete) {
        // Not complete after all: hash the kept bytes again.
        const int64_t again = takePartial(url, expected, *digest, validator);
        if (again > 0) {
          request.range = http::ByteRange{static_cast<uint64_t>(again)};
          request.ifRange = validator;
        } else if (again < 0) {
          digest = ArchiveDigest::For(url, expected);
          if (!digest) return digest.error();
        }
      }
    } else if (complete) {
      discardPartial();  // complete but unverifiable: fetched again
      digest = ArchiveDigest::For(url, expected);
      if (!digest) return digest.error();
    } else {
      request.range = http::ByteRange{static_cast<uint64_t>(have)};
      request.ifRange = validator;
    }
  }

  const int64_t resumeFrom =
      request.range ? static_cast<int64_t>(request.range->first) : 0;
  std::optional<ArchiveWriter> writer;
  writer.emplace(url, expected, *digest, resumeFrom, sink);
  base::Status got = http::Get(url, *writer, request);
  if (!got && writer->restart()) {
    writer->Discard();
    digest = ArchiveDigest::For(url, expected);
    if (!digest) return digest.error();
    request.range.reset();
    request.ifRange.clear();
    writer.emplace(url, expected, *digest, 0, sink);
    got = http::Get(url, *writer, request);
  }
  // The run's last request: what the connection holds is given back before
  // the installation needs memory of its own.
  http::ReleaseConnections();
  // A failed write comes before a later read failure, as it would have
  // without the buffer.
  base::Status flushed = writer->Flush();
  if (!flushed) {
    writer->Discard();
    return flushed.error();
  }
  if (!got) {
    writer->KeepOrDiscard();
    return got.error();
  }
  // An archive that is not the one the document describes is not kept.
  if (base::Status checked = digest->Finish(); !checked) {
    writer->Discard();
    return checked.error();
  }
  base::log::Println("Update downloaded successfully.");
  writer->Close();
  return std::string(kUpdateArchiveName);
}

void DeleteUpdateFile(const std::string& path) {
  base::Status removed = fs::Remove(path);
  if (!removed) {
    base::log::Println("Error removing old update file:", removed.error());
  }
  // Its record goes with it, quietly: nothing is left to continue.
  removeFile(kPartialValidatorName);
}

}  // namespace updater
