#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/account.h"

namespace platform::account {

base::Status LookupCurrentUser() {
  uid_t uid = ::getuid();
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0) {
      return base::Error(base::ErrorKind::kOther,
                         "user: lookup userid " + std::to_string(uid) + ": " +
                             std::strerror(rc),
                         rc);
    }
    if (found == nullptr) {
      return base::Error("user: unknown userid " + std::to_string(uid));
    }
    return base::Ok();
  }
}

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace platform::account
