#include "publish/removals.h"

#include <algorithm>
#include <set>

#include "base/path.h"
#include "base/text.h"
#include "platform/fs.h"
#include "updater/version_record.h"
#include "zip/zip.h"

namespace publish {
namespace {

size_t depth(const std::string& path) {
  return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

std::string withoutSlash(std::string name) {
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  return name;
}

}  // namespace

base::Result<std::string> ArchiveName(const std::string& url) {
  std::string_view rest = url;
  size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? "" : rest.substr(slash);
  }
  rest = rest.substr(0, std::min(rest.find('?'), rest.find('#')));
  std::string_view name = rest.substr(rest.find_last_of('/') + 1);
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvw"
                             "xyz0123456789._-") != std::string_view::npos) {
    return base::Error("address " + base::text::Quote(url) +
                       " does not end in a file name (letters, digits, "
                       "\".\", \"_\" and \"-\")");
  }
  return std::string(name);
}

base::Result<std::vector<std::string>> RemovedPaths(
    const std::string& previousDir, const std::vector<TreeEntry>& newTree) {
  const std::string documentPath =
      base::path::Join({previousDir, "latest-version.yml"});
  auto text = platform::fs::ReadFile(documentPath);
  if (!text) return text.error();
  auto previous = updater::DecodeMinecraftClient(*text);
  if (!previous) {
    return base::Error(documentPath + ": " + previous.error().message());
  }
  auto name = ArchiveName(previous->UrlUpgrade);
  if (!name) return name.error();
  auto archive = zip::Archive::Open(base::path::Join({previousDir, *name}));
  if (!archive) return archive.error();

  // What the new tree holds: names as entries (folders ending in "/"), and
  // the bare paths.
  std::set<std::string> held, heldPaths;
  for (const TreeEntry& e : newTree) {
    held.insert(e.name);
    heldPaths.insert(withoutSlash(e.name));
  }
  std::set<std::string> gone;
  for (const zip::Entry& e : archive->entries()) {
    std::string entryName = e.name;
    std::replace(entryName.begin(), entryName.end(), '\\', '/');
    if (!held.contains(entryName)) gone.insert(withoutSlash(entryName));
  }
  for (const std::string& path : previous->Files) {
    if (!heldPaths.contains(withoutSlash(path))) gone.insert(path);
  }
  std::vector<std::string> paths(gone.begin(), gone.end());
  std::stable_sort(paths.begin(), paths.end(),
                   [](const std::string& a, const std::string& b) {
                     return depth(a) > depth(b);
                   });
  return paths;
}

}  // namespace publish
