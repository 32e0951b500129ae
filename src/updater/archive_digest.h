// The check of a downloaded archive against the SHA-256 and length that the
// version document gives: the bytes are counted and hashed as they arrive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace updater {

// What the version document says of the archive; empty: nothing to check.
struct ExpectedArchive {
  std::string sha256;  // lower-case hex, "" when not given
  std::optional<int64_t> size;
};

// Hashing runs on a thread of its own while the download goes on, so the
// digest costs the download next to no time on a machine with a core to
// spare.
class ArchiveDigest {
 public:
  // Fails before any download when the document's values cannot be right:
  //   version document: sha256 "<text>" is not 64 lower-case hex digits
  //   version document: size <n> is negative
  // url names the archive in the check's errors.
  static base::Result<ArchiveDigest> For(std::string url,
                                         ExpectedArchive expected);
  ArchiveDigest(ArchiveDigest&&) noexcept;
  ArchiveDigest& operator=(ArchiveDigest&&) noexcept;
  ~ArchiveDigest();

  // Counts and hashes the next bytes. Fails as soon as they run past the
  // size: archive "<url>": size <n> expected, at least <m> received
  base::Status Add(std::string_view chunk);
  // After the last byte; the size is checked first:
  //   archive "<url>": size <n> expected, <m> received
  //   archive "<url>": sha256 <hex> expected, <hex> received
  base::Status Finish();

 private:
  class Hasher;
  ArchiveDigest(std::string url, ExpectedArchive expected);
  base::Error failure(const std::string& what) const;

  std::string url_;
  ExpectedArchive expected_;
  std::unique_ptr<Hasher> hasher_;  // only when there is a digest to compare
  int64_t received_ = 0;
};

}  // namespace updater
