// MinecraftClient, its YAML form in both directions, and the version record
// file (".version.yml") in the game folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace updater {

// One released client version. The zero record is the default value.
struct MinecraftClient {
  int64_t Version = 0;
  std::string ForgeVersion;
  std::string UrlUpgrade;
  std::vector<std::string> Files;  // removed before unpacking, in order
  // The archive's SHA-256 (hex) and length, when the version document gives
  // them; the download is checked against them. Never written to the
  // version record.
  std::string Sha256 = {};
  std::optional<int64_t> Size = {};
  // The document says `files_relative_to: game_folder`: Files name paths
  // inside the game folder (one that leaves it is refused), and a listed
  // folder that still holds a player's file is passed over unless an entry
  // needs its place. Never written to the version record.
  bool FilesInGameFolder = false;

  bool operator==(const MinecraftClient&) const = default;
};

// The record a YAML text describes (version document or version record).
// Errors begin with "yaml: ".
base::Result<MinecraftClient> DecodeMinecraftClient(std::string_view text);
// The text of the version record for a record: the four keys version,
// forge_version, url_upgrade and files, nothing else.
base::Result<std::string> EncodeMinecraftClient(const MinecraftClient& v);

// Reads <basePath>/.version.yml (plain text appended, folder not cleaned).
// Fails with the open or read error or the decoding error.
base::Result<MinecraftClient> GetCurrentVerison(const std::string& basePath);
// Writes v as <basePath>/.version.yml: in full under the name
// ".version.yml.new", then renamed over the record, so that the record is
// always whole. The folder is not created. Fails with the open or write
// error (then the old record is as it was and no new file stays).
base::Status SetCurrentVersion(const std::string& basePath,
                               const MinecraftClient& v);

}  // namespace updater
