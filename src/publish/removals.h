// The paths a release removes: what the release before it held and this one
// no longer does.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "publish/tree.h"

namespace publish {

// Every path that the previous release's archive held, or that its version
// document listed in files, and that the new tree does not hold (a file
// where a folder is now, or a folder where a file is now, counts as gone);
// deepest first, so files come before the folders that contain them, and by
// name within one depth. previousDir holds the previous release as
// `release` wrote it: latest-version.yml and the archive it names.
// Fails with the open, read or decoding error of either.
base::Result<std::vector<std::string>> RemovedPaths(
    const std::string& previousDir, const std::vector<TreeEntry>& newTree);

// The last element of an address's path, the archive's file name; fails
// with: address "<url>" does not end in a file name
base::Result<std::string> ArchiveName(const std::string& url);

}  // namespace publish
