#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/lock.h"

namespace platform::lock {
namespace {

base::Error openError(const std::string& path, int code) {
  return base::Error(base::ErrorKind::kIo,
                     "open " + path + ": " + std::strerror(code), code);
}

}  // namespace

void Lock::release() {
  if (handle_ == -1) return;
  // Removed while still held: a process that opened the file meanwhile
  // finds, once it gets the hold, that the path no longer names it.
  ::unlink(path_.c_str());
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

base::Result<std::optional<Lock>> TryLock(const std::string& path) {
  for (;;) {
    int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return openError(path, errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int code = errno;
      ::close(fd);
      if (code == EWOULDBLOCK) return std::optional<Lock>();
      return openError(path, code);
    }
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return std::optional<Lock>(Lock(fd, path));
    }
    // The previous holder removed this file as we took it: take the new one.
    ::close(fd);
  }
}

}  // namespace platform::lock
