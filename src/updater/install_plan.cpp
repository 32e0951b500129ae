#include "updater/install_plan.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "base/path.h"
#include "platform/fs.h"
#include "release/case_rule.h"
#include "release/own_names.h"
#include "updater/constants.h"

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

// Whether two names are one name on this system's volumes.
bool sameName(std::string_view a, std::string_view b) {
  return kIgnoreCase ? release::SameIgnoringCase(a, b) : a == b;
}

// The game folder as it will be after the entries so far: every path an
// entry names or passes through, looked up on disk once and then updated
// by the entries. A tree of elements, so that a deep name costs one step a
// level and no copy of its path per level; the elements are views into the
// entry names, which outlive it.
class Layout {
 public:
  Layout(std::string root, const std::vector<std::string>& removedFirst)
      : rootPath_(std::move(root)) {
    nodes_.push_back(Node{});
    // Looked up once each, so that the check stays linear in the files.
    for (const std::string& path : removedFirst) {
      if (auto key = fs::KeyOf(path)) removedFirst_.push_back(*key);
    }
    std::sort(removedFirst_.begin(), removedFirst_.end(), keyLess);
  }

  // A file entry at target, whose last elements are the name's elements.
  base::Status AddFile(const std::string& target,
                       const std::vector<std::string_view>& elements,
                       InstallStep& step) {
    if (elements.empty()) return fs::IsAFolder("open", target);
    uint32_t node = 0;
    if (auto st = ensureFolder(node, rootPath_); !st) return st;
    ends_ = elementEnds(target, elements);
    const std::string_view path(target);
    for (size_t i = 0; i + 1 < elements.size(); ++i) {
      auto child = childOf(node, elements[i], path.substr(0, ends_[i]));
      if (!child) return child.error();
      node = *child;
      if (auto st = ensureFolder(node, path.substr(0, ends_[i])); !st)
        return st;
    }
    auto file = childOf(node, elements.back(), path);
    if (!file) return file.error();
    Node& n = nodes_[*file];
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
    // Whatever was below it is unreachable now: a walk through a file fails.
    n.kind = fs::Kind::kFile;
    n.onDisk = false;
    return base::Ok();
  }

  // A folder entry: the folders it makes, unless something is in the way
  // (then the entry is passed over, as its creation would fail).
  void AddFolder(const std::string& target,
                 const std::vector<std::string_view>& elements) {
    uint32_t node = 0;
    if (!ensureFolder(node, rootPath_)) return;
    ends_ = elementEnds(target, elements);
    const std::string_view path(target);
    for (size_t i = 0; i < elements.size(); ++i) {
      auto child = childOf(node, elements[i], path.substr(0, ends_[i]));
      if (!child) return;
      node = *child;
      if (!ensureFolder(node, path.substr(0, ends_[i]))) return;
    }
  }

 private:
  struct Node {
    fs::Kind kind = fs::Kind::kMissing;
    bool looked = false;  // kind read from disk (or known to be missing)
    bool onDisk = false;  // kind is what the disk has now
    bool replaceable = true;
    uint16_t permissions = 0;
  };
  // A child by its parent's number and its name.
  struct Key {
    uint32_t parent;
    std::string_view element;
  };
  // Windows compares file names under the case rule.
  struct KeyHash {
    size_t operator()(const Key& k) const {
      const size_t h = kIgnoreCase ? release::HashIgnoringCase(k.element)
                                   : std::hash<std::string_view>()(k.element);
      return h ^ (k.parent * 0x9e3779b97f4a7c15ull);
    }
  };
  struct KeyEqual {
    bool operator()(const Key& a, const Key& b) const {
      return a.parent == b.parent && sameName(a.element, b.element);
    }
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

  base::Result<uint32_t> childOf(uint32_t parent, std::string_view element,
                                 std::string_view path) {
    auto it = children_.find(Key{parent, element});
    if (it != children_.end()) return it->second;
    Node node;
    // Below a folder that is not there yet, nothing is there either.
    if (nodes_[parent].kind == fs::Kind::kFolder && nodes_[parent].onDisk) {
      if (auto st = look(node, path); !st) return st.error();
    } else {
      node.looked = true;
    }
    const uint32_t id = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(node);
    children_.emplace(Key{parent, element}, id);
    return id;
  }

  static base::Status look(Node& node, std::string_view path) {
    auto info = fs::Stat(std::string(path));
    if (!info) return info.error();
    node.kind = info->kind;
    node.permissions = static_cast<uint16_t>(info->permissions);
    node.replaceable = info->replaceable;
    node.onDisk = node.kind != fs::Kind::kMissing;
    node.looked = true;
    return base::Ok();
  }

  // The node must be (or become) a folder: a file in its place fails as
  // the folder's creation would.
  base::Status ensureFolder(uint32_t id, std::string_view path) {
    Node& node = nodes_[id];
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

  static bool keyLess(const fs::FileKey& a, const fs::FileKey& b) {
    return a.volume != b.volume ? a.volume < b.volume : a.index < b.index;
  }

  // Whether what is on disk at the node now is one of the listed old files.
  bool removed(const Node& node, std::string_view path) const {
    if (!node.onDisk || removedFirst_.empty()) return false;
    auto key = fs::KeyOf(std::string(path));
    return key && std::binary_search(removedFirst_.begin(), removedFirst_.end(),
                                     *key, keyLess);
  }

  std::string rootPath_;
  std::vector<fs::FileKey> removedFirst_;  // sorted
  std::vector<Node> nodes_;                // 0 is the game folder
  std::unordered_map<Key, uint32_t, KeyHash, KeyEqual> children_;
  std::vector<size_t> ends_;
};

// The updater's own files are no entry's: one could replace a staged file,
// a lock or the journal. A folder in the version record's place would keep
// the record from ever being written.
base::Status checkOwnName(const std::string& name,
                          const std::vector<std::string_view>& elements,
                          bool folder) {
  const bool record = sameName(elements[0], release::kVersionRecordName) &&
                      (folder || elements.size() > 1);
  if (release::IsOwnName(elements[0], kIgnoreCase) || record) {
    return base::Error("zip: " + name +
                       ": the name of one of the updater's own files");
  }
  return base::Ok();
}

// The steps for the entries (those whose take is true, or all when take
// is empty), in directory order.
base::Status planSteps(const std::vector<zip::Entry>& entries,
                       const std::vector<bool>& take,
                       const std::string& pathToFolder,
                       const std::vector<std::string>& removedFirst,
                       std::vector<InstallStep>& steps) {
  if (take.empty()) steps.reserve(entries.size());
  Layout layout(pathToFolder.empty() ? "." : base::path::Clean(pathToFolder),
                removedFirst);
  std::vector<std::string_view> elements;
  for (size_t i = 0; i < entries.size(); ++i) {
    const zip::Entry& entry = entries[i];
    if (!secureElements(entry.name, elements)) {
      return base::Error("zip: insecure file path");
    }
    const Mode mode = modeOf(entry);
    if (!elements.empty()) {
      if (auto st = checkOwnName(entry.name, elements, mode.folder); !st)
        return st.error();
      if (!mode.folder && elements.size() == 1 &&
          sameName(elements[0], release::kVersionRecordName)) {
        continue;  // the version record is written after the files anyway
      }
    }
    if (!take.empty() && !take[i]) continue;
    std::string name = entry.name;
    std::replace(name.begin(), name.end(), '\\', '/');
    InstallStep step{&entry, i, base::path::Join({pathToFolder, name})};
    if (auto st = fs::CheckLength(step.target); !st) return st.error();
    for (std::string_view element : elements) {
      if (auto st = fs::CheckElement(step.target, element); !st)
        return st.error();
    }
    step.folder = mode.folder;
    if (mode.folder) {
      // The owner keeps full access to what it makes, or the entries inside
      // could not be written.
      step.permissions = mode.permissions | 0700;
      layout.AddFolder(step.target, elements);
    } else {
      if (auto st = layout.AddFile(step.target, elements, step); !st) {
        return st;
      }
    }
    steps.push_back(std::move(step));
  }
  return base::Ok();
}

}  // namespace

bool StaysInside(std::string_view name) {
  std::vector<std::string_view> elements;
  return secureElements(name, elements);
}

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
  if (auto st = planSteps(plan.archive->entries(), {}, pathToFolder,
                          removedFirst, plan.steps);
      !st) {
    return st.error();
  }
  return plan;
}

base::Result<InstallPlan> PlanInstall(
    const std::vector<zip::Entry>& entries, const std::vector<bool>& take,
    const std::string& pathToFolder,
    const std::vector<std::string>& removedFirst) {
  InstallPlan plan;
  if (auto st =
          planSteps(entries, take, pathToFolder, removedFirst, plan.steps);
      !st) {
    return st.error();
  }
  return plan;
}

}  // namespace updater
