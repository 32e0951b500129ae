// A snapshot of a folder tree, to show that a run changed nothing (or
// exactly what it should): every folder, file and link below a root with
// its permission bits and content.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace testsupport {

using Snapshot = std::vector<std::string>;

// Sorted entries: "a/ 755" for a folder, "a/b 644=content" for a file,
// "a/l->target" for a symbolic link (not followed).
inline Snapshot SnapshotOf(const std::string& root) {
  namespace stdfs = std::filesystem;
  Snapshot tree;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = stdfs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      tree.push_back(rel + "->" + stdfs::read_symlink(it->path()).string());
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    char mode[8];
    std::snprintf(mode, sizeof mode, " %03o", st.st_mode & 0777);
    if (it->is_directory()) {
      tree.push_back(rel + "/" + mode);
    } else {
      tree.push_back(rel + mode + "=" + ReadFile(it->path().string()));
    }
  }
  std::sort(tree.begin(), tree.end());
  return tree;
}

}  // namespace testsupport
