// What repair believes of a journal read from the game folder: anything
// that can write the folder can write a journal with a good checksum, so
// its steps are taken only when they have the shape a commit gives them.
#pragma once

#include <string>

#include "base/result.h"
#include "updater/journal.h"

namespace updater {

// Checks every step against the game folder (absolute, clean) the commit
// ran in. A commit writes only:
//   D  a folder named kBackupFolderName: the game folder's, or on another
//      volume the one beside the first file moved into it;
//   B  a file moved to <an earlier D folder>/<n>, each <n> once;
//   R  a listed folder (its permission bits at most 07777);
//   M  a folder inside the game folder, not one of the updater's own;
//   I  <game folder>/kStagingFolderName/<n> renamed to a path inside the
//      game folder, not one of the updater's own.
// Every path is absolute and clean. Fails with
//   journal: step <i> (<op> <path>[ <other>]) is not one an update writes
base::Status CheckJournalSteps(const Journal& journal,
                               const std::string& folder);

}  // namespace updater
