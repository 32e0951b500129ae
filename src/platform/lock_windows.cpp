#include <windows.h>

#include "platform/lock.h"
#include "platform/win32.h"

namespace platform::lock {

// The file was opened to be deleted on close: closing removes it, also when
// the process is killed and the system closes the handle.
void Lock::release() {
  if (handle_ == -1) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

base::Result<std::optional<Lock>> TryLock(const std::string& path) {
  auto wide = win32::SystemPath("open", path);
  if (!wide) return wide.error();
  // No sharing: while this handle is open, every other open fails with a
  // sharing violation.
  HANDLE h = ::CreateFileW(
      wide->c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    // A file still open for deletion by its last holder refuses access.
    const bool pending =
        code == ERROR_ACCESS_DENIED &&
        ::GetFileAttributesW(wide->c_str()) != INVALID_FILE_ATTRIBUTES;
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
        pending) {
      return std::optional<Lock>();
    }
    return win32::SystemError("open", path, code);
  }
  return std::optional<Lock>(Lock(reinterpret_cast<std::intptr_t>(h), path));
}

}  // namespace platform::lock
