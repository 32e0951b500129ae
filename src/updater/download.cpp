#include "updater/download.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>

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

constexpr const char* kProgressDescription = "Downloading update...";
constexpr unsigned kArchivePermissions = 0666;
// Bytes never wait longer than one redraw of the display for the file (and
// so for the display) while the body keeps coming.
constexpr auto kMaxWriteDelay = progress::kRedrawInterval;

// Streams the final response's body into the archive file. The file is
// created only once a success answer's head has arrived, so a failed
// request draws nothing and creates nothing. It is always a new file: what
// an earlier run left at its name (a file, or a link planted there) is
// removed first, never written through.
//
// The client hands over the body in pieces of a TLS record or less; they are
// gathered in one 32 KiB buffer and written when it is full, so a fast
// download makes half the system calls and writes whole pages. A slow one is
// written piece by piece once kMaxWriteDelay has passed since the last write.
// Bytes are counted on the display only after they were written.
class ArchiveWriter : public http::BodyHandler {
 public:
  ArchiveWriter(ArchiveDigest& digest, ArchiveSink* sink)
      : digest_(digest), sink_(sink) {}

  base::Status OnHead(const http::ResponseHead& head) override {
    // The run's lock keeps other runs away from this name meanwhile. A
    // folder there is left alone: the creation fails on it.
    auto there = fs::Stat(kUpdateArchiveName);
    if (!there || there->kind != fs::Kind::kFolder)
      (void)fs::Remove(kUpdateArchiveName);
    auto file = fs::CreateNew(kUpdateArchiveName, kArchivePermissions);
    if (!file) return file.error();
    file_ = std::move(*file);
    created_ = true;
    display_.emplace(head.announcedLength, kProgressDescription,
                     progress::StandardError());
    lastWrite_ = Clock::now();
    if (sink_) sink_->OnStart(head.announcedLength);
    return base::Ok();
  }

  base::Status OnChunk(std::string_view chunk) override {
    if (base::Status checked = digest_.Add(chunk); !checked) return checked;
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
      return written;
    }
    if (sink_) sink_->OnWritten(std::string_view(buffer_.data(), filled_));
    display_->Add(static_cast<int64_t>(filled_));
    filled_ = 0;
    lastWrite_ = Clock::now();
    return base::Ok();
  }

  void Close() { file_.Close(); }
  // A failed download leaves nothing behind.
  void Discard() {
    file_.Close();
    if (created_) (void)fs::Remove(kUpdateArchiveName);
    created_ = false;
  }

 private:
  ArchiveDigest& digest_;
  ArchiveSink* sink_;
  fs::File file_;
  bool created_ = false;
  std::optional<progress::Display> display_;
  std::array<char, base::kChunkSize> buffer_;
  size_t filled_ = 0;
  Clock::time_point lastWrite_;
};

}  // namespace

base::Result<std::string> DownloadUpdate(const std::string& url,
                                         const ExpectedArchive& expected,
                                         ArchiveSink* sink) {
  auto digest = ArchiveDigest::For(url, expected);
  if (!digest) return digest.error();
  ArchiveWriter writer(*digest, sink);
  base::Status got = http::Get(url, writer);
  // The run's last request: what the connection holds is given back before
  // the installation needs memory of its own.
  http::ReleaseConnections();
  // A failed write comes before a later read failure, as it would have
  // without the buffer.
  base::Status flushed = writer.Flush();
  if (!flushed) {
    writer.Discard();
    return flushed.error();
  }
  if (!got) {
    writer.Discard();
    return got.error();
  }
  // An archive that is not the one the document describes is not kept.
  if (base::Status checked = digest->Finish(); !checked) {
    writer.Discard();
    return checked.error();
  }
  base::log::Println("Update downloaded successfully.");
  writer.Close();
  return std::string(kUpdateArchiveName);
}

void DeleteUpdateFile(const std::string& path) {
  base::Status removed = fs::Remove(path);
  if (!removed) {
    base::log::Println("Error removing old update file:", removed.error());
  }
}

}  // namespace updater
