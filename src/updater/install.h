// Installation: removing the paths the new version no longer wants, then
// unpacking the update archive into the game folder.
#pragma once

#include <string>
#include <vector>

namespace updater {

// Prints "Unpacking and updating game client...", removes oldFiles (each as
// listed, relative ones against the working directory; missing ones are
// passed over), unpacks the archive newVersion into pathToFolder and prints
// "Game client updated successfully.". A failure prints "Error removing old
// files:" or "Error unpacking update:" with the error and ends it.
// Gives back true only when the update is in place.
[[nodiscard]] bool Upgrade(const std::string& newVersion,
                           const std::string& pathToFolder,
                           const std::vector<std::string>& oldFiles);

}  // namespace updater
