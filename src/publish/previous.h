// The previous release, read back from the folder `release` wrote it to and
// checked before anything of it is carried into a new release.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "release/document.h"

namespace publish {

struct PreviousRelease {
  release::MinecraftClient document;
  // The archive's entry names, "/" between elements, folders ending in "/".
  std::vector<std::string> entries;
};

// Reads <dir>/latest-version.yml and the archive it names (in dir). With
// publicKeys, the document must be signed by one of them: its signature
// line, or for a release made before documents carried one, its ".sig"
// file. Then the archive must match the document's sha256 and size, and
// every path in its files must pass the entry-name rule. Fails with
//   previous release <dir>: <what is wrong>
// where a signature that does not verify reads, keysName saying where the
// keys came from ("the key file <path>"):
//   version document "<path>" does not verify with <keysName>
//   (<fingerprints>): it was signed with another key, or changed after
//   signing<hint>
base::Result<PreviousRelease> ReadPrevious(
    const std::string& dir, const std::vector<std::string>& publicKeys,
    const std::string& keysName, const std::string& hint);

}  // namespace publish
