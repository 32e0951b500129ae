#include "release/archive_digest.h"

#include <utility>

#include "base/text.h"
#include "crypto/sha256.h"

namespace release {

ArchiveDigest::ArchiveDigest(std::string url, ExpectedArchive expected,
                             std::string what)
    : url_(std::move(url)),
      what_(std::move(what)),
      expected_(std::move(expected)) {
  if (!expected_.sha256.empty()) sha_ = std::make_unique<crypto::Sha256>();
}
ArchiveDigest::ArchiveDigest(ArchiveDigest&&) noexcept = default;
ArchiveDigest& ArchiveDigest::operator=(ArchiveDigest&&) noexcept = default;
ArchiveDigest::~ArchiveDigest() = default;

base::Result<ArchiveDigest> ArchiveDigest::For(std::string url,
                                               ExpectedArchive expected,
                                               std::string what) {
  if (!expected.sha256.empty() && !crypto::IsSha256Hex(expected.sha256)) {
    return base::Error("version document: sha256 " +
                       base::text::Quote(expected.sha256) +
                       " is not 64 lower-case hex digits");
  }
  if (expected.size && *expected.size < 0) {
    return base::Error("version document: size " +
                       std::to_string(*expected.size) + " is negative");
  }
  return ArchiveDigest(std::move(url), std::move(expected), std::move(what));
}

base::Status ArchiveDigest::Add(std::string_view chunk) {
  received_ += static_cast<int64_t>(chunk.size());
  if (expected_.size && received_ > *expected_.size) {
    return failure("size " + std::to_string(*expected_.size) +
                   " expected, at least " + std::to_string(received_) +
                   " received");
  }
  if (sha_) sha_->Update(chunk);
  return base::Ok();
}

base::Status ArchiveDigest::Finish() {
  if (expected_.size && received_ != *expected_.size) {
    return failure("size " + std::to_string(*expected_.size) + " expected, " +
                   std::to_string(received_) + " received");
  }
  if (sha_) {
    std::string digest = sha_->HexDigest();
    sha_.reset();
    if (digest != expected_.sha256) {
      return failure("sha256 " + expected_.sha256 + " expected, " + digest +
                     " received");
    }
  }
  return base::Ok();
}

base::Error ArchiveDigest::failure(const std::string& what) const {
  return base::Error(what_ + " " + base::text::Quote(url_) + ": " + what);
}

}  // namespace release
