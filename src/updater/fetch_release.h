// The new release's bytes, the cheapest way the server and the game folder
// allow: only the entries the folder lacks when the document pins the
// archive's directory and the server answers ranges (see FetchChanges),
// else the whole archive, its entries staged while it arrives (EarlyStage).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "updater/fetch_changes.h"
#include "updater/version_check.h"

namespace updater {

class EarlyStage;

// What a run fetched of a release, held until it is installed. Destroyed,
// it removes the downloaded archive (DeleteUpdateFile), on every way out.
class FetchedRelease {
 public:
  FetchedRelease(FetchedRelease&&) noexcept;
  FetchedRelease& operator=(FetchedRelease&&) = delete;
  ~FetchedRelease();

 private:
  friend base::Result<FetchedRelease> FetchRelease(
      const std::string& pathToFolder, const MinecraftClient& latestVersion,
      bool recorded);
  friend void Upgrade(const FetchedRelease& fetched,
                      const std::string& pathToFolder,
                      const MinecraftClient& latestVersion);
  FetchedRelease();

  std::unique_ptr<EarlyStage> early_;      // entries staged as it arrived
  std::optional<FetchedChanges> changes_;  // an incremental update's
  std::string archive_;                    // the whole download's file
};

// Fetches latestVersion's release for the game folder (recorded: it has a
// version record) with the run's lock held. Fails with the download's
// error, nothing installed.
base::Result<FetchedRelease> FetchRelease(const std::string& pathToFolder,
                                          const MinecraftClient& latestVersion,
                                          bool recorded);

// Installs and records what was fetched as one transaction (see Upgrade and
// UpgradeFetched in install.h; their lines tell the player how it went);
// an incremental update that lands drops a partial whole download of the
// release, now of no use.
void Upgrade(const FetchedRelease& fetched, const std::string& pathToFolder,
             const MinecraftClient& latestVersion);

}  // namespace updater
