#include "publish/tree.h"

#include <algorithm>
#include <system_error>

#include "base/text.h"
#include "release/entry_names.h"

namespace publish {
namespace {

namespace stdfs = std::filesystem;

std::string refusing(const std::string& path, std::string_view why) {
  return "refusing " + base::text::Quote(path) + ": " + std::string(why);
}

}  // namespace

stdfs::path FsPath(const std::string& utf8) {
  return stdfs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8(const stdfs::path& path) {
  std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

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
  std::error_code ec;
  const stdfs::path base = FsPath(root);
  if (!stdfs::is_directory(base, ec)) {
    return base::Error("read " + root + ": not a folder");
  }
  std::vector<TreeEntry> entries;
  std::vector<std::string> problems;
  stdfs::recursive_directory_iterator it(base, ec), end;
  if (ec) return base::Error("read " + root + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const stdfs::path& p = it->path();
    const std::string path = Utf8(p);
    std::string name = Utf8(p.lexically_relative(base).generic_u8string());
    auto status = it->symlink_status(ec);
    if (ec) return base::Error("read " + path + ": " + ec.message());
    if (stdfs::is_symlink(status)) {
      problems.push_back(refusing(path, "a symbolic link"));
      continue;
    }
    const bool folder = stdfs::is_directory(status);
    if (!folder && !stdfs::is_regular_file(status)) {
      problems.push_back(refusing(path, "not a file or folder"));
      continue;
    }
    if (folder) name += '/';
    entries.push_back({std::move(name), path});
  }
  if (ec) return base::Error("read " + root + ": " + ec.message());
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
