#include "updater/install.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "base/log.h"
#include "base/path.h"
#include "platform/fs.h"
#include "updater/commit.h"
#include "updater/commit_plan.h"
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
  auto folderAbs = AbsoluteOf(folder, *cwd);
  if (!folderAbs) return unpackFailed(folderAbs.error());
  auto listed = ResolveListed(files, pathToFolder, inGameFolder, *cwd);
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
    CommitPlan commitPlan;
    if (auto failure =
            PlanCommit(*plan, source.changes, *listed, anyListed, inGameFolder,
                       game, *folderAbs, *cwd, &commitPlan)) {
      return failed(*failure);
    }
    steps = std::move(commitPlan.steps);
    otherVolumes = std::move(commitPlan.otherVolumes);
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
