// The version document and the version record: MinecraftClient and its
// YAML form in both directions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace release {

// One released client version. The zero record is the default value.
struct MinecraftClient {
  int64_t Version = 0;
  std::string ForgeVersion;
  std::string UrlUpgrade;
  std::vector<std::string> Files;  // removed before unpacking, in order
  // The archive's SHA-256 (hex) and length, when the version document gives
  // them; the download is checked against them. Never in the record.
  std::string Sha256 = {};
  std::optional<int64_t> Size = {};
  // `files_relative_to: game_folder`: Files name paths inside the game
  // folder (one that leaves it is refused), and a listed folder that still
  // holds a player's file is passed over unless an entry needs its place.
  // Never in the record.
  bool FilesInGameFolder = false;
  // When the release was made and when its document stops being good
  // (seconds since 1970, UTC; see time.h). A signed updater keeps Released
  // in the record, so that an older document is refused.
  std::optional<int64_t> Released = {};
  std::optional<int64_t> Expires = {};  // never in the record
  // Where the archive's central directory lies, its length and SHA-256
  // (hex). Never in the record.
  std::optional<int64_t> DirectoryOffset = {}, DirectorySize = {};
  std::string DirectorySha256 = {};
  // The updater the release announces: its updater version (the build
  // setting QUELT_UPDATER_VERSION of its build), https address, SHA-256
  // (hex) and length. Never in the record.
  std::optional<int64_t> UpdaterVersion = {};
  std::string UpdaterUrl = {};
  std::string UpdaterSha256 = {};
  std::optional<int64_t> UpdaterSize = {};

  bool operator==(const MinecraftClient&) const = default;
};

// The record a YAML text describes (version document or version record).
// Errors begin with "yaml: ", also for a released or expires that is no
// RFC 3339 time and a files_relative_to other than game_folder.
base::Result<MinecraftClient> DecodeMinecraftClient(std::string_view text);

// The version record's text: the four keys version, forge_version,
// url_upgrade and files, then released when the record has it.
base::Result<std::string> EncodeMinecraftClient(const MinecraftClient& v);
// The fields the record's text keeps; the others at their zero values.
MinecraftClient RecordFields(const MinecraftClient& v);

// A version document's text (no signature line): the record's four keys,
// then files_relative_to, sha256, size, released, expires, the central
// directory's keys and the announced updater's keys, each when set. Fails when
// Sha256 or Size is missing.
base::Result<std::string> EncodeVersionDocument(const MinecraftClient& v);

}  // namespace release
