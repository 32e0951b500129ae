#include "updater/game_folder.h"

#include <utility>

#include "base/path.h"
#include "platform/account.h"
#include "updater/constants.h"

namespace updater {

base::Result<std::string> GetMinecraftVersionsDir() {
  // Nothing from the account is used, but a run needs it to be resolvable.
  base::Status user = platform::account::LookupCurrentUser();
  if (!user) return user.error();
  std::string appData = platform::account::Getenv("APPDATA");
  return base::path::Join(
      {appData, kGameFolderParts[0], kGameFolderParts[1], kGameFolderParts[2]});
}

GameFolder::GameFolder(std::string given)
    : given_(std::move(given)), path_(given_.empty() ? "." : given_) {}

std::string GameFolder::Below(const char* name) const {
  return base::path::Join({path_, name});
}

std::string GameFolder::Record() const {
  return given_ + "/" + release::kVersionRecordName;
}
std::string GameFolder::NewRecord() const {
  return given_ + "/" + release::kNewRecordName;
}
std::string GameFolder::Journal() const { return Below(kJournalName); }
std::string GameFolder::Staging() const { return Below(kStagingFolderName); }
std::string GameFolder::StagingFile(size_t step) const {
  return base::path::Join({Staging(), std::to_string(step)});
}
std::string GameFolder::Backup() const { return Below(kBackupFolderName); }
std::string GameFolder::StagedAhead() const {
  return Below(kStagedAheadFolderName);
}
std::string GameFolder::Fetched() const {
  return Below(release::kFetchedFolderName);
}
std::string GameFolder::Index() const { return Below(kInstalledIndexName); }
std::string GameFolder::NewIndex() const {
  return Below(kNewInstalledIndexName);
}
std::string GameFolder::Lock() const { return Below(kFolderLockName); }

}  // namespace updater
