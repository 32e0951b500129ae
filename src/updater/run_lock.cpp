#include "updater/run_lock.h"

#include "base/path.h"
#include "platform/fs.h"
#include "updater/constants.h"
#include "updater/game_folder.h"
#include "updater/recovery.h"

namespace updater {
namespace {

namespace fs = platform::fs;
namespace lock = platform::lock;

constexpr const char* kBusyText = "; this run changes nothing";

}  // namespace

RunLock::~RunLock() {
  if (madeFolders_.empty()) return;
  folder_ = lock::Lock();  // lets go, removing the lock file
  // Innermost first; only an empty folder goes.
  for (auto it = madeFolders_.rbegin(); it != madeFolders_.rend(); ++it) {
    if (!fs::Remove(*it)) break;
  }
}

base::Result<RunLock> LockRun(const std::string& pathToFolder) {
  RunLock held;
  auto archive = lock::TryLock(kArchiveLockName);
  if (!archive) return archive.error();
  if (!*archive) {
    return base::Error(
        std::string("another run is downloading into this working directory") +
        kBusyText);
  }
  held.archive_ = std::move(**archive);

  const GameFolder game(pathToFolder);
  const std::string& folder = game.path();
  auto info = fs::Stat(folder);
  if (!info) return info.error();
  if (info->kind == fs::Kind::kMissing) {
    base::Status made = fs::MkdirAll(folder, 0777, &held.madeFolders_);
    if (!made) return made.error();
  }
  auto locked = lock::TryLock(game.Lock());
  if (!locked) return locked.error();
  if (!*locked) {
    return base::Error("another run is updating " + pathToFolder + kBusyText);
  }
  held.folder_ = std::move(**locked);

  // What a killed run left: it had the lock, so nothing else uses it.
  if (auto st = RecoverHeld(pathToFolder); !st) return st.error();
  return held;
}

}  // namespace updater
