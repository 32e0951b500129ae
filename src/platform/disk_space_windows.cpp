#include <windows.h>

#include "platform/disk_space.h"
#include "platform/win32.h"

namespace platform::disk {

base::Result<uint64_t> FreeBytes(const std::string& path) {
  auto wide = win32::SystemPath("open", path);
  if (!wide) return wide.error();
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(wide->c_str(), &available, nullptr, nullptr))
    return win32::SystemError("open", path, ::GetLastError());
  return static_cast<uint64_t>(available.QuadPart);
}

}  // namespace platform::disk
