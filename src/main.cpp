// quelt-updater: brings a quelt game client up to the distribution server's
// latest version in one pass. Every path ends with exit status 0.
#include <exception>
#include <string>
#include <vector>

#include "base/args.h"
#include "base/log.h"
#include "helpers/download.h"
#include "helpers/ospath.h"
#include "helpers/update.h"
#include "helpers/upgrade.h"
#include "helpers/version.h"

namespace {

using base::log::Printf;
using base::log::Println;

// Removes the downloaded archive when the update branch ends, on every way
// out, as the run's last action.
class ArchiveRemoval {
 public:
  explicit ArchiveRemoval(std::string path) : path_(std::move(path)) {}
  ~ArchiveRemoval() { helpers::DeleteUpdateFile(path_); }
  ArchiveRemoval(const ArchiveRemoval&) = delete;
  ArchiveRemoval& operator=(const ArchiveRemoval&) = delete;

 private:
  std::string path_;
};

// Download, install, record. The new version is recorded only when the
// installation is complete, so a failed one is tried again by the next run.
void runUpdate(const std::string& pathToFolder,
               const helpers::MinecraftClient& latestVersion) {
  auto newversion = helpers::DownloadUpdate(latestVersion.UrlUpgrade);
  if (!newversion) {
    Printf("Error: %v", newversion.error());
    return;
  }
  ArchiveRemoval removal(*newversion);

  if (!helpers::Upgrade(*newversion, pathToFolder, latestVersion.Files)) return;

  base::Status saved = helpers::SetCurrentVersion(pathToFolder, latestVersion);
  if (!saved) Println("Error saving version record:", saved.error());
}

void run(const std::vector<std::string>& args) {
  auto defaultFolder = helpers::GetMinecraftVersionsDir();
  if (!defaultFolder) {
    Println(defaultFolder.error());
    return;
  }

  std::string pathToFolder;
  if (args.size() < 2) {
    pathToFolder = *defaultFolder;
    Println("No path to folder provided. Using current directory.",
                 pathToFolder);
  } else {
    pathToFolder = args[1];
    Printf("Using %s as path to folder.\n", pathToFolder);
  }

  auto latestVersion = helpers::CheckForUpdates();
  if (!latestVersion) {
    Println("Error:", latestVersion.error());
    return;
  }

  auto currentVersion = helpers::GetCurrentVerison(pathToFolder);
  if (!currentVersion) Println("no old version", currentVersion.error());

  if (currentVersion && currentVersion->Version == latestVersion->Version) {
    Println("You have the latest version.");
    return;
  }
  Printf("A new version (%d) is available!\n", latestVersion->Version);
  runUpdate(pathToFolder, *latestVersion);
}

}  // namespace

int main(int argc, char** argv) {
  base::args::SetUpConsole();
  try {
    run(base::args::Arguments(argc, argv));
  } catch (const std::exception& e) {
    // Only resource exhaustion throws; unwinding still removes the archive.
    Println("Error:", e.what());
  }
  return 0;
}
