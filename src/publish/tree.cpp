#include "publish/tree.h"

#include <algorithm>
#include <system_error>

#include "base/text.h"

namespace publish {
namespace {

namespace stdfs = std::filesystem;

base::Error refusing(const std::string& path, std::string_view why) {
  return base::Error("refusing " + base::text::Quote(path) + ": " +
                     std::string(why));
}

}  // namespace

stdfs::path FsPath(const std::string& utf8) {
  return stdfs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8(const stdfs::path& path) {
  std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

std::string NameProblem(std::string_view name) {
  if (!base::text::IsValidUtf8(name)) return "the name is not UTF-8";
  if (name.find('\\') != std::string_view::npos)
    return "the updater reads \"\\\" in a name as a folder separator";
  if (name.size() >= 2 && name[1] == ':')
    return "the updater reads a name starting with \"" +
           std::string(name.substr(0, 2)) + "\" as a drive";
  for (size_t start = 0; start < name.size();) {
    size_t end = std::min(name.find('/', start), name.size());
    std::string_view element = name.substr(start, end - start);
    // Windows drops trailing dots and spaces, so such an element could
    // climb out of the game folder: the updater refuses it.
    if (!element.empty() && element != "." && element != ".." &&
        element.find_first_not_of(". ") == std::string_view::npos) {
      return "the updater refuses an element of only dots and spaces";
    }
    start = end + 1;
  }
  return "";
}

base::Result<std::vector<TreeEntry>> ReadTree(const std::string& root) {
  std::error_code ec;
  const stdfs::path base = FsPath(root);
  if (!stdfs::is_directory(base, ec)) {
    return base::Error("read " + root + ": not a folder");
  }
  std::vector<TreeEntry> entries;
  stdfs::recursive_directory_iterator it(base, ec), end;
  if (ec) return base::Error("read " + root + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const stdfs::path& p = it->path();
    const std::string path = Utf8(p);
    std::string name = Utf8(p.lexically_relative(base).generic_u8string());
    auto status = it->symlink_status(ec);
    if (ec) return base::Error("read " + path + ": " + ec.message());
    if (stdfs::is_symlink(status)) return refusing(path, "a symbolic link");
    const bool folder = stdfs::is_directory(status);
    if (!folder && !stdfs::is_regular_file(status))
      return refusing(path, "not a file or folder");
    if (std::string why = NameProblem(name); !why.empty())
      return refusing(path, why);
    if (folder) name += '/';
    entries.push_back({std::move(name), path});
  }
  if (ec) return base::Error("read " + root + ": " + ec.message());
  std::sort(
      entries.begin(), entries.end(),
      [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
  return entries;
}

}  // namespace publish
