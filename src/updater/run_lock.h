// One run at a time per game folder and per working directory.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "platform/lock.h"

namespace updater {

// Held by a run from before its download to its end: a lock beside the
// archive in the working directory and one in the game folder. Both lock
// files go with it; the folders this run made for the game folder (its
// parents included), when nothing was put in them, go too.
class RunLock {
 public:
  RunLock(RunLock&&) noexcept = default;
  RunLock& operator=(RunLock&&) noexcept = default;
  ~RunLock();

 private:
  friend base::Result<RunLock> LockRun(const std::string& pathToFolder);
  RunLock() = default;

  platform::lock::Lock archive_, folder_;
  std::vector<std::string> madeFolders_;  // outermost first
};

// Takes both locks, making the game folder when it is missing, and repairs
// what a killed run left there (see RecoverHeld): the run's first repair
// (Recover) let the lock go before the version check, so that a newer
// updater could take the run over, and another run may have been killed
// holding it since; whoever takes the lock repairs first. Fails, changing
// nothing, with "another run is updating <pathToFolder>" or "another run is
// downloading into this working directory" when a lock is held, or with the
// error that made it (or the repair) fail.
base::Result<RunLock> LockRun(const std::string& pathToFolder);

}  // namespace updater
