// Carrying out, undoing and clearing away the steps of a commit's journal.
// Every undo looks at the disk first, so that a step never done, or one
// already undone by a run that was killed meanwhile, is passed over.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "updater/journal.h"

namespace updater {

// Does one step with the paths the user gave (shown), which name the same
// places as the step's absolute ones. Its failure names shown.
base::Status DoStep(const JournalStep& step, const std::string& shownPath,
                    const std::string& shownOther);
// Undoes the steps, last first; the first failure ends it.
base::Status RollBack(const Journal& journal);
// The journal path, backup and staging folders and the new record of the
// game folder given as pathToFolder.
std::string JournalPath(const std::string& pathToFolder);
// Removes what a commit leaves once it is finished or rolled back: the
// journal's backup folders, the staging and backup folders of the game
// folder, the new record and index, and the journal last. A link at any of
// these names is removed itself, never followed; a folder at a name where
// the updater only makes files (new record, new index, journal) stays.
base::Status ClearLeftovers(const std::string& pathToFolder,
                            const Journal* journal);
// Removes the file or link at one of the updater's own file names; a folder
// there is not the updater's and stays. Nothing there is no failure.
base::Status ClearOwnFile(const std::string& path);

// Test builds may stop the process at named points of an installation (to
// show that the next run repairs it); the hook is empty otherwise.
using StepHook = void (*)(std::string_view point, size_t n);
void SetStepHook(StepHook hook);
void ReachedStep(std::string_view point, size_t n = 0);

}  // namespace updater
