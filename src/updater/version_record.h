// The version record file (".version.yml") in the game folder; the record's
// text is the release format's (release/document.h).
#pragma once

#include <string>

#include "base/result.h"
#include "release/document.h"

namespace updater {

using release::DecodeMinecraftClient;
using release::EncodeMinecraftClient;
using release::MinecraftClient;

// Reads <basePath>/.version.yml (plain text appended, folder not cleaned).
// Fails with the open or read error or the decoding error.
base::Result<MinecraftClient> GetCurrentVerison(const std::string& basePath);
// Writes v's record fields (EncodeMinecraftClient) as <basePath>/.version.yml:
// in full under the name ".version.yml.new", flushed, renamed over the record
// and the folder flushed (platform::fs::WriteFileAtomically), so that a kill
// or a power cut leaves the old record or the new one, whole. The folder is
// not created. Fails with the open or write
// error (then the old record is as it was and no new file stays).
base::Status SetCurrentVersion(const std::string& basePath,
                               const MinecraftClient& v);

}  // namespace updater
