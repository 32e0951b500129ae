// Repair after a killed run: an unfinished commit in the game folder is
// rolled back, or finished when it had already written the version record,
// and only then is what the killed run left removed.
#pragma once

#include <string>

#include "base/result.h"

namespace updater {

// With the game folder's lock held: looks for a journal and rolls its
// commit back or forward, then clears the leftovers (staging, backups, new
// record, journal). A link, FIFO or device at the journal's name is
// removed, never read. A journal cut short was never acted on: it only goes
// (unless a backup folder is there: then it fails with "journal: damaged
// (<path>)"). A journal with a step no commit writes (CheckJournalSteps) is
// not acted on: it fails with that error and " (<path>)". A journal that
// names another game folder (one copied with this one) goes with this
// folder's leftovers, nothing it names touched. When the repair fails,
// nothing is removed and the failure is given back.
base::Status RecoverHeld(const std::string& pathToFolder);

// The run's repair step, before its version check: takes the game folder's
// lock (when it cannot, because another run holds it or the folder is
// missing or read-only, it does nothing and says nothing), repairs as
// RecoverHeld says, and removes the archive a killed run left in the working
// directory (unless another run holds it, or it is kept for resuming). The
// lock files go with the locks. False, after one line that says why, when
// the repair could not finish: the run must not update then.
bool Recover(const std::string& pathToFolder);

}  // namespace updater
