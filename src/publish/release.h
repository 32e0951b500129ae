// quelt-publish release: a new release's archive, version document and
// signature, written into an output folder.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace publish {

struct ReleaseOptions {
  std::string tree;  // the release's files, as the game folder holds them
  int64_t version = 0;
  std::string forge;
  std::string url;       // where players download the archive
  std::string out;       // created when missing
  std::string previous;  // the previous release's output folder, or ""
  std::string keyFile;   // the secret key file, or "": no signature
};

struct ReleaseSummary {
  std::string archivePath, documentPath, signaturePath;  // last: "" unsigned
  uint64_t entries = 0, contentBytes = 0, archiveBytes = 0;
  size_t removedPaths = 0;
};

// Writes <out>/<last element of url's path> (the tree as a ZIP archive),
// <out>/latest-version.yml and, with a key, <out>/latest-version.yml.sig;
// each under a temporary name first, renamed when all are ready (a stale
// signature of an unsigned release is removed). Shows a progress display on
// standard error while packing. Fails with the first error; nothing of the
// outputs has changed then, unless the final renames failed part-way.
base::Result<ReleaseSummary> Release(const ReleaseOptions& options);

}  // namespace publish
