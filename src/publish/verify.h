// quelt-publish verify: checks a release folder as the updater would.
#pragma once

#include <cstdint>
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
};

// Decodes <dir>/latest-version.yml; with publicKeys (base64, comma-
// separated, as QUELT_SIGNING_KEY) checks <dir>/latest-version.yml.sig with
// them; checks the archive the document names (in dir) against its size
// and sha256, then runs the updater's archive check over it. Fails with the
// first failure, in the updater's words where it has them.
base::Result<VerifySummary> Verify(const std::string& dir,
                                   const std::string& publicKeys);

}  // namespace publish
