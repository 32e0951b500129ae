#include "updater/install_plan.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "base/path.h"
#include "platform/fs.h"
#include "updater/archive_check.h"

namespace updater {
namespace {

namespace fs = platform::fs;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// Windows drops trailing dots and spaces from each element, so ".. " or
// "..." could climb like "..": an element of only dots and spaces other than
// "." and ".." is refused on every platform.
bool isDotsAndSpaces(std::string_view element) {
  return !element.empty() && element != "." && element != ".." &&
         element.find_first_not_of(". ") == std::string_view::npos;
}

// The elements of a name that stays inside the folder it is unpacked into,
// "/" and "\" both read as separators on every platform, with "." and empty
// elements dropped and each ".." cancelling the one before. False for a
// rooted name, one that starts with a drive or one that climbs above.
bool secureElements(std::string_view name,
                    std::vector<std::string_view>& elements) {
  elements.clear();
  if (!name.empty() && isSeparator(name[0])) return false;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') ||
       (name[0] >= 'a' && name[0] <= 'z'))) {
    return false;
  }
  for (size_t start = 0; start <= name.size();) {
    size_t end = start;
    while (end < name.size() && !isSeparator(name[end])) ++end;
    std::string_view element = name.substr(start, end - start);
    if (isDotsAndSpaces(element)) return false;
    if (element == "..") {
      if (elements.empty()) return false;
      elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    start = end + 1;
  }
  return true;
}

struct Mode {
  bool folder = false;
  unsigned permissions = 0;
};

// The folder flag and permission bits from the creator system and the
// external attributes (MS-DOS style or Unix mode in the upper half).
Mode modeOf(const zip::Entry& entry) {
  Mode mode;
  const uint32_t attributes = entry.externalAttributes;
  switch (entry.creatorSystem) {
    case 0:   // MS-DOS and FAT
    case 11:  // NTFS
    case 14:  // VFAT
      mode.folder = (attributes & 0x10) != 0;
      mode.permissions = mode.folder ? 0777 : 0666;
      if (attributes & 0x01) mode.permissions &= ~0222u;
      break;
    case 3:   // Unix
    case 19:  // OS X
      mode.folder = ((attributes >> 16) & 0xf000) == 0x4000;
      mode.permissions = (attributes >> 16) & 0777;
      break;
    default:
      break;
  }
  if (!entry.name.empty() && entry.name.back() == '/') mode.folder = true;
  return mode;
}

// The game folder as it will be after the entries so far: every path an
// entry names or passes through, looked up on disk once and then updated
// by the entries. A tree of elements, so that a deep name costs one step a
// level and no copy of its path per level.
class Layout {
 public:
  Layout(std::string root, const std::vector<std::string>& removedFirst)
      : rootPath_(std::move(root)), removedFirst_(removedFirst) {}

  // A file entry at target, whose last elements are the name's elements.
  base::Status AddFile(const std::string& target,
                       const std::vector<std::string_view>& elements,
                       InstallStep& step) {
    if (elements.empty()) return fs::IsAFolder("open", target);
    Node* node = &root_;
    if (auto st = ensureFolder(*node, rootPath_); !st) return st;
    const std::vector<size_t> ends = elementEnds(target, elements);
    const std::string_view path(target);
    for (size_t i = 0; i + 1 < elements.size(); ++i) {
      auto child = childOf(*node, elements[i], path.substr(0, ends[i]));
      if (!child) return child.error();
      node = *child;
      if (auto st = ensureFolder(*node, path.substr(0, ends[i])); !st)
        return st;
    }
    auto file = childOf(*node, elements.back(), path);
    if (!file) return file.error();
    Node& n = **file;
    const bool gone = removed(n, path);
    if (n.kind == fs::Kind::kFolder && !gone) {
      return fs::IsAFolder("open", target);
    }
    if (n.kind == fs::Kind::kFile && !gone) {
      if (!n.replaceable) return fs::Refused("open", target);
      if (n.onDisk) {
        step.replaces = true;
        step.permissions = n.permissions;
      }
    }
    n.kind = fs::Kind::kFile;
    n.onDisk = false;
    n.children.clear();
    return base::Ok();
  }

  // A folder entry: the folders it makes, unless something is in the way
  // (then the entry is passed over, as its creation would fail).
  void AddFolder(const std::string& target,
                 const std::vector<std::string_view>& elements) {
    Node* node = &root_;
    if (!ensureFolder(*node, rootPath_)) return;
    const std::vector<size_t> ends = elementEnds(target, elements);
    const std::string_view path(target);
    for (size_t i = 0; i < elements.size(); ++i) {
      auto child = childOf(*node, elements[i], path.substr(0, ends[i]));
      if (!child) return;
      node = *child;
      if (!ensureFolder(*node, path.substr(0, ends[i]))) return;
    }
  }

 private:
  struct Node {
    fs::Kind kind = fs::Kind::kMissing;
    bool looked = false;  // kind read from disk (or known to be missing)
    bool onDisk = false;  // kind is what the disk has now
    bool replaceable = true;
    unsigned permissions = 0;
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
  };

  // Where each element of the name ends in target (the name's elements are
  // target's last ones, joined by one separator).
  static std::vector<size_t> elementEnds(
      const std::string& target,
      const std::vector<std::string_view>& elements) {
    std::vector<size_t> ends(elements.size());
    size_t end = target.size();
    for (size_t i = elements.size(); i-- > 0;) {
      ends[i] = end;
      end -= elements[i].size();
      if (end > 0) --end;  // the separator before it
    }
    return ends;
  }

  static std::string key(std::string_view element) {
    std::string k(element);
    // Windows file names ignore the case of ASCII letters.
    if (base::path::kNative == base::path::Flavor::kWindows) {
      std::transform(k.begin(), k.end(), k.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      });
    }
    return k;
  }

  base::Result<Node*> childOf(Node& parent, std::string_view element,
                              std::string_view path) {
    std::string k = key(element);
    auto it = parent.children.find(k);
    if (it != parent.children.end()) return it->second.get();
    auto node = std::make_unique<Node>();
    // Below a folder that is not there yet, nothing is there either.
    if (parent.kind == fs::Kind::kFolder && parent.onDisk) {
      if (auto st = look(*node, path); !st) return st.error();
    } else {
      node->looked = true;
    }
    Node* raw = node.get();
    parent.children.emplace(std::move(k), std::move(node));
    return raw;
  }

  static base::Status look(Node& node, std::string_view path) {
    auto info = fs::Stat(std::string(path));
    if (!info) return info.error();
    node.kind = info->kind;
    node.permissions = info->permissions;
    node.replaceable = info->replaceable;
    node.onDisk = node.kind != fs::Kind::kMissing;
    node.looked = true;
    return base::Ok();
  }

  // The node must be (or become) a folder: a file in its place fails as
  // the folder's creation would.
  base::Status ensureFolder(Node& node, std::string_view path) {
    if (!node.looked) {
      if (auto st = look(node, path); !st) return st;
    }
    if (node.kind == fs::Kind::kFolder) return base::Ok();
    if (node.kind == fs::Kind::kFile && !removed(node, path)) {
      return fs::NotAFolder("mkdir", std::string(path));
    }
    node.kind = fs::Kind::kFolder;
    node.onDisk = false;
    return base::Ok();
  }

  // Whether what is on disk at the node now is one of the listed old files.
  bool removed(const Node& node, std::string_view path) const {
    if (!node.onDisk || removedFirst_.empty()) return false;
    const std::string p(path);
    return std::any_of(
        removedFirst_.begin(), removedFirst_.end(),
        [&](const std::string& old) { return fs::SameFile(old, p); });
  }

  Node root_;
  std::string rootPath_;
  const std::vector<std::string>& removedFirst_;
};

}  // namespace

base::Result<InstallPlan> PlanInstall(
    const std::string& archivePath, const std::string& pathToFolder,
    const std::vector<std::string>& removedFirst) {
  auto archive = zip::Archive::Open(archivePath);
  if (!archive) return archive.error();
  // Every entry's header, method and place in the file, before any name is
  // looked at, so that a damaged or hostile archive fails the same way
  // whatever the game folder holds.
  if (auto st = archive->CheckLayout(); !st) return st.error();

  InstallPlan plan{std::move(*archive), {}};
  plan.steps.reserve(plan.archive.entries().size());
  Layout layout(pathToFolder.empty() ? "." : base::path::Clean(pathToFolder),
                removedFirst);
  std::vector<std::string_view> elements;
  for (const zip::Entry& entry : plan.archive.entries()) {
    if (!secureElements(entry.name, elements)) {
      return base::Error("zip: insecure file path");
    }
    std::string name = entry.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    InstallStep step{&entry, base::path::Join({pathToFolder, name})};
    if (auto st = fs::CheckLength(step.target); !st) return st.error();
    for (std::string_view element : elements) {
      if (auto st = fs::CheckElement(step.target, element); !st)
        return st.error();
    }
    const Mode mode = modeOf(entry);
    step.folder = mode.folder;
    if (mode.folder) {
      // The owner keeps full access to what it makes, or the entries inside
      // could not be written.
      step.permissions = mode.permissions | 0700;
      layout.AddFolder(step.target, elements);
    } else {
      if (auto st = layout.AddFile(step.target, elements, step); !st) {
        return st.error();
      }
    }
    plan.steps.push_back(std::move(step));
  }
  return plan;
}

base::Status CheckArchive(const std::string& archivePath,
                          const std::string& pathToFolder) {
  auto plan = PlanInstall(archivePath, pathToFolder, {});
  if (!plan) return plan.error();
  return base::Ok();
}

}  // namespace updater
