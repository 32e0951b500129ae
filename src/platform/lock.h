// An exclusive lock between processes, held on a file of its own.
//
// TryLock creates the lock file (or takes over one that a killed process
// left) and holds it until the Lock goes, which removes the file. The system
// drops the hold of a process that ends in any way, so a kill never leaves
// the lock taken, only (on POSIX) its file, which the next holder reuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace platform::lock {

class Lock {
 public:
  Lock() = default;
  Lock(Lock&& other) noexcept;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  // Removes the lock file, then lets go.
  ~Lock();

 private:
  friend base::Result<std::optional<Lock>> TryLock(const std::string& path);
  using Handle = std::intptr_t;  // a descriptor or a HANDLE; -1 for none
  Lock(Handle handle, std::string path)
      : handle_(handle), path_(std::move(path)) {}
  void release();

  Handle handle_ = -1;
  std::string path_;
};

// Takes the lock at path without waiting: no Lock when another process
// holds it. Fails with "open path: ..." when the file cannot be made.
base::Result<std::optional<Lock>> TryLock(const std::string& path);

}  // namespace platform::lock
