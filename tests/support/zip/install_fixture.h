// What the installation tests share: a folder tree as a sorted list, entry
// makers, and Upgrade run with its printed lines captured.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "support/tempdir.h"
#include "support/zip/zip_writer.h"
#include "updater/install.h"

namespace testsupport::zip {

using Lines = std::vector<std::string>;
using Tree = std::vector<std::string>;

inline const std::string kStart = "Unpacking and updating game client...";
inline const std::string kDone = "Game client updated successfully.";
inline const std::string kInsecure =
    "Error unpacking update: zip: insecure file path";

inline constexpr char kSep = std::filesystem::path::preferred_separator;

// Every folder ("a/") and file ("a/b=content") below root, sorted, with the
// platform's separator; symbolic links as "a->target". The archive being
// unpacked ("update.zip") is left out.
inline Tree TreeOf(const std::string& root) {
  namespace stdfs = std::filesystem;
  Tree tree;
  for (auto it = stdfs::recursive_directory_iterator(root);
       it != stdfs::recursive_directory_iterator(); ++it) {
    std::string rel = stdfs::relative(it->path(), root).string();
    if (rel == "update.zip") continue;
    if (it->is_symlink()) {
      tree.push_back(rel + "->" + stdfs::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      tree.push_back(rel + kSep);
    } else {
      tree.push_back(rel + "=" + ReadFile(it->path().string()));
    }
  }
  std::sort(tree.begin(), tree.end());
  return tree;
}

// Makes the folders and files of a tree written as TreeOf gives it.
inline void MakeTree(const std::string& root, const Tree& tree) {
  for (const std::string& item : tree) {
    if (item.back() == kSep) {
      std::filesystem::create_directories(root + kSep + item);
    } else {
      size_t eq = item.find('=');
      WriteFile(root + kSep + item.substr(0, eq), item.substr(eq + 1));
    }
  }
}

// Runs Upgrade and gives the lines it printed, without their time stamps.
inline Lines RunUpgrade(const std::string& archive, const std::string& folder,
                        const std::vector<std::string>& oldFiles,
                        bool* result = nullptr) {
  Lines lines;
  base::log::SetSink([&](std::string_view line) {
    std::string text(line.substr(20));  // "YYYY/MM/DD hh:mm:ss "
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  });
  bool ok = updater::Upgrade(archive, folder, oldFiles);
  base::log::SetSink(nullptr);
  if (result) *result = ok;
  return lines;
}

inline Entry File(std::string name, std::string data) {
  return {.name = std::move(name), .data = std::move(data)};
}
inline Entry Folder(std::string name) {
  return {.name = std::move(name),
          .method = 0,
          .attributes = UnixAttributes(040755)};
}

}  // namespace testsupport::zip
