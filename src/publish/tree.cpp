#include "publish/tree.h"

#include <algorithm>

#include "base/path.h"
#include "base/text.h"
#include "platform/fs.h"
#include "release/entry_names.h"

namespace publish {
namespace {

namespace fs = platform::fs;

// A folder that cannot be read, named as the tree's problems are.
base::Error readError(const std::string& path, const base::Error& error) {
  return fs::Retold("read", path, error);
}

std::string refusing(const std::string& path, std::string_view why) {
  return "refusing " + base::text::Quote(path) + ": " + std::string(why);
}

}  // namespace

base::Error Refusals(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size() && i < kMaxListed; ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  if (lines.size() > kMaxListed) {
    text += "\nand " + std::to_string(lines.size() - kMaxListed) + " more";
  }
  return base::Error(text);
}

base::Result<std::vector<TreeEntry>> ReadTree(const std::string& root) {
  auto top = fs::Stat(root);
  if (!top) return readError(root, top.error());
  if (top->kind != fs::Kind::kFolder)
    return base::Error("read " + root + ": not a folder");
  std::vector<TreeEntry> entries;
  std::vector<std::string> problems;
  // Folders still to list, by name below root ("" for root itself).
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    const std::string folderPath =
        folder.empty() ? root : base::path::Join({root, folder});
    auto names = fs::ListFolder(folderPath);
    if (!names) return readError(folderPath, names.error());
    for (const std::string& leaf : *names) {
      std::string name = folder.empty() ? leaf : folder + "/" + leaf;
      std::string path = base::path::Join({root, name});
      auto info = fs::LinkStat(path);
      if (!info) return readError(path, info.error());
      if (info->link) {
        problems.push_back(refusing(path, "a symbolic link"));
        continue;
      }
      if (info->special || info->kind == fs::Kind::kMissing) {
        problems.push_back(refusing(path, "not a file or folder"));
        continue;
      }
      if (info->kind == fs::Kind::kFolder) {
        pending.push_back(name);
        name += '/';
      }
      entries.push_back({std::move(name), std::move(path)});
    }
  }
  std::sort(
      entries.begin(), entries.end(),
      [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
  // In name order, so that a case collision names the same earlier path on
  // every system.
  release::EntryNames names;
  bool anyFile = false;
  for (const TreeEntry& e : entries) {
    std::string_view name = e.name;
    if (name.ends_with('/')) {
      name.remove_suffix(1);
    } else {
      anyFile = true;
    }
    if (std::string why = names.Add(name); !why.empty())
      problems.push_back(refusing(e.path, why));
  }
  if (!problems.empty()) return Refusals(problems);
  if (!anyFile) return base::Error("the tree " + root + " holds no files");
  return entries;
}

}  // namespace publish
