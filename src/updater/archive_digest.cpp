#include "updater/archive_digest.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/text.h"
#include "crypto/crypto.h"

namespace updater {

// SHA-256 on a thread of its own. Bytes are gathered into blocks and handed
// over; at most kMaxQueued blocks wait, so memory stays bounded when the
// network outruns the hash.
class ArchiveDigest::Hasher {
 public:
  Hasher() : thread_([this] { run(); }) {}
  ~Hasher() {
    if (thread_.joinable()) {
      close();
      thread_.join();
    }
  }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void Add(std::string_view bytes) {
    pending_.append(bytes);
    if (pending_.size() >= kBlock) handOver();
  }
  // Waits for the hash of everything added.
  std::string HexDigest() {
    handOver();
    close();
    thread_.join();
    return sha_.HexDigest();
  }

 private:
  static constexpr size_t kBlock = 256 * 1024;
  static constexpr size_t kMaxQueued = 16;

  void handOver() {
    if (pending_.empty()) return;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < kMaxQueued; });
    queue_.push_back(std::move(pending_));
    pending_ = std::string();
    pending_.reserve(kBlock + 32768);
    changed_.notify_all();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  void run() {
    for (;;) {
      std::string block;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        block = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();
      }
      sha_.Update(block);
    }
  }

  crypto::Sha256 sha_;
  std::string pending_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

ArchiveDigest::ArchiveDigest(std::string url, ExpectedArchive expected)
    : url_(std::move(url)), expected_(std::move(expected)) {
  if (!expected_.sha256.empty()) hasher_ = std::make_unique<Hasher>();
}
ArchiveDigest::ArchiveDigest(ArchiveDigest&&) noexcept = default;
ArchiveDigest& ArchiveDigest::operator=(ArchiveDigest&&) noexcept = default;
ArchiveDigest::~ArchiveDigest() = default;

base::Result<ArchiveDigest> ArchiveDigest::For(std::string url,
                                               ExpectedArchive expected) {
  if (!expected.sha256.empty() && !crypto::IsSha256Hex(expected.sha256)) {
    return base::Error("version document: sha256 " +
                       base::text::Quote(expected.sha256) +
                       " is not 64 lower-case hex digits");
  }
  if (expected.size && *expected.size < 0) {
    return base::Error("version document: size " +
                       std::to_string(*expected.size) + " is negative");
  }
  return ArchiveDigest(std::move(url), std::move(expected));
}

base::Status ArchiveDigest::Add(std::string_view chunk) {
  received_ += static_cast<int64_t>(chunk.size());
  if (expected_.size && received_ > *expected_.size) {
    return failure("size " + std::to_string(*expected_.size) +
                   " expected, at least " + std::to_string(received_) +
                   " received");
  }
  if (hasher_) hasher_->Add(chunk);
  return base::Ok();
}

base::Status ArchiveDigest::Finish() {
  if (expected_.size && received_ != *expected_.size) {
    return failure("size " + std::to_string(*expected_.size) + " expected, " +
                   std::to_string(received_) + " received");
  }
  if (hasher_) {
    std::string digest = hasher_->HexDigest();
    hasher_.reset();
    if (digest != expected_.sha256) {
      return failure("sha256 " + expected_.sha256 + " expected, " + digest +
                     " received");
    }
  }
  return base::Ok();
}

base::Error ArchiveDigest::failure(const std::string& what) const {
  return base::Error("archive " + base::text::Quote(url_) + ": " + what);
}

}  // namespace updater
