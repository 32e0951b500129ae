#include <windows.h>

#include "platform/lock.h"
#include "platform/win32.h"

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

// The file was opened to be deleted on close: closing removes it, also when
// the process is killed and the system closes the handle.
void Lock::release() {
  if (handle_ == -1) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

base::Result<Lock> TryLock(const std::string& path) {
  auto wide = win32::SystemPath("open", path);
  if (!wide) return wide.error();
  // No sharing: while this handle is open, every other open fails with a
  // sharing violation.
  HANDLE h = ::CreateFileW(
      wide->c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return win32::SystemError("open", path, ::GetLastError());
  }
  return Lock(reinterpret_cast<std::intptr_t>(h), path);
}

bool IsBusy(const base::Error& error) {
  return error.code() == ERROR_SHARING_VIOLATION ||
         error.code() == ERROR_LOCK_VIOLATION;
}

}  // namespace platform::lock
