#include "publish/document.h"

#include "yaml/yaml.h"

namespace publish {

base::Result<std::string> DocumentText(
    const updater::MinecraftClient& release) {
  if (release.Sha256.empty() || !release.Size) {
    return base::Error(
        "a release document needs the archive's sha256 and size");
  }
  auto text = updater::EncodeMinecraftClient(release);
  if (!text) return text.error();
  *text += "sha256: ";
  yaml::AppendScalar(*text,
                     release.Sha256);  // all digits would read as a number
  *text += "\nsize: " + std::to_string(*release.Size) + "\n";
  return text;
}

}  // namespace publish
