// The release tree a pack author publishes: its files and folders as
// archive entries, checked so that every name is one the updater unpacks.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace publish {

struct TreeEntry {
  std::string name;  // relative, "/" between elements; folders end in "/"
  std::string path;  // where to read it (UTF-8)
};

// Every file and folder below root, sorted by name (so a folder comes
// before what it holds). Fails with the first entry that cannot be
// published, named by its path:
//   refusing "<path>": a symbolic link
//   refusing "<path>": not a file or folder
//   refusing "<path>": <why the updater would refuse the name>
// or with "read <path>: <reason>" when a folder cannot be listed.
base::Result<std::vector<TreeEntry>> ReadTree(const std::string& root);

// Why the updater would not unpack an entry of this name as written, or ""
// when it would.
std::string NameProblem(std::string_view name);

// UTF-8 paths to and from std::filesystem, the same on every system.
std::filesystem::path FsPath(const std::string& utf8);
std::string Utf8(const std::filesystem::path& path);

}  // namespace publish
