// The version check.
#pragma once

#include "base/result.h"
#include "updater/version_record.h"

namespace updater {

// Fetches the version document from the distribution server and decodes it.
// Fails with the request's error ("Get \"<url>\": <cause>", also for an
// answer outside 200-299: "unexpected status 503 Service Unavailable"), the
// body's read error or the decoding error.
base::Result<MinecraftClient> CheckForUpdates();

}  // namespace updater
