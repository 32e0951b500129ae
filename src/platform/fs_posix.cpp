#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.h"

namespace platform::fs {
namespace {

base::Error posixError(std::string_view op, const std::string& path, int code) {
  std::string text(op);
  text.append(" ").append(path).append(": ");
  text.append(code == EISDIR ? "is a directory" : std::strerror(code));
  return base::Error(std::move(text), code);
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void File::Close() {
  if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
  handle_ = kInvalid;
}

base::Result<size_t> File::Read(void* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return posixError("read", path_, errno);
  }
}

base::Result<size_t> File::ReadAt(void* buffer, size_t size, uint64_t offset) {
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(static_cast<int>(handle_), p + done, size - done,
                        static_cast<off_t>(offset + done));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return posixError("read", path_, errno);
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

base::Result<uint64_t> File::Size() {
  struct stat st;
  if (::fstat(static_cast<int>(handle_), &st) != 0) {
    return posixError("read", path_, errno);
  }
  return static_cast<uint64_t>(st.st_size);
}

base::Status File::WriteAll(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(static_cast<int>(handle_), p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return posixError("write", path_, errno);
    }
    if (n == 0) return base::Error("short write");
    p += n;
    size -= static_cast<size_t>(n);
  }
  return base::Ok();
}

base::Result<File> OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return posixError("open", path, errno);
  return File(fd, path);
}

base::Result<File> CreateTruncate(const std::string& path,
                                  unsigned permissions) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
                  static_cast<mode_t>(permissions));
  if (fd < 0) return posixError("open", path, errno);
  return File(fd, path);
}

base::Result<File> CreateNew(const std::string& path, unsigned permissions) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                  static_cast<mode_t>(permissions));
  if (fd < 0) return posixError("open", path, errno);
  return File(fd, path);
}

base::Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return base::Ok();
  int unlinkError = errno;
  if (::rmdir(path.c_str()) == 0) return base::Ok();
  int rmdirError = errno;
  // Systems differ on what unlink says for a folder, but rmdir of a file is
  // always ENOTDIR: so that error of rmdir means the unlink error is real.
  return posixError("remove", path,
                    rmdirError == ENOTDIR ? unlinkError : rmdirError);
}

base::Status MkdirAll(const std::string& path, unsigned permissions) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return posixError("mkdir", path, ENOTDIR);
  }
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    base::Status parent = MkdirAll(path.substr(0, start - 1), permissions);
    if (!parent) return parent;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(permissions)) != 0) {
    int code = errno;
    if (isDir(path)) return base::Ok();
    return posixError("mkdir", path, code);
  }
  return base::Ok();
}

bool IsNotFound(const base::Error& error) {
  // ENOTDIR too: a path running through a file cannot exist, as Windows
  // reports with "path not found".
  return error.code() == ENOENT || error.code() == ENOTDIR;
}

}  // namespace platform::fs
