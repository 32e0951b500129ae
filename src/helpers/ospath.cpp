#include "helpers/ospath.h"

#include "base/account.h"
#include "base/path.h"
#include "helpers/constants.h"

namespace helpers {

base::Result<std::string> GetMinecraftVersionsDir() {
  // Nothing from the account is used, but a run needs it to be resolvable.
  base::Status user = base::account::LookupCurrentUser();
  if (!user) return user.error();
  std::string appData = base::account::Getenv("APPDATA");
  return base::path::Join({appData, kGameFolderParts[0], kGameFolderParts[1],
                           kGameFolderParts[2]});
}

}  // namespace helpers
