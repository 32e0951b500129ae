#include "updater/fetch_release.h"

#include <optional>
#include <utility>

#include "updater/download.h"
#include "updater/early_stage.h"
#include "updater/install.h"
#include "updater/kept_fetch.h"

namespace updater {

FetchedRelease::FetchedRelease() = default;
FetchedRelease::FetchedRelease(FetchedRelease&&) noexcept = default;

FetchedRelease::~FetchedRelease() {
  if (!archive_.empty()) DeleteUpdateFile(archive_);
}

base::Result<FetchedRelease> FetchRelease(const std::string& pathToFolder,
                                          const MinecraftClient& latestVersion,
                                          bool recorded) {
  FetchedRelease fetched;
  // Entries are staged as the archive arrives (none when that cannot start).
  fetched.early_ = EarlyStage::Start(pathToFolder, latestVersion.Size);
  const ExpectedArchive expected{latestVersion.Sha256, latestVersion.Size};
  // The directory's request answered with the whole archive (a server
  // without ranges) becomes the whole download.
  std::optional<AdoptedDownload> whole;
  if (CanFetchChanges(latestVersion, recorded)) {
    whole.emplace(latestVersion.UrlUpgrade, expected, fetched.early_.get());
    auto changes = FetchChanges(pathToFolder, latestVersion, &*whole);
    if (!changes) return changes.error();
    if (*changes) {
      fetched.changes_ = std::move(**changes);
      return fetched;
    }
  } else {
    // Entries kept for another release are of no use to this one.
    DropFetchedEntries(pathToFolder);
  }
  auto archive = whole && whole->taken()
                     ? whole->Finish()
                     : DownloadUpdate(latestVersion.UrlUpgrade, expected,
                                      fetched.early_.get());
  if (!archive) return archive.error();
  fetched.archive_ = std::move(*archive);
  return fetched;
}

void Upgrade(const FetchedRelease& fetched, const std::string& pathToFolder,
             const MinecraftClient& latestVersion) {
  if (!fetched.changes_) {
    Upgrade(fetched.archive_, pathToFolder, latestVersion,
            fetched.early_.get());
  } else if (UpgradeFetched(*fetched.changes_, pathToFolder, latestVersion)) {
    DropPartialDownload();
  }
}

}  // namespace updater
