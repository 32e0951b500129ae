#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/path.h"
#include "platform/fs.h"
#include "platform/self_exe.h"

namespace platform::self_exe {

base::Result<std::string> Path() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) {
    return base::Error(std::string("open /proc/self/exe: ") +
                       (n < 0 ? std::strerror(errno) : "name too long"));
  }
  path.resize(static_cast<size_t>(n));
  return path;
}

base::Status MoveAside(const std::string&, const std::string&) {
  return base::Ok();
}

base::Status PutInPlace(const std::string& fresh, const std::string& exe) {
  if (auto moved = fs::Rename(fresh, exe); !moved) return moved;
  // The rename reaches the disk with the folder that holds it.
  const std::string folder = std::string(base::path::Dir(exe));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
  return base::Ok();
}

base::Result<int> RunInstead(const std::string& exe,
                             const std::vector<std::string>& args,
                             std::string_view marker) {
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(exe.c_str()));
  argv.push_back(nullptr);
  ::setenv(std::string(marker).c_str(), "1", 1);
  ::execv(exe.c_str(), argv.data());
  const int code = errno;
  ::unsetenv(std::string(marker).c_str());
  return base::Error("start " + exe + ": " + std::strerror(code));
}

}  // namespace platform::self_exe
