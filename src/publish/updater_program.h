// The updater program a release announces (updater_version, updater_url,
// updater_sha256, updater_size), put into the release folder beside the
// archive so that both are uploaded together.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "release/document.h"

namespace publish {

// The program's file to copy into the release folder, under name.
struct UpdaterFile {
  std::string source, name;
};

// Announces exe ("": none given) in document, whose UrlUpgrade is set: its
// updater version read from its version information, named
// "quelt-updater-<n>.exe" beside the archive's address (which must be
// https). Without exe the previous release's announcement is carried
// forward, with its file from previousDir. Gives the file to copy, or
// nullopt when nothing is announced. Refuses, changing nothing, an exe
// without an updater version (exe_version.h), one lower than the previous
// release's, one of the same version that is another program, and a
// carried program that is missing or changed in previousDir.
base::Result<std::optional<UpdaterFile>> AnnounceUpdater(
    const std::string& exe, const release::MinecraftClient* previous,
    const std::string& previousDir, release::MinecraftClient& document);

}  // namespace publish
