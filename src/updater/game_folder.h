// The default game folder.
#pragma once

#include <string>

#include "base/result.h"

namespace updater {

// %APPDATA%\.minecraft\versions\quelt in the platform's clean form (relative
// when APPDATA is unset or empty). Fails, with the lookup's error, when the
// current user's account cannot be looked up.
base::Result<std::string> GetMinecraftVersionsDir();

}  // namespace updater
