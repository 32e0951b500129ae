// The release tree a pack author publishes: its files and folders as
// archive entries, checked so that every player's updater installs them.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace publish {

struct TreeEntry {
  std::string name;  // relative, "/" between elements; folders end in "/"
  std::string path;  // where to read it (UTF-8)
};

// Every file and folder below root, sorted by name (so a folder comes
// before what it holds). Fails naming every entry that cannot be
// published, one line each (at most kMaxListed, then a count):
//   refusing "<path>": a symbolic link
//   refusing "<path>": not a file or folder
//   refusing "<path>": <why, release::EntryNames>
// with "read <path>: <reason>" when a folder cannot be listed, or with
//   the tree <root> holds no files
base::Result<std::vector<TreeEntry>> ReadTree(const std::string& root);

inline constexpr size_t kMaxListed = 50;

// The problems as one error, one line each, at most kMaxListed of them.
base::Error Refusals(const std::vector<std::string>& lines);

}  // namespace publish
