// The version check.
#pragma once

#include "base/result.h"
#include "updater/version_record.h"

namespace updater {

// Fetches the version document from the distribution server and decodes it.
// Fails with the request's error ("Get \"<url>\": <cause>"), the body's read
// error or the decoding error. The status code is not looked at.
base::Result<MinecraftClient> CheckForUpdates();

}  // namespace updater
