#include "updater/run_lock.h"

#include "base/path.h"
#include "platform/fs.h"
#include "updater/constants.h"

namespace updater {
namespace {

namespace fs = platform::fs;
namespace lock = platform::lock;

constexpr const char* kBusyText = "; this run changes nothing";

}  // namespace

RunLock::~RunLock() {
  if (madeFolder_.empty()) return;
  folder_ = lock::Lock();         // lets go, removing the lock file
  (void)fs::Remove(madeFolder_);  // only an empty folder goes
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

  const std::string folder = pathToFolder.empty() ? "." : pathToFolder;
  auto info = fs::Stat(folder);
  if (!info) return info.error();
  if (info->kind == fs::Kind::kMissing) {
    if (auto st = fs::MkdirAll(folder, 0777); !st) return st.error();
    held.madeFolder_ = folder;
  }
  auto locked = lock::TryLock(base::path::Join({folder, kFolderLockName}));
  if (!locked) return locked.error();
  if (!*locked) {
    return base::Error("another run is updating " + pathToFolder + kBusyText);
  }
  held.folder_ = std::move(**locked);

  // What a killed run left: it had the lock, so nothing else uses these.
  (void)fs::RemoveFolderAndFiles(
      base::path::Join({folder, kStagingFolderName}));
  (void)fs::Remove(pathToFolder + kVersionRecordSuffix + kNewRecordSuffix);
  return held;
}

}  // namespace updater
