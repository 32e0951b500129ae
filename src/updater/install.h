// Installation: removing the paths the new version no longer wants, then
// unpacking the update archive into the game folder, as one transaction.
#pragma once

#include <string>
#include <vector>

#include "updater/version_record.h"

namespace updater {

class EarlyStage;
struct FetchedChanges;

// Prints "Unpacking and updating game client...", then in four phases:
// check (the archive against the game folder, see PlanInstall, and the
// listed paths and targets against what is on disk), stage (every file
// entry unpacked, verified and flushed into a staging folder inside
// pathToFolder), commit (with a journal on the disk first: the listed files
// and the files replaced moved into a backup folder, listed folders removed
// when empty, the staged files renamed into place, folders made) and
// record (latestVersion written as the version record, then the backups,
// staging folder and journal removed). Prints "Game client updated
// successfully." before the record. A failure prints "Error removing old
// files:" (a listed path) or "Error unpacking update:" with the error, and
// the commit is rolled back: the game folder and its record are as they
// were. A record that cannot be written prints "Error saving version
// record:" and leaves the new files. True only when the update is in place
// and recorded. Files staged while the archive downloaded (early) are taken
// where they agree with the archive.
//
// The listed paths are latestVersion.Files: as given (relative ones against
// the working directory) or, with FilesInGameFolder, inside the game folder
// (one that leaves it is refused; a listed folder that still holds other
// files is passed over unless an entry needs its place). Its lines tell the
// player how it went; a run has nothing left to do either way.
bool Upgrade(const std::string& newVersion, const std::string& pathToFolder,
             const MinecraftClient& latestVersion, EarlyStage* early = nullptr);

// The same without a version record: oldFiles as given.
[[nodiscard]] bool Upgrade(const std::string& newVersion,
                           const std::string& pathToFolder,
                           const std::vector<std::string>& oldFiles,
                           EarlyStage* early = nullptr);

// The same for an incremental update (see FetchChanges): the entries come
// from the fetched directory, the fetched ones from their files; an entry
// whose target is current is left as it is.
[[nodiscard]] bool UpgradeFetched(const FetchedChanges& changes,
                                  const std::string& pathToFolder,
                                  const MinecraftClient& latestVersion);

}  // namespace updater
