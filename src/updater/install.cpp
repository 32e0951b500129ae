#include "updater/install.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "base/log.h"
#include "base/path.h"
#include "platform/fs.h"
#include "updater/constants.h"
#include "updater/early_stage.h"
#include "updater/install_plan.h"
#include "updater/stage_files.h"
#include "updater/worker_pool.h"
#include "zip/zip.h"

namespace updater {
namespace {

namespace fs = platform::fs;
namespace log = base::log;

// Removes each listed path as given; paths that are already gone are passed
// over, any other failure ends the list.
base::Status removeOldFiles(const std::vector<std::string>& oldFiles) {
  for (const std::string& path : oldFiles) {
    base::Status removed = fs::Remove(path);
    if (!removed && !fs::IsNotFound(removed.error())) return removed;
  }
  return base::Ok();
}

// The staging folder of one installation: every file entry is unpacked
// into it, under its step's number, before anything in the game folder
// changes. It goes, with whatever is left in it, when the Staging goes.
class Staging {
 public:
  explicit Staging(const std::string& pathToFolder)
      : folder_(pathToFolder),
        path_(base::path::Join({pathToFolder, kStagingFolderName})) {}
  ~Staging() {
    if (!made_) return;
    (void)fs::RemoveFolderAndFiles(path_);
    // A game folder made for a failed installation goes again when empty.
    if (madeFolder_ && !committed_) (void)fs::Remove(folder_);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Makes the game folder when it is missing and an empty staging folder
  // (one a killed run left is cleared first).
  base::Status Make() {
    if (!folder_.empty()) {
      auto info = fs::Stat(folder_);
      if (!info) return info.error();
      madeFolder_ = info->kind == fs::Kind::kMissing;
      if (auto st = fs::MkdirAll(folder_, 0777); !st) return st;
    }
    if (auto st = fs::RemoveFolderAndFiles(path_);
        !st && !fs::IsNotFound(st.error())) {
      return st;
    }
    made_ = true;
    return fs::MkdirAll(path_, 0700);
  }
  // From here on the game folder has changed: it stays.
  void Committing() { committed_ = true; }

  std::string FileFor(size_t step) const {
    return base::path::Join({path_, std::to_string(step)});
  }

 private:
  std::string folder_, path_;
  bool made_ = false, madeFolder_ = false, committed_ = false;
};

// Unpacks every file entry into the staging folder, its size and CRC-32
// checked as it is read, on a few workers at once. Failures name the target
// path, as if the entry were being written there.
base::Status stage(InstallPlan& plan, const std::string& archivePath,
                   const Staging& staging, EarlyStage* early) {
  StageOptions options;
  options.fileFor = [&](size_t step) { return staging.FileFor(step); };
  options.workers = StagingWorkers();
  if (early) options.staged = early->Adopt(plan, options.fileFor);
  return StageFiles(plan, archivePath, options);
}

// Puts the staged files and the folder entries in place, in directory
// order; the first failure ends it (the files renamed so far stay).
base::Status commit(const InstallPlan& plan, const Staging& staging) {
  // Folders known to exist, so that most files cost no folder look-up.
  std::unordered_set<std::string> madeFolders;
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    const InstallStep& step = plan.steps[i];
    if (step.folder) {
      // A folder that cannot be made is passed over: a file needing it
      // would have failed the check.
      if (!madeFolders.contains(step.target) &&
          fs::MkdirAll(step.target, step.permissions)) {
        madeFolders.insert(step.target);
      }
      continue;
    }
    std::string parent = base::path::Dir(step.target);
    if (!madeFolders.contains(parent)) {
      if (auto st = fs::MkdirAll(parent, 0777); !st) return st;
      madeFolders.insert(std::move(parent));
    }
    if (auto st = fs::Rename(staging.FileFor(i), step.target); !st) return st;
  }
  return base::Ok();
}

}  // namespace

bool Upgrade(const std::string& newVersion, const std::string& pathToFolder,
             const std::vector<std::string>& oldFiles, EarlyStage* early) {
  log::Println("Unpacking and updating game client...");
  auto unpackFailed = [](const base::Error& error) {
    log::Println("Error unpacking update:", error);
    return false;
  };

  // Check: nothing on disk changes until the archive and the targets pass.
  auto plan = PlanInstall(newVersion, pathToFolder, oldFiles);
  if (!plan) return unpackFailed(plan.error());

  // Stage: a failure here leaves the game folder as it was.
  Staging staging(pathToFolder);
  const bool anyFile =
      std::any_of(plan->steps.begin(), plan->steps.end(),
                  [](const InstallStep& step) { return !step.folder; });
  if (anyFile) {
    if (auto st = staging.Make(); !st) return unpackFailed(st.error());
    if (auto st = stage(*plan, newVersion, staging, early); !st)
      return unpackFailed(st.error());
  }
  plan->archive.Close();  // a listed old file may be the archive itself

  // Commit.
  staging.Committing();
  if (auto st = removeOldFiles(oldFiles); !st) {
    log::Println("Error removing old files:", st.error());
    return false;
  }
  if (auto st = commit(*plan, staging); !st) return unpackFailed(st.error());
  log::Println("Game client updated successfully.");
  return true;
}

}  // namespace updater
