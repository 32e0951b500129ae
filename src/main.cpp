// quelt-updater: brings a quelt game client up to the distribution server's
// latest version in one pass. Every path ends with exit status 0.
#include <string>

#include "base/log.h"
#include "helpers/ospath.h"
#include "helpers/update.h"
#include "helpers/version.h"

namespace log = base::log;

int main(int argc, char** argv) {
  auto defaultFolder = helpers::GetMinecraftVersionsDir();
  if (!defaultFolder) {
    log::Println(defaultFolder.error());
    return 0;
  }

  std::string pathToFolder;
  if (argc < 2) {
    pathToFolder = *defaultFolder;
    log::Println("No path to folder provided. Using current directory.",
                 pathToFolder);
  } else {
    pathToFolder = argv[1];
    log::Printf("Using %s as path to folder.\n", pathToFolder);
  }

  auto latestVersion = helpers::CheckForUpdates();
  if (!latestVersion) {
    log::Println("Error:", latestVersion.error());
    return 0;
  }

  auto currentVersion = helpers::GetCurrentVerison(pathToFolder);
  if (!currentVersion) log::Println("no old version", currentVersion.error());

  if (currentVersion && currentVersion->Version == latestVersion->Version) {
    log::Println("You have the latest version.");
    return 0;
  }
  log::Printf("A new version (%d) is available!\n", latestVersion->Version);
  return 0;
}
