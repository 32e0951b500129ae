#include "updater/game_folder.h"

#include "base/path.h"
#include "platform/account.h"
#include "updater/constants.h"

namespace updater {

base::Result<std::string> GetMinecraftVersionsDir() {
  // Nothing from the account is used, but a run needs it to be resolvable.
  base::Status user = platform::account::LookupCurrentUser();
  if (!user) return user.error();
  std::string appData = platform::account::Getenv("APPDATA");
  return base::path::Join(
      {appData, kGameFolderParts[0], kGameFolderParts[1], kGameFolderParts[2]});
}

}  // namespace updater
