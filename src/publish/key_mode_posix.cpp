#include <cstdio>

#include "platform/fs.h"
#include "publish/keys.h"

namespace publish {

base::Status CheckOwnerOnly(const std::string& path) {
  auto st = platform::fs::Stat(path);
  if (!st) return st.error();
  if ((st->permissions & 077) == 0) return base::Ok();
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", st->permissions & 07777);
  return base::Error("secret key file " + path +
                     " can be read by others (mode " + mode +
                     "); run: chmod 600 " + path);
}

}  // namespace publish
