// quelt-publish verify: checks a release folder as the updater would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace publish {

struct VerifySummary {
  int64_t version = 0;
  uint64_t entries = 0;
  uint64_t contentBytes = 0;  // unpacked
  uint64_t archiveBytes = 0;
  size_t removedPaths = 0;
  bool signatureChecked = false;
  std::optional<int64_t> updaterVersion;  // an updater program announced
  std::optional<int64_t> released, expires;
};

// Decodes <dir>/latest-version.yml. With publicKeys (base64, comma-
// separated, as QUELT_SIGNING_KEY, or a file holding them) its signature
// line must verify with one of them, a ".sig" file beside it (for older
// updaters) must too, and it must give sha256, size and released. Then:
// every path in files passes the entry-name rule, the document has not
// expired, the archive it names (in dir) matches its size, sha256 and
// central directory digest, and publish::CheckArchive passes (every file
// entry giving its SHA-256 when the document pins the directory), and an
// announced updater program (in dir) matches its size and sha256. Fails with
// the first failure, in the updater's words where it has them.
base::Result<VerifySummary> Verify(const std::string& dir,
                                   const std::string& publicKeys);

}  // namespace publish
