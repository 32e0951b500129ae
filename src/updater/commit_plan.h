// The commit's steps, worked out from an installation's plan before
// anything on the disk changes: what the listed paths and the entries'
// targets become, in order, and what the disk can tell beforehand (folders
// the user may not change, a dangling link on a target's path, room for the
// copies on another volume).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "updater/game_folder.h"
#include "updater/install_plan.h"
#include "updater/journal.h"

namespace updater {

struct FetchedChanges;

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

// The absolute form of a path given relative to the working directory cwd.
base::Result<std::string> AbsoluteOf(const std::string& shown,
                                     const std::string& cwd);

// The listed paths, each once: as given, or (inGameFolder) joined to the
// game folder, where one that leaves it or names an own file is refused
// ("remove <path>: not a path inside the game folder").
base::Result<std::vector<Listed>> ResolveListed(
    const std::vector<std::string>& files, const std::string& pathToFolder,
    bool inGameFolder, const std::string& cwd);

struct CommitPlan {
  std::vector<CommitStep> steps;
  // The backup folders on other volumes than the game folder's.
  std::vector<std::string> otherVolumes;
};

// Works out the commit of plan into game (folderAbs its absolute path,
// cwd the working directory), the listed paths removed first:
//   listed files and links moved aside into a backup folder, listed folders
//   removed when empty by then (deepest first; inGameFolder: a folder that
//   would not empty is passed over, and the folders below it that empty go
//   too); a listed path that is the same file as one of the release's
//   (a target an entry replaces, a file changes found current) is left to
//   that entry; two listed paths that are one file are removed once;
//   each file entry: its missing folders made, what is at its target moved
//   aside, its staging file (GameFolder::StagingFile of its step) renamed
//   in; each folder entry: its missing folders made, passed over when they
//   cannot be.
// anyListed: some listed path is on the disk. The failure says which line
// tells it.
std::optional<Failure> PlanCommit(const InstallPlan& plan,
                                  const FetchedChanges* changes,
                                  const std::vector<Listed>& listed,
                                  bool anyListed, bool inGameFolder,
                                  const GameFolder& game,
                                  const std::string& folderAbs,
                                  const std::string& cwd, CommitPlan* out);

}  // namespace updater
