#include "updater/recovery.h"

#include "base/log.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "updater/commit.h"
#include "updater/constants.h"
#include "updater/game_folder.h"

namespace updater {

namespace fs = platform::fs;
namespace lock = platform::lock;

base::Status RecoverHeld(const std::string& pathToFolder) {
  return ResumeCommit(GameFolder(pathToFolder));
}

bool Recover(const std::string& pathToFolder) {
  auto locked = lock::TryLock(GameFolder(pathToFolder).Lock());
  if (!locked || !*locked) return true;
  if (auto st = RecoverHeld(pathToFolder); !st) {
    base::log::Println("Error repairing the interrupted update:", st.error());
    return false;
  }
  auto archive = lock::TryLock(kArchiveLockName);
  if (archive && *archive) {
    auto resume = fs::LinkStat(release::kPartialValidatorName);
    if (resume && resume->kind == fs::Kind::kMissing) {
      // A folder at its name is not the updater's: it stays, and the
      // download names it when it cannot make the archive.
      (void)ClearOwnFile(kUpdateArchiveName);
    }
  }
  return true;
}

}  // namespace updater
