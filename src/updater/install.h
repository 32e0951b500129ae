// Installation: removing the paths the new version no longer wants, then
// unpacking the update archive into the game folder.
#pragma once

#include <string>
#include <vector>

namespace updater {

class EarlyStage;

// Prints "Unpacking and updating game client...", then in three phases:
// check (the archive against the game folder, see CheckArchive), stage
// (every file entry unpacked and verified into a staging folder inside
// pathToFolder), commit (oldFiles removed, each as listed, relative ones
// against the working directory, missing ones passed over; then the staged
// files renamed into place and the folder entries made, in directory order)
// and prints "Game client updated successfully.". A failure prints "Error
// removing old files:" or "Error unpacking update:" with the error and ends
// it; before the commit it leaves the game folder as it was. The staging
// folder never stays. Gives back true only when the update is in place.
// Files early staged while the archive downloaded are taken where they
// agree with the archive.
[[nodiscard]] bool Upgrade(const std::string& newVersion,
                           const std::string& pathToFolder,
                           const std::vector<std::string>& oldFiles,
                           EarlyStage* early = nullptr);

}  // namespace updater
