#include "publish/updater_program.h"

#include "base/path.h"
#include "crypto/sha256.h"
#include "platform/fs.h"
#include "publish/digest_file.h"
#include "publish/exe_version.h"
#include "publish/removals.h"

namespace publish {
namespace {

// name at the address of the archive's folder.
base::Result<std::string> besideArchive(const std::string& archiveUrl,
                                        const std::string& name) {
  if (!archiveUrl.starts_with("https://")) {
    return base::Error(
        "--updater needs an https --url: updaters take a new program only "
        "over https, from beside the archive");
  }
  const std::string path = archiveUrl.substr(0, archiveUrl.find_first_of("?#"));
  return path.substr(0, path.rfind('/') + 1) + name;
}

}  // namespace

base::Result<std::optional<UpdaterFile>> AnnounceUpdater(
    const std::string& exe, const release::MinecraftClient* previous,
    const std::string& previousDir, release::MinecraftClient& document) {
  const bool announced = previous != nullptr && previous->UpdaterVersion;
  if (exe.empty()) {
    if (!announced) return std::optional<UpdaterFile>();
    // Carried forward: players who skipped the release that brought it
    // still get it.
    auto name = ArchiveName(previous->UpdaterUrl);
    if (!name) return name.error();
    const std::string source = base::path::Join({previousDir, *name});
    if (auto same = CheckFileDigest(
            source, {previous->UpdaterSha256, previous->UpdaterSize},
            "updater");
        !same) {
      return base::Error("previous release " + previousDir +
                         ": its updater: " + same.error().message());
    }
    document.UpdaterVersion = previous->UpdaterVersion;
    document.UpdaterUrl = previous->UpdaterUrl;
    document.UpdaterSha256 = previous->UpdaterSha256;
    document.UpdaterSize = previous->UpdaterSize;
    return std::optional<UpdaterFile>(UpdaterFile{source, *name});
  }

  auto image = platform::fs::ReadFile(exe);
  if (!image) return image.error();
  auto version = UpdaterVersionOf(*image, exe);
  if (!version) return version.error();
  crypto::Sha256 sha;
  sha.Update(*image);
  const std::string digest = sha.HexDigest();
  if (announced && *version < *previous->UpdaterVersion) {
    return base::Error("--updater " + exe + " is updater version " +
                       std::to_string(*version) +
                       ", lower than the previous release's (" +
                       std::to_string(*previous->UpdaterVersion) +
                       "): players never go back to an older updater");
  }
  if (announced && *version == *previous->UpdaterVersion &&
      digest != previous->UpdaterSha256) {
    return base::Error(
        "--updater " + exe + " is updater version " + std::to_string(*version) +
        " as the previous release's, but another program: players on that "
        "version would never get it (build it with a higher "
        "--updater-version)");
  }
  const std::string name = "quelt-updater-" + std::to_string(*version) + ".exe";
  auto url = besideArchive(document.UrlUpgrade, name);
  if (!url) return url.error();
  document.UpdaterVersion = *version;
  document.UpdaterUrl = *url;
  document.UpdaterSha256 = digest;
  document.UpdaterSize = static_cast<int64_t>(image->size());
  return std::optional<UpdaterFile>(UpdaterFile{exe, name});
}

}  // namespace publish
