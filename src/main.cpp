// quelt-updater: brings a quelt game client up to the distribution server's
// latest version in one pass. Every path ends with exit status 0.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/args.h"
#include "release/time.h"
#include "updater/about.h"
#include "updater/fetch_release.h"
#include "updater/game_folder.h"
#include "updater/kept_fetch.h"
#include "updater/recovery.h"
#include "updater/run_lock.h"
#include "updater/self_update.h"
#include "updater/version_check.h"
#include "updater/version_record.h"

// The release keys this build trusts (a build setting): with any, only a
// signed version document that pins its archive is taken.
#ifndef QUELT_SIGNING_KEY
#define QUELT_SIGNING_KEY ""
#endif
// This program's updater version, and whether it replaces itself with a
// newer one that a signed document announces (build settings).
#ifndef QUELT_UPDATER_VERSION
#define QUELT_UPDATER_VERSION 1
#endif
#ifndef QUELT_SELF_UPDATE
#define QUELT_SELF_UPDATE 0
#endif
// A program built for another server than the build's (tests of a move).
#ifndef QUELT_PROGRAM_DIST_HOST
#define QUELT_PROGRAM_DIST_HOST QUELT_DIST_HOST
#endif

namespace {

using base::log::Printf;
using base::log::Println;

// Download, install, record, one run at a time. The new version is recorded
// only when the installation is complete, so a failed one is tried again by
// the next run.
void runUpdate(const std::string& pathToFolder,
               const updater::MinecraftClient& latestVersion, bool recorded) {
  // Held until the fetched archive is removed (it is destroyed after it);
  // taking it repairs what a run killed since the first repair left.
  auto lock = updater::LockRun(pathToFolder);
  if (!lock) {
    Printf("Error: %v", lock.error());
    return;
  }
  // Only the entries the game folder lacks when the release pins its
  // directory, else the whole archive.
  auto fetched = updater::FetchRelease(pathToFolder, latestVersion, recorded);
  if (!fetched) {
    Printf("Error: %v", fetched.error());
    return;
  }
  // Installs and records the new version as one transaction.
  updater::Upgrade(*fetched, pathToFolder, latestVersion);
}

constexpr updater::SelfUpdateSettings kSelfUpdate{
    QUELT_UPDATER_VERSION, QUELT_SELF_UPDATE&&* QUELT_SIGNING_KEY != '\0'};

// The run; the exit status of a newer updater that took it over, else 0.
int run(const std::vector<std::string>& args) {
  auto defaultFolder = updater::GetMinecraftVersionsDir();
  if (!defaultFolder) {
    Println(defaultFolder.error());
    return 0;
  }

  std::string pathToFolder;
  if (args.size() < 2) {
    pathToFolder = *defaultFolder;
    // The product's own wording, kept as players know it, although the
    // folder used is the default game folder, not the current directory.
    Println("No path to folder provided. Using current directory.",
            pathToFolder);
  } else {
    pathToFolder = args[1];
    Printf("Using %s as path to folder.\n", pathToFolder);
  }
  // An update a killed run left half done is finished or undone first.
  if (!updater::Recover(pathToFolder)) return 0;

  auto latestVersion = updater::CheckForUpdates(
      QUELT_SIGNING_KEY,
      "https://" QUELT_PROGRAM_DIST_HOST "/latest-version.yml");
  if (!latestVersion) {
    Println("Error:", latestVersion.error());
    return 0;
  }

  auto currentVersion = updater::GetCurrentVerison(pathToFolder);
  if (!currentVersion) Println("no old version", currentVersion.error());
  // A signed document older than the installed release, or expired, is a
  // replay by whoever serves it: nothing changes, also when up to date.
  if (auto fresh = updater::CheckReleaseTime(
          *latestVersion, currentVersion ? &*currentVersion : nullptr,
          release::Now());
      !fresh) {
    Println("Error:", fresh.error());
    return 0;
  }

  // A newer updater finishes the run in this one's place.
  if (auto handedOver = updater::UpdateSelf(*latestVersion, args, kSelfUpdate))
    return *handedOver;

  if (currentVersion && currentVersion->Version == latestVersion->Version) {
    Println("You have the latest version.");
    // What broken runs kept for a release is of no more use.
    updater::ClearKept(pathToFolder);
    return 0;
  }
  Printf("A new version (%d) is available!\n", latestVersion->Version);
  runUpdate(pathToFolder, *latestVersion, currentVersion.has_value());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::args::SetUpConsole();
  const std::vector<std::string> args = platform::args::Arguments(argc, argv);
  // --help or --version alone: the answer, and nothing else happens.
  if (auto about =
          updater::About(args, QUELT_SIGNING_KEY, QUELT_UPDATER_VERSION)) {
    std::fputs(about->c_str(), stdout);
    return 0;
  }
  try {
    return run(args);
  } catch (const std::exception& e) {
    // Only resource exhaustion throws; unwinding still removes the archive.
    Println("Error:", e.what());
  }
  return 0;
}
