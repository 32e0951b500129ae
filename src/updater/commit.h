// The commit of an installation: its journal written to the disk before
// the first change, its steps carried out, and then either landed (the done
// mark, the leftovers cleared) or abandoned (every step undone); and, after
// a killed run, the same journal finished or undone by the next. Only the
// commit writes or reads the journal (journal.h encodes it).
//
// Every undo looks at the disk first, so that a step never done, or one
// already undone by a run that was killed meanwhile, is passed over.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "updater/game_folder.h"
#include "updater/journal.h"

namespace updater {

// One installation's commit, from its journal on the disk to its end.
class Commit {
 public:
  // Writes the journal of steps (paths absolute; folderAbs is the game
  // folder's, and the version record's digest now is kept to tell later
  // whether the commit recorded its release) before anything changes. A
  // journal that could not be written does not stay.
  static base::Result<Commit> Begin(const GameFolder& game,
                                    std::string folderAbs,
                                    std::vector<JournalStep> steps);

  // Does step i with the paths the user gave (as DoStep).
  base::Status Apply(size_t i, const std::string& shownPath,
                     const std::string& shownOther) const;
  // Undoes every step, marks the journal done and clears what the commit
  // left. The first failure ends it, and what is left stays for a repair.
  base::Status Abandon() const;
  // Every step is done and the release recorded: the done mark, then the
  // leftovers go (failures are left to the next run's clearing).
  void Land() const;

 private:
  Commit(const GameFolder& game, Journal journal)
      : game_(&game), journal_(std::move(journal)) {}

  const GameFolder* game_;
  Journal journal_;
};

// What a killed run's commit left in the game folder (with its lock held):
// a journal whose commit had written the record is finished, any other
// undone, and the leftovers cleared. See RecoverHeld for the journals that
// are not acted on.
base::Status ResumeCommit(const GameFolder& game);

// Does one step with the paths the user gave (shown), which name the same
// places as the step's absolute ones. Its failure names shown.
base::Status DoStep(const JournalStep& step, const std::string& shownPath,
                    const std::string& shownOther);
// Undoes the steps, last first; the first failure ends it.
base::Status RollBack(const Journal& journal);
// Removes what a commit leaves once it is finished or rolled back: the
// journal's backup folders, the staging and backup folders of the game
// folder, the new record and index, and the journal last. A link at any of
// these names is removed itself, never followed; a folder at a name where
// the updater only makes files (new record, new index, journal) stays.
base::Status ClearLeftovers(const GameFolder& game, const Journal* journal);
// Removes the file or link at one of the updater's own file names; a folder
// there is not the updater's and stays. Nothing there is no failure.
base::Status ClearOwnFile(const std::string& path);

// Test builds may stop the process at named points of an installation (to
// show that the next run repairs it); the hook is empty otherwise.
using StepHook = void (*)(std::string_view point, size_t n);
void SetStepHook(StepHook hook);
void ReachedStep(std::string_view point, size_t n = 0);

}  // namespace updater
