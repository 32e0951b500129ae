// The paths a release removes: what the release before it held and this one
// no longer does.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "publish/previous.h"
#include "publish/tree.h"

namespace publish {

// Every file and folder that the previous release's archive held and the
// new tree does not (a file where a folder is now, or a folder where a file
// is now, counts as gone), and every path the previous document listed in
// files that the new tree does not hold (carried forward, so that a player
// who skipped a release loses it too); deepest first, so files come before
// the folders that hold them, and by name within one depth. Fails, naming
// the path, when one breaks the entry-name rule.
base::Result<std::vector<std::string>> RemovedPaths(
    const PreviousRelease& previous, const std::vector<TreeEntry>& newTree);

// The last element of an address's path, the archive's file name; fails
// with: address "<url>" does not end in a file name
base::Result<std::string> ArchiveName(const std::string& url);

}  // namespace publish
