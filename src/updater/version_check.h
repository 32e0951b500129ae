// The version check.
#pragma once

#include <string_view>

#include "base/result.h"
#include "updater/version_record.h"

namespace updater {

// Fetches the version document from the distribution server and decodes it.
// Fails with the request's error ("Get \"<url>\": <cause>", also for an
// answer outside 200-299: "unexpected status 503 Service Unavailable"), the
// body's read error or the decoding error.
// With signingKeys (the build setting's text, see ParseSigningKeys) the
// document's signature "<url>.sig" is fetched too (the same way) and must
// verify with one of them, and the document must give the archive's sha256
// and size; else the error says which of these failed (signature.h).
base::Result<MinecraftClient> CheckForUpdates(
    std::string_view signingKeys = "");

}  // namespace updater
