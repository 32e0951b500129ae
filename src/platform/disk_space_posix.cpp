#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "platform/disk_space.h"

namespace platform::disk {

base::Result<uint64_t> FreeBytes(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) {
    const int code = errno;
    return base::Error(base::ErrorKind::kIo,
                       "open " + path + ": " + std::strerror(code), code);
  }
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

}  // namespace platform::disk
