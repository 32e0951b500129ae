// A small tmpfs for a test that needs a disk that fills: mounted on an
// empty folder (Linux, as root), unmounted when it goes. Elsewhere, or
// without the rights, there is none and the test skips.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace testsupport {

class Tmpfs {
 public:
  // options as mount -o takes them, e.g. "size=1m".
  static std::unique_ptr<Tmpfs> Mount(const std::string& folder,
                                      const std::string& options) {
#ifdef _WIN32
    (void)folder;
    (void)options;
    return nullptr;
#else
    if (::geteuid() != 0) return nullptr;
    const std::string command =
        "mount -t tmpfs -o " + options + " tmpfs " + folder + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) return nullptr;
    return std::unique_ptr<Tmpfs>(new Tmpfs(folder));
#endif
  }
  ~Tmpfs() { (void)std::system(("umount " + folder_).c_str()); }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

 private:
  explicit Tmpfs(std::string folder) : folder_(std::move(folder)) {}
  std::string folder_;
};

}  // namespace testsupport
