#include "publish/removals.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "release/entry_names.h"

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
    const PreviousRelease& previous, const std::vector<TreeEntry>& newTree) {
  // What the new tree holds: names as entries (folders ending in "/"), and
  // the bare paths.
  std::set<std::string> held, heldPaths;
  for (const TreeEntry& e : newTree) {
    held.insert(e.name);
    heldPaths.insert(withoutSlash(e.name));
  }
  std::set<std::string> gone;
  for (const std::string& name : previous.entries) {
    if (!held.contains(name)) gone.insert(withoutSlash(name));
  }
  for (const std::string& path : previous.document.Files) {
    if (!heldPaths.contains(withoutSlash(path))) gone.insert(path);
  }
  for (const std::string& path : gone) {
    if (std::string why = release::EntryNameProblem(withoutSlash(path));
        !why.empty()) {
      return base::Error("refusing to remove " + base::text::Quote(path) +
                         ": it " + why);
    }
  }
  std::vector<std::string> paths(gone.begin(), gone.end());
  std::stable_sort(paths.begin(), paths.end(),
                   [](const std::string& a, const std::string& b) {
                     return depth(a) > depth(b);
                   });
  return paths;
}

}  // namespace publish
