// A fresh temporary folder for one test, removed with everything in it when
// the test ends. Also switches the working directory into it on request.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

namespace testsupport {

class TempDir {
 public:
  TempDir() {
    // A random name, drawn again until it is new (mkdtemp is POSIX only).
    std::random_device random;
    for (;;) {
      auto candidate = std::filesystem::temp_directory_path() /
                       ("quelt-test-" + std::to_string(random()));
      if (std::filesystem::create_directory(candidate)) {
        path_ = candidate.string();
        break;
      }
    }
  }
  ~TempDir() {
    if (!oldCwd_.empty()) std::filesystem::current_path(oldCwd_);
    std::error_code ec;
    // Restore write bits first so read-only fixtures do not survive.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator();
         it.increment(ec)) {
      std::filesystem::permissions(it->path(),
                                   std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }
  // Makes this folder the working directory until the TempDir goes.
  void Enter() {
    oldCwd_ = std::filesystem::current_path().string();
    std::filesystem::current_path(path_);
  }

 private:
  std::string path_;
  std::string oldCwd_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace testsupport
