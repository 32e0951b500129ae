// The check of a downloaded archive against the SHA-256 and length that the
// version document gives: the bytes are counted and hashed as they arrive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace crypto {
class Sha256;
}

namespace release {

// What the version document says of the archive; empty: nothing to check.
struct ExpectedArchive {
  std::string sha256;  // lower-case hex, "" when not given
  std::optional<int64_t> size;
};

// Hashing runs inline as the bytes are written (the platform's SHA-256 uses
// the CPU's SHA instructions, several times faster than the network).
class ArchiveDigest {
 public:
  // Fails before any download when the document's values cannot be right:
  //   version document: sha256 "<text>" is not 64 lower-case hex digits
  //   version document: size <n> is negative
  // url names the archive in the check's errors, what says what it is
  // ("updater" for a new updater program).
  static base::Result<ArchiveDigest> For(std::string url,
                                         ExpectedArchive expected,
                                         std::string what = "archive");
  ArchiveDigest(ArchiveDigest&&) noexcept;
  ArchiveDigest& operator=(ArchiveDigest&&) noexcept;
  ~ArchiveDigest();

  // Counts and hashes the next bytes. Fails as soon as they run past the
  // size: archive "<url>": size <n> expected, at least <m> received
  base::Status Add(std::string_view chunk);
  // After the last byte; the size is checked first:
  //   <what> "<url>": size <n> expected, <m> received
  //   <what> "<url>": sha256 <hex> expected, <hex> received
  base::Status Finish();

 private:
  ArchiveDigest(std::string url, ExpectedArchive expected, std::string what);
  base::Error failure(const std::string& what) const;

  std::string url_;
  std::string what_;
  ExpectedArchive expected_;
  // Only when there is a digest to compare.
  std::unique_ptr<crypto::Sha256> sha_;
  int64_t received_ = 0;
};

}  // namespace release
