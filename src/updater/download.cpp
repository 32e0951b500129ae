#include "updater/download.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/log.h"
#include "http/http.h"
#include "platform/fs.h"
#include "progress/progress.h"
#include "updater/constants.h"

namespace updater {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kProgressDescription = "Downloading update...";
constexpr unsigned kArchivePermissions = 0666;
constexpr size_t kCopyBufferSize = 32768;
// The display's redraw interval: bytes never wait longer than this for the
// file (and so for the display) while the body keeps coming.
constexpr auto kMaxWriteDelay = std::chrono::milliseconds(65);

// Streams the final response's body into the archive file. The file is
// created only once the head has arrived, so a failed request leaves an
// earlier archive as it was and draws nothing.
//
// The client hands over the body in pieces of a TLS record or less; they are
// gathered in one 32 KiB buffer and written when it is full, so a fast
// download makes half the system calls and writes whole pages. A slow one is
// written piece by piece once kMaxWriteDelay has passed since the last write.
// Bytes are counted on the display only after they were written.
class ArchiveWriter : public http::BodyHandler {
 public:
  explicit ArchiveWriter(ArchiveDigest& digest) : digest_(digest) {}

  base::Status OnHead(const http::ResponseHead& head) override {
    auto file =
        platform::fs::CreateTruncate(kUpdateArchiveName, kArchivePermissions);
    if (!file) return file.error();
    file_ = std::move(*file);
    display_.emplace(head.announcedLength, kProgressDescription,
                     progress::StandardError());
    lastWrite_ = Clock::now();
    return base::Ok();
  }

  base::Status OnChunk(std::string_view chunk) override {
    if (base::Status checked = digest_.Add(chunk); !checked) {
      digestFailed_ = true;
      return checked;
    }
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
    display_->Add(static_cast<int64_t>(filled_));
    filled_ = 0;
    lastWrite_ = Clock::now();
    return base::Ok();
  }

  void Close() { file_.Close(); }
  bool digestFailed() const { return digestFailed_; }

 private:
  ArchiveDigest& digest_;
  bool digestFailed_ = false;
  platform::fs::File file_;
  std::optional<progress::Display> display_;
  std::array<char, kCopyBufferSize> buffer_;
  size_t filled_ = 0;
  Clock::time_point lastWrite_;
};

// An archive that is not the one the document describes must not be
// installed, nor left where it could be taken for it.
base::Error discard(ArchiveWriter& writer, base::Error error) {
  writer.Close();
  (void)platform::fs::Remove(kUpdateArchiveName);
  return error;
}

}  // namespace

base::Result<std::string> DownloadUpdate(const std::string& url,
                                         const ExpectedArchive& expected) {
  auto digest = ArchiveDigest::For(url, expected);
  if (!digest) return digest.error();
  ArchiveWriter writer(*digest);
  base::Status got = http::Get(url, writer);
  if (!got && writer.digestFailed()) return discard(writer, got.error());
  // Whatever arrived is kept, also when the body broke off; a failed write
  // comes before a later read failure, as it would have without the buffer.
  base::Status flushed = writer.Flush();
  if (!flushed) return flushed.error();
  if (!got) {
    writer.Close();
    return got.error();
  }
  if (base::Status checked = digest->Finish(); !checked) {
    return discard(writer, checked.error());
  }
  base::log::Println("Update downloaded successfully.");
  writer.Close();
  return std::string(kUpdateArchiveName);
}

void DeleteUpdateFile(const std::string& path) {
  base::Status removed = platform::fs::Remove(path);
  if (!removed) {
    base::log::Println("Error removing old update file:", removed.error());
  }
}

}  // namespace updater
