// The parts of the lock that need no system call of their own.
#include "platform/lock.h"

#include <utility>

namespace platform::lock {

Lock::Lock(Lock&& other) noexcept
    : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

Lock::~Lock() { release(); }

}  // namespace platform::lock
