#include "updater/install.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "base/path.h"
#include "platform/fs.h"
#include "release/case_rule.h"
#include "release/own_names.h"
#include "updater/commit.h"
#include "updater/constants.h"
#include "updater/early_stage.h"
#include "updater/fetch_changes.h"
#include "updater/install_plan.h"
#include "updater/installed_index.h"
#include "updater/journal.h"
#include "updater/kept_fetch.h"
#include "updater/stage_files.h"
#include "updater/worker_pool.h"
#include "zip/zip.h"

namespace updater {
namespace {

namespace fs = platform::fs;
namespace log = base::log;
using Op = JournalStep::Op;

// Which of the two failure lines a failure takes.
enum class Blame { kRemoving, kUnpacking };

struct Failure {
  Blame blame;
  base::Error error;
};

// A step of the commit: the journal's absolute paths, and the paths as the
// user gave them, which the step runs with and its failure names.
struct CommitStep {
  JournalStep step;
  std::string shownPath, shownOther;
  Blame blame = Blame::kUnpacking;
  // A move aside that fails is told as the removal (or the replacement) of
  // what it moves: op and the path shown.
  std::string_view retoldOp = {};
  std::string retoldPath = {};
};

// A listed path: as shown to the user, and absolute.
struct Listed {
  std::string shown, abs;
};

// What an absolute path is known by before it is on the disk: its text,
// on Windows under the case rule, as the volume compares names.
std::string pathKey(const std::string& abs) {
  return kIgnoreCase ? release::UpperCase(abs) : abs;
}

// Files known by what the file system says they are: one with a single
// name by its identity alone (whatever the path's text), one with several
// names (hard links) only through the same path.
class FileSet {
 public:
  void Add(const fs::LinkKey& id, std::string key) {
    byId_[{id.key.volume, id.key.index}].push_back(std::move(key));
  }
  bool Contains(const fs::LinkKey& id, const std::string& key) const {
    auto it = byId_.find({id.key.volume, id.key.index});
    if (it == byId_.end()) return false;
    return id.names <= 1 || std::find(it->second.begin(), it->second.end(),
                                      key) != it->second.end();
  }

 private:
  std::map<std::pair<uint64_t, uint64_t>, std::vector<std::string>> byId_;
};

bool isSeparator(char c) {
  return base::path::IsSeparator(base::path::kNative, c);
}

// The absolute form of a path given relative to the working directory cwd.
base::Result<std::string> absoluteOf(const std::string& shown,
                                     const std::string& cwd) {
  if (!shown.empty() && isSeparator(shown[0])) {
    if (base::path::kNative == base::path::Flavor::kPosix)
      return base::path::Clean(shown);
    return fs::Absolute(shown);  // rooted on the working drive, or a share
  }
  if (base::path::VolumeNameLength(base::path::kNative, shown) > 0)
    return fs::Absolute(shown);
  return base::path::Join({cwd, shown});
}

// The listed paths, each once: as given, or joined to the game folder.
base::Result<std::vector<Listed>> resolveListed(
    const std::vector<std::string>& files, const std::string& pathToFolder,
    bool inGameFolder, const std::string& cwd) {
  std::vector<Listed> listed;
  std::unordered_set<std::string> seen;
  for (const std::string& file : files) {
    std::string shown = file;
    if (inGameFolder) {
      std::string name = file;
      std::replace(name.begin(), name.end(), '\\', '/');
      const std::string clean =
          base::path::Clean(base::path::Flavor::kPosix, name);
      if (!StaysInside(file) || clean == "." ||
          release::IsOwnName(clean, kIgnoreCase)) {
        return base::Error("remove " + file +
                           ": not a path inside the game folder");
      }
      shown = base::path::Join({pathToFolder, clean});
    }
    auto abs = absoluteOf(shown, cwd);
    if (!abs) return abs.error();
    if (!seen.insert(pathKey(*abs)).second) continue;
    listed.push_back({std::move(shown), std::move(*abs)});
  }
  return listed;
}

size_t depthOf(const std::string& path) {
  return static_cast<size_t>(
      std::count_if(path.begin(), path.end(), isSeparator));
}

// Works out the steps of the commit in order, and checks on the way what
// the disk can tell before anything changes: folders the user may not
// change, a dangling link on a target's path, room for the copies on
// another volume.
class CommitBuilder {
 public:
  CommitBuilder(std::string folderShown, std::string folderAbs,
                uint64_t folderVolume)
      : folderShown_(std::move(folderShown)),
        folderAbs_(std::move(folderAbs)),
        folderVolume_(folderVolume) {}

  std::vector<CommitStep> steps;
  std::vector<Listed> kept;  // listed folders passed over

  // The listed paths: files and links moved aside, folders removed when
  // empty by then (deepest first). inGameFolder: a folder that would not
  // empty is passed over, and the folders below it that empty go too.
  // A listed path that is one of entryFiles (the release's files on disk:
  // targets the entries replace, files found current) is not removed: its
  // entry's step replaces it, or it stays. Two listed paths that are the
  // same file are removed once.
  std::optional<Failure> AddListed(const std::vector<Listed>& listed,
                                   bool inGameFolder,
                                   const FileSet& entryFiles) {
    std::vector<Listed> folders;
    FileSet folderIds;
    for (const Listed& path : listed) {
      auto info = fs::LinkStat(path.shown);
      if (!info)
        return removing(fs::Retold("remove", path.shown, info.error()));
      if (info->kind == fs::Kind::kMissing) continue;
      const std::string key = pathKey(path.abs);
      const auto id = fs::LinkKeyOf(path.shown);
      if (info->kind == fs::Kind::kFolder) {
        if (id && folderIds.Contains(*id, key)) continue;
        if (id) folderIds.Add(*id, key);
        folders.push_back(path);
        permissions_[key] = info->permissions;
        continue;
      }
      if (id && (entryFiles.Contains(*id, key) || moved_.Contains(*id, key)))
        continue;
      if (!mayChange(base::path::Dir(path.shown)))
        return removing(fs::Refused("remove", path.shown));
      if (auto failed =
              moveAside(path.shown, path.abs, "remove", Blame::kRemoving)) {
        return failed;
      }
      if (id) moved_.Add(*id, key);
    }
    std::vector<Listed> removals;
    if (inGameFolder) {
      for (const Listed& folder : folders)
        listedFolders_.insert(pathKey(folder.abs));
      for (const Listed& folder : folders) {
        auto drains = drainsAway(folder, removals, 64);
        if (!drains) return removing(drains.error());
        if (!*drains) kept.push_back(folder);
      }
    } else {
      removals = folders;
      std::stable_sort(removals.begin(), removals.end(),
                       [](const Listed& a, const Listed& b) {
                         return depthOf(a.abs) > depthOf(b.abs);
                       });
    }
    std::unordered_set<std::string> removed;
    for (const Listed& folder : removals) {
      if (!removed.insert(pathKey(folder.abs)).second) continue;
      if (!mayChange(base::path::Dir(folder.shown)))
        return removing(fs::Refused("remove", folder.shown));
      CommitStep step{
          {Op::kRemoveFolder, folder.abs, {}, permissionsOf(folder)},
          folder.shown,
          {},
          Blame::kRemoving};
      steps.push_back(std::move(step));
      known_[pathKey(folder.abs)] = State::kGone;
    }
    return std::nullopt;
  }

  // A file entry: its missing folders made, what is at its target moved
  // aside, the staged file renamed in.
  std::optional<Failure> AddFile(const std::string& target,
                                 const std::string& targetAbs,
                                 const std::string& staged,
                                 const std::string& stagedAbs, uint64_t size) {
    const std::string parent = base::path::Dir(target);
    const std::string parentAbs = base::path::Dir(targetAbs);
    bool parentMade = false;
    if (auto st = ensureFolder(parent, parentAbs, 0777, steps, &parentMade);
        !st) {
      return unpacking(st.error());
    }
    if (!parentMade && !made_.contains(pathKey(parentAbs))) {
      if (!mayChange(parent)) return unpacking(fs::Refused("open", target));
      auto volume = volumeOf(parent, parentAbs);
      if (!volume) return unpacking(volume.error());
      if (*volume != folderVolume_) {
        Room& room = room_[*volume];
        if (room.target.empty()) {
          room.target = target;
          room.folder = parent;
        }
        room.bytes += size;
      }
    }
    // Nothing is in a folder the steps make; otherwise a look tells.
    const std::string targetKey = pathKey(targetAbs);
    auto it = known_.find(targetKey);
    const bool free = parentMade || made_.contains(pathKey(parentAbs)) ||
                      (it != known_.end() && it->second != State::kFolder);
    if (!free) {
      auto info = fs::LinkStat(target);
      if (!info) return unpacking(info.error());
      if (info->kind == fs::Kind::kFolder)
        return unpacking(fs::IsAFolder("open", target));
      if (info->kind == fs::Kind::kFile) {
        if (auto failed =
                moveAside(target, targetAbs, "open", Blame::kUnpacking)) {
          return failed;
        }
      }
    }
    steps.push_back({{Op::kInstall, stagedAbs, targetAbs}, staged, target});
    known_[targetKey] = State::kOurs;
    return std::nullopt;
  }

  // A folder entry: its missing folders made; one that cannot be is passed
  // over, as its creation would be.
  void AddFolder(const std::string& target, const std::string& targetAbs,
                 unsigned permissions) {
    std::vector<CommitStep> made;
    bool fresh = false;
    if (ensureFolder(target, targetAbs, permissions, made, &fresh)) {
      steps.insert(steps.end(), std::make_move_iterator(made.begin()),
                   std::make_move_iterator(made.end()));
    } else {
      for (const CommitStep& step : made) {
        known_.erase(pathKey(step.step.path));
        made_.erase(pathKey(step.step.path));
      }
    }
  }

  // Room on each other volume for the copies that cannot be renamed there.
  std::optional<Failure> CheckRoom() const {
    for (const auto& [volume, room] : room_) {
      auto free = fs::FreeBytes(room.folder);
      if (!free) return unpacking(free.error());
      if (*free < room.bytes)
        return unpacking(fs::NoSpace("write", room.target));
    }
    return std::nullopt;
  }

  // The backup folders on other volumes than the game folder's.
  std::vector<std::string> BackupFolders() const {
    std::vector<std::string> folders;
    for (const auto& [volume, folder] : backups_) {
      if (volume != folderVolume_) folders.push_back(folder.shown);
    }
    return folders;
  }

 private:
  enum class State { kFolder, kGone, kOurs };
  struct Room {
    uint64_t bytes = 0;
    std::string target, folder;
  };

  static std::optional<Failure> removing(base::Error error) {
    return Failure{Blame::kRemoving, std::move(error)};
  }
  static std::optional<Failure> unpacking(base::Error error) {
    return Failure{Blame::kUnpacking, std::move(error)};
  }

  unsigned permissionsOf(const Listed& folder) const {
    auto it = permissions_.find(pathKey(folder.abs));
    return it == permissions_.end() ? 0777 : it->second;
  }

  bool mayChange(const std::string& folder) {
    auto [it, added] = changeable_.emplace(folder, false);
    if (added) it->second = fs::CanChangeIn(folder);
    return it->second;
  }

  base::Result<uint64_t> volumeOf(const std::string& folder,
                                  const std::string& folderAbs) {
    auto it = volumes_.find(folderAbs);
    if (it != volumes_.end()) return it->second;
    auto volume = fs::VolumeOf(folder);
    if (!volume) return volume.error();
    volumes_.emplace(folderAbs, *volume);
    return *volume;
  }

  // Moves what is at path into the backup folder of its volume (made as
  // the first step that needs it), so that the move is a rename.
  std::optional<Failure> moveAside(const std::string& path,
                                   const std::string& abs, std::string_view op,
                                   Blame blame) {
    const std::string parent = base::path::Dir(path);
    auto volume = volumeOf(parent, base::path::Dir(abs));
    if (!volume) return Failure{blame, fs::Retold(op, path, volume.error())};
    auto it = backups_.find(*volume);
    if (it == backups_.end()) {
      Listed folder;
      if (*volume == folderVolume_) {
        folder = {base::path::Join({folderShown_, kBackupFolderName}),
                  base::path::Join({folderAbs_, kBackupFolderName})};
      } else {
        folder = {base::path::Join({parent, kBackupFolderName}),
                  base::path::Join({base::path::Dir(abs), kBackupFolderName})};
        auto there = fs::LinkStat(folder.shown);
        if (!there) return unpacking(there.error());
        if (there->kind != fs::Kind::kMissing)
          return Failure{blame, fs::Exists("mkdir", folder.shown)};
      }
      steps.push_back(
          {{Op::kMakeOwnFolder, folder.abs, {}, 0700}, folder.shown, {}});
      it = backups_.emplace(*volume, std::move(folder)).first;
    }
    const std::string n = std::to_string(backupCount_++);
    CommitStep step{
        {Op::kMoveAside, abs, base::path::Join({it->second.abs, n})},
        path,
        base::path::Join({it->second.shown, n}),
        blame,
        op,
        path};
    steps.push_back(std::move(step));
    known_[pathKey(abs)] = State::kGone;
    return std::nullopt;
  }

  // Whether everything in the listed folder goes (listed files, and
  // folders that empty the same way). The folders that empty, this one or
  // ones below it, are added to out, deepest first. A folder below that was
  // empty already is the player's: it stays.
  base::Result<bool> drainsAway(const Listed& folder, std::vector<Listed>& out,
                                int depth) {
    auto names = fs::ListFolder(folder.shown);
    if (!names) return names.error();
    bool drains = true;
    for (const std::string& name : *names) {
      Listed child{base::path::Join({folder.shown, name}),
                   base::path::Join({folder.abs, name})};
      auto info = fs::LinkStat(child.shown);
      if (!info) return info.error();
      const std::string childKey = pathKey(child.abs);
      if (info->kind == fs::Kind::kFile) {
        auto id = fs::LinkKeyOf(child.shown);
        if (id && moved_.Contains(*id, childKey)) continue;
      }
      if (info->kind != fs::Kind::kFolder || depth == 0) {
        drains = false;
        continue;
      }
      permissions_[childKey] = info->permissions;
      auto inner = fs::ListFolder(child.shown);
      if (!inner) return inner.error();
      if (inner->empty() && !listedFolders_.contains(childKey)) {
        drains = false;
        continue;
      }
      auto below = drainsAway(child, out, depth - 1);
      if (!below) return below.error();
      drains = drains && *below;
    }
    if (drains) out.push_back(folder);
    return drains;
  }

  // Makes the folder and its missing parents as steps (outermost first);
  // made says whether the folder itself is one of them.
  base::Status ensureFolder(const std::string& folder,
                            const std::string& folderAbs, unsigned permissions,
                            std::vector<CommitStep>& out, bool* made) {
    std::vector<Listed> missing;  // deepest first
    std::string shown = folder, abs = folderAbs;
    for (;;) {
      const std::string key = pathKey(abs);
      auto it = known_.find(key);
      if (it != known_.end() && it->second == State::kFolder) break;
      if (it != known_.end() && it->second == State::kOurs)
        return fs::NotAFolder("mkdir", shown);
      if (it == known_.end()) {
        auto info = fs::Stat(shown);
        if (!info) return info.error();
        if (info->kind == fs::Kind::kFolder) {
          known_[key] = State::kFolder;
          break;
        }
        if (info->kind == fs::Kind::kFile)
          return fs::NotAFolder("mkdir", shown);
        // Nothing there when links are followed, but something (a link
        // to nowhere) when they are not: the folder cannot be made.
        auto here = fs::LinkStat(shown);
        if (!here) return here.error();
        if (here->kind != fs::Kind::kMissing) return fs::Exists("mkdir", shown);
      }
      missing.push_back({shown, abs});
      std::string up = base::path::Dir(shown);
      if (up == shown) break;
      shown = std::move(up);
      abs = base::path::Dir(abs);
    }
    *made = !missing.empty();
    if (missing.empty()) return base::Ok();
    // The folder above the first one to make must let it be made, unless
    // an earlier step makes it too.
    const std::string top = base::path::Dir(missing.back().shown);
    if (top != missing.back().shown &&
        !made_.contains(pathKey(base::path::Dir(missing.back().abs))) &&
        !mayChange(top)) {
      return fs::Refused("mkdir", missing.back().shown);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      out.push_back(
          {{Op::kMakeFolder, it->abs, {}, permissions}, it->shown, {}});
      known_[pathKey(it->abs)] = State::kFolder;
      made_.insert(pathKey(it->abs));
    }
    return base::Ok();
  }

  std::string folderShown_, folderAbs_;
  uint64_t folderVolume_;
  // By pathKey of the absolute path.
  std::unordered_map<std::string, State> known_;
  std::unordered_map<std::string, bool> changeable_;
  std::unordered_map<std::string, uint64_t> volumes_;  // folder -> volume
  std::unordered_map<std::string, unsigned> permissions_;
  FileSet moved_;  // listed files moved aside
  std::unordered_set<std::string> listedFolders_;
  std::unordered_set<std::string> made_;  // folders the steps make
  std::map<uint64_t, Listed> backups_;    // by volume
  std::map<uint64_t, Room> room_;         // by volume, other than the folder's
  size_t backupCount_ = 0;
};

// The game folder (made when missing) and the staging folder of one
// installation: every file entry is unpacked into it, under its step's
// number, before anything in the game folder changes. Unless kept for a
// later repair, it goes when the Staging goes, with the folders made for
// the game folder when the update did not land.
class Staging {
 public:
  Staging(const GameFolder& game, const std::string& folderAbs)
      : game_(game), abs_(folderAbs) {}
  ~Staging() {
    if (kept_) return;
    if (made_) (void)fs::RemoveTree(game_.Staging());
    if (landed_) return;
    for (auto it = madeFolders_.rbegin(); it != madeFolders_.rend(); ++it) {
      if (!fs::Remove(*it)) break;
    }
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Makes the game folder when it is missing, clears what a run left at the
  // staging and backup names (never following a link there; refused while
  // the journal of an interrupted commit is there) and, when files are to be
  // staged, makes an empty staging folder.
  base::Status Make(bool withFolder) {
    if (auto st = fs::MkdirAll(game_.path(), 0777, &madeFolders_); !st)
      return st;
    // The backups of an interrupted commit stay until it is repaired.
    const std::string journal = game_.Journal();
    auto info = fs::LinkStat(journal);
    if (!info) return info.error();
    if (info->kind != fs::Kind::kMissing) return fs::Exists("open", journal);
    for (const std::string& own : {game_.Staging(), game_.Backup()}) {
      base::Status cleared = fs::RemoveTree(own);
      if (!cleared && !fs::IsNotFound(cleared.error())) return cleared;
    }
    if (!withFolder) return base::Ok();
    made_ = true;
    return fs::Mkdir(game_.Staging(), 0700);
  }
  // The update is in place: the game folder stays.
  void Landed() { landed_ = true; }
  // A journal needs what is here for a later repair.
  void Keep() { kept_ = true; }

  std::string FileFor(size_t step) const { return game_.StagingFile(step); }
  std::string AbsFileFor(size_t step) const { return abs_.StagingFile(step); }
  std::string path() const { return game_.Staging(); }

 private:
  const GameFolder& game_;
  const GameFolder abs_;
  std::vector<std::string> madeFolders_;
  bool made_ = false, landed_ = false, kept_ = false;
};

// Unpacks every file entry into the staging folder, its size and CRC-32
// checked as it is read, on a few workers at once, and starts writing each
// to the disk as soon as it is complete. Files staged while the archive
// downloaded are taken where they agree with it. Failures name the target
// path, as if the entry were being written there.
base::Status stage(InstallPlan& plan, const std::string& archivePath,
                   const Staging& staging, EarlyStage* early) {
  StageOptions options;
  options.fileFor = [&](size_t step) { return staging.FileFor(step); };
  options.workers = StagingWorkers();
  if (kFlush) {
    options.afterWritten = [](size_t, fs::File& file) {
      file.StartWriteBack();
      return base::Ok();
    };
  }
  if (early) options.staged = early->Adopt(plan, options.fileFor);
  return StageFiles(plan, archivePath, options);
}

// The renamed-in files reach the disk before the record does.
base::Status flushVolumes(const std::vector<std::string>& folders) {
  if (!kFlush) return base::Ok();
  for (const std::string& folder : folders) {
    if (auto st = fs::SyncVolume(folder); !st) return st;
  }
  return base::Ok();
}

// Moves each fetched entry's file to its step's staging file, with the bits
// of a file it replaces.
base::Status adoptFetched(const InstallPlan& plan,
                          const FetchedChanges& changes,
                          const Staging& staging) {
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    const InstallStep& step = plan.steps[i];
    if (step.folder) continue;
    const std::string& from = changes.fetched[step.entryIndex];
    if (from.empty())
      return base::Error("zip: " + step.entry->name + ": not fetched");
    if (step.replaces) {
      auto file = fs::OpenRead(from);
      if (!file) return file.error();
      if (auto st = file->SetPermissions(step.permissions); !st) return st;
    }
    if (auto st = fs::Rename(from, staging.FileFor(i)); !st) return st;
  }
  return base::Ok();
}

// Records what the installation left in the game folder, for the next
// incremental update: the files it wrote and those it found current. An
// installation with nothing to record (entries without digests) removes an
// older index instead.
void recordInstalled(const InstallPlan& plan, const std::string& pathToFolder,
                     const FetchedChanges* changes) {
  std::vector<InstalledEntry> files;
  if (changes) {
    const std::vector<zip::Entry>& entries = changes->directory.entries;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (changes->current[i])
        files.push_back(
            {entries[i].name, *changes->current[i], entries[i].sha256});
    }
  }
  for (const InstallStep& step : plan.steps) {
    if (step.folder || step.entry->sha256.empty()) continue;
    if (auto stamp = fs::StampOf(step.target))
      files.push_back({step.entry->name, *stamp, step.entry->sha256});
  }
  const GameFolder game(pathToFolder);
  if (files.empty()) {
    (void)ClearOwnFile(game.Index());
    return;
  }
  (void)WriteInstalledIndex(game.path(), files);
}

// The release's files that are on the disk now: the targets the steps
// replace and the files found current. Looked up only when a listed path
// is there to be told apart from them.
base::Result<FileSet> releaseFiles(const InstallPlan& plan,
                                   const FetchedChanges* changes,
                                   const std::string& pathToFolder,
                                   const std::string& cwd, bool anyListed) {
  FileSet files;
  if (!anyListed) return files;
  auto add = [&](const std::string& target) -> base::Status {
    auto id = fs::LinkKeyOf(target);
    if (!id) return base::Ok();
    auto abs = absoluteOf(target, cwd);
    if (!abs) return abs.error();
    files.Add(*id, pathKey(*abs));
    return base::Ok();
  };
  for (const InstallStep& step : plan.steps) {
    if (step.folder) continue;
    if (auto st = add(step.target); !st) return st.error();
  }
  if (!changes) return files;
  const std::vector<zip::Entry>& entries = changes->directory.entries;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!changes->current[i]) continue;
    std::string name = entries[i].name;
    std::replace(name.begin(), name.end(), '\\', '/');
    const std::string target = base::path::Join({pathToFolder, name});
    if (auto st = add(target); !st) return st.error();
    // A link there leads to the file that holds the content.
    auto abs = absoluteOf(target, cwd);
    if (!abs) return abs.error();
    files.Add(fs::LinkKey{changes->current[i]->key, 1}, pathKey(*abs));
  }
  return files;
}

// Where an installation's entries come from: the downloaded archive (with
// what was staged while it downloaded), or the entries fetched one by one.
struct Source {
  std::string archivePath;
  EarlyStage* early = nullptr;
  const FetchedChanges* changes = nullptr;
};

bool install(const Source& source, const std::string& pathToFolder,
             const std::vector<std::string>& files, bool inGameFolder,
             const MinecraftClient* record) {
  log::Println("Unpacking and updating game client...");
  auto failed = [](const Failure& failure) {
    log::Println(failure.blame == Blame::kRemoving ? "Error removing old files:"
                                                   : "Error unpacking update:",
                 failure.error);
    return false;
  };
  auto unpackFailed = [&](const base::Error& error) {
    return failed({Blame::kUnpacking, error});
  };

  // Check: nothing on disk changes until the archive, the listed paths and
  // the targets pass.
  auto cwd = fs::Absolute(".");
  if (!cwd) return unpackFailed(cwd.error());
  const GameFolder game(pathToFolder);
  const std::string& folder = game.path();
  auto folderAbs = absoluteOf(folder, *cwd);
  if (!folderAbs) return unpackFailed(folderAbs.error());
  auto listed = resolveListed(files, pathToFolder, inGameFolder, *cwd);
  if (!listed) return failed({Blame::kRemoving, listed.error()});
  std::vector<std::string> listedShown;
  bool anyListed = false;
  for (const Listed& path : *listed) {
    listedShown.push_back(path.shown);
    auto info = fs::LinkStat(path.shown);
    anyListed = anyListed || !info || info->kind != fs::Kind::kMissing;
  }
  base::Result<InstallPlan> plan = base::Error("");
  if (source.changes) {
    const FetchedChanges& changes = *source.changes;
    std::vector<bool> take(changes.directory.entries.size());
    for (size_t i = 0; i < take.size(); ++i) {
      take[i] = !changes.current[i].has_value() &&
                !(i < changes.folderThere.size() && changes.folderThere[i]);
    }
    plan =
        PlanInstall(changes.directory.entries, take, pathToFolder, listedShown);
  } else {
    plan = PlanInstall(source.archivePath, pathToFolder, listedShown);
  }
  if (!plan) return unpackFailed(plan.error());

  Staging staging(game, *folderAbs);
  const bool anyFile =
      std::any_of(plan->steps.begin(), plan->steps.end(),
                  [](const InstallStep& step) { return !step.folder; });
  std::vector<CommitStep> steps;
  std::vector<std::string> otherVolumes;
  if (anyListed || !plan->steps.empty()) {
    if (auto st = staging.Make(anyFile); !st) return unpackFailed(st.error());
    auto volume = fs::VolumeOf(folder);
    if (!volume) return unpackFailed(volume.error());
    CommitBuilder builder(folder, *folderAbs, *volume);
    auto entryFiles =
        releaseFiles(*plan, source.changes, pathToFolder, *cwd, anyListed);
    if (!entryFiles) return unpackFailed(entryFiles.error());
    if (auto failure = builder.AddListed(*listed, inGameFolder, *entryFiles))
      return failed(*failure);
    for (size_t i = 0; i < plan->steps.size(); ++i) {
      const InstallStep& step = plan->steps[i];
      auto targetAbs = absoluteOf(step.target, *cwd);
      if (!targetAbs) return unpackFailed(targetAbs.error());
      if (step.folder) {
        builder.AddFolder(step.target, *targetAbs, step.permissions);
        continue;
      }
      // A listed folder that stays cannot give its place to a file.
      for (const Listed& keptFolder : builder.kept) {
        if (pathKey(keptFolder.abs) == pathKey(*targetAbs))
          return failed(
              {Blame::kRemoving, fs::NotEmpty("remove", keptFolder.shown)});
      }
      if (auto failure = builder.AddFile(
              step.target, *targetAbs, staging.FileFor(i),
              staging.AbsFileFor(i), step.entry->uncompressedSize)) {
        return failed(*failure);
      }
    }
    if (auto failure = builder.CheckRoom()) return failed(*failure);
    steps = std::move(builder.steps);
    otherVolumes = builder.BackupFolders();
  }

  // Stage: a failure here leaves the game folder as it was.
  if (anyFile) {
    base::Status staged =
        source.changes
            ? adoptFetched(*plan, *source.changes, staging)
            : stage(*plan, source.archivePath, staging, source.early);
    if (!staged) return unpackFailed(staged.error());
  }
  // A listed old file may be the archive itself.
  if (plan->archive) plan->archive->Close();
  if (anyFile && kFlush) {
    if (auto st = fs::SyncVolume(staging.path()); !st)
      return unpackFailed(st.error());
  }

  // Commit, from a journal on the disk.
  std::optional<Commit> commit;
  auto abandon = [&] {
    if (auto undone = commit->Abandon(); !undone) {
      log::Println("Error undoing the update:", undone.error());
      staging.Keep();
    }
    return false;
  };
  if (!steps.empty()) {
    // The journal holds the steps from here on: once in memory.
    std::vector<JournalStep> journaled;
    journaled.reserve(steps.size());
    for (CommitStep& step : steps) journaled.push_back(std::move(step.step));
    auto begun = Commit::Begin(game, *folderAbs, std::move(journaled));
    if (!begun) return unpackFailed(begun.error());
    commit.emplace(std::move(*begun));
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    const CommitStep& step = steps[i];
    if (auto done = commit->Apply(i, step.shownPath, step.shownOther); !done) {
      base::Error error = done.error();
      if (!step.retoldOp.empty())
        error = fs::Retold(step.retoldOp, step.retoldPath, error);
      failed({step.blame, error});
      return abandon();
    }
  }
  std::vector<std::string> flushed;
  if (!steps.empty()) {
    flushed.push_back(folder);
    for (const std::string& other : otherVolumes)
      flushed.push_back(base::path::Dir(other));
  }
  if (auto st = flushVolumes(flushed); !st) {
    unpackFailed(st.error());
    return abandon();
  }
  staging.Landed();
  log::Println("Game client updated successfully.");

  // Record, then the backups go.
  bool recorded = true;
  if (record) {
    base::Status saved = SetCurrentVersion(pathToFolder, *record);
    if (!saved) {
      log::Println("Error saving version record:", saved.error());
      recorded = false;
    }
    ReachedStep("record");
    if (kFlush) (void)fs::SyncVolume(folder);
  }
  // The index goes before the journal: a repair that finds the record
  // written refreshes it from the journal (see RecoverHeld).
  recordInstalled(*plan, pathToFolder, source.changes);
  if (commit) {
    commit->Land();
  } else {
    (void)ClearLeftovers(game, nullptr);
  }
  return recorded;
}

}  // namespace

bool Upgrade(const std::string& newVersion, const std::string& pathToFolder,
             const MinecraftClient& latestVersion, EarlyStage* early) {
  return install({newVersion, early}, pathToFolder, latestVersion.Files,
                 latestVersion.FilesInGameFolder, &latestVersion);
}

bool Upgrade(const std::string& newVersion, const std::string& pathToFolder,
             const std::vector<std::string>& oldFiles, EarlyStage* early) {
  return install({newVersion, early}, pathToFolder, oldFiles, false, nullptr);
}

bool UpgradeFetched(const FetchedChanges& changes,
                    const std::string& pathToFolder,
                    const MinecraftClient& latestVersion) {
  const bool installed =
      install({{}, nullptr, &changes}, pathToFolder, latestVersion.Files,
              latestVersion.FilesInGameFolder, &latestVersion);
  // What was fetched and not taken goes once the release is installed; a
  // failed installation leaves it for the next run.
  if (installed) DropFetchedEntries(pathToFolder);
  return installed;
}

}  // namespace updater
