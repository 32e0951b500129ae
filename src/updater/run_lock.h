// One run at a time per game folder and per working directory.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/lock.h"

namespace updater {

// Held by a run from before its download to its end: a lock beside the
// archive in the working directory and one in the game folder. Both lock
// files go with it; the game folder, when this run made it and nothing was
// put in it, goes too.
class RunLock {
 public:
  RunLock(RunLock&&) noexcept = default;
  RunLock& operator=(RunLock&&) noexcept = default;
  ~RunLock();

 private:
  friend base::Result<RunLock> LockRun(const std::string& pathToFolder);
  RunLock() = default;

  platform::lock::Lock archive_, folder_;
  std::string madeFolder_;  // the game folder, when this run made it
};

// Takes both locks, making the game folder when it is missing, and clears
// what a killed run left there (the staging folder, a new version record
// not yet renamed). Fails, changing nothing, with "another run is updating
// <pathToFolder>" or "another run is downloading into this working
// directory" when a lock is held, or with the error that made it fail.
base::Result<RunLock> LockRun(const std::string& pathToFolder);

}  // namespace updater
