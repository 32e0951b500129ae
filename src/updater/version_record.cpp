#include "updater/version_record.h"

#include "platform/fs.h"
#include "updater/game_folder.h"

namespace updater {
namespace {

std::string recordPath(const std::string& basePath) {
  return GameFolder(basePath).Record();
}

}  // namespace

base::Result<MinecraftClient> GetCurrentVerison(const std::string& basePath) {
  // Never a FIFO or a link planted at its name.
  auto text = platform::fs::ReadRegularFile(recordPath(basePath));
  if (!text) return text.error();
  return DecodeMinecraftClient(*text);
}

base::Status SetCurrentVersion(const std::string& basePath,
                               const MinecraftClient& v) {
  const std::string path = recordPath(basePath);
  auto text = EncodeMinecraftClient(v);
  if (!text) return text.error();
  auto old = platform::fs::Stat(path);
  // A record that could not be written is not replaced either.
  if (old && old->kind == platform::fs::Kind::kFile && !old->writable)
    return platform::fs::Refused("open", path);
  // Written in full under a new name, flushed and renamed over the record:
  // a kill or a power cut leaves the old record or the new one.
  return platform::fs::WriteFileAtomically(
      path, 0666, [&](platform::fs::File& file) {
        base::Status written = file.WriteAll(*text);
        // The record keeps its permission bits, as it would when
        // overwritten.
        if (written && old && old->kind == platform::fs::Kind::kFile)
          written = file.SetPermissions(old->permissions);
        return written;
      });
}

}  // namespace updater
