#include "release/document.h"

#include <array>

#include "base/text.h"
#include "release/time.h"
#include "yaml/yaml.h"

namespace release {
namespace {

// The document's keys, in field order.
constexpr std::array<std::string_view, 16> kKeys = {"version",
                                                    "forge_version",
                                                    "url_upgrade",
                                                    "files",
                                                    "sha256",
                                                    "size",
                                                    "files_relative_to",
                                                    "released",
                                                    "expires",
                                                    "directory_offset",
                                                    "directory_size",
                                                    "directory_sha256",
                                                    "updater_version",
                                                    "updater_url",
                                                    "updater_sha256",
                                                    "updater_size"};

constexpr std::string_view kGameFolder = "game_folder";

base::Error badValue(const yaml::Node& node, std::string_view key,
                     std::string_view text, std::string_view expected) {
  return base::Error("yaml: line " + std::to_string(node.line) + ": " +
                     std::string(key) + " " + base::text::Quote(text) +
                     " is not " + std::string(expected));
}

void appendKey(std::string& out, std::string_view key, std::string_view text) {
  out += key;
  out += ": ";
  yaml::AppendScalar(out, text);
  out += '\n';
}

void appendInt(std::string& out, std::string_view key,
               const std::optional<int64_t>& value) {
  if (!value) return;
  out += std::string(key) + ": " + std::to_string(*value) + "\n";
}

void appendTime(std::string& out, std::string_view key,
                const std::optional<int64_t>& value) {
  if (value) out += std::string(key) + ": " + FormatTime(*value) + "\n";
}

}  // namespace

base::Result<MinecraftClient> DecodeMinecraftClient(std::string_view text) {
  auto doc = yaml::Parse(text);
  if (!doc) return doc.error();
  MinecraftClient client;
  if (doc->root() == nullptr) return client;

  yaml::Decoder decoder(*doc);
  auto time = [&](const yaml::Node& value, size_t field,
                  std::optional<int64_t>& out) -> base::Status {
    std::string written;
    if (auto st = decoder.String(value, written); !st) return st;
    if (written.empty()) return base::Ok();  // null, or a type error noted
    out = ParseTime(written);
    if (!out) return badValue(value, kKeys[field], written, "an RFC 3339 time");
    return base::Ok();
  };
  auto set = [&](size_t field, const yaml::Node& value) -> base::Status {
    switch (field) {
      case 0:
        return decoder.Int(value, client.Version);
      case 1:
        return decoder.String(value, client.ForgeVersion);
      case 2:
        return decoder.String(value, client.UrlUpgrade);
      case 3:
        return decoder.StringList(value, client.Files);
      case 4:
        return decoder.String(value, client.Sha256);
      case 5:
        return decoder.Int(value, client.Size);
      case 6: {
        std::string relativeTo;
        if (auto st = decoder.String(value, relativeTo); !st) return st;
        // Anything else would resolve the paths against another folder than
        // the author meant: refused, never guessed.
        if (relativeTo.empty()) return base::Ok();
        if (relativeTo != kGameFolder)
          return badValue(value, kKeys[field], relativeTo, "game_folder");
        client.FilesInGameFolder = true;
        return base::Ok();
      }
      case 7:
        return time(value, field, client.Released);
      case 8:
        return time(value, field, client.Expires);
      case 9:
        return decoder.Int(value, client.DirectoryOffset);
      case 10:
        return decoder.Int(value, client.DirectorySize);
      case 11:
        return decoder.String(value, client.DirectorySha256);
      case 12:
        return decoder.Int(value, client.UpdaterVersion);
      case 13:
        return decoder.String(value, client.UpdaterUrl);
      case 14:
        return decoder.String(value, client.UpdaterSha256);
      default:
        return decoder.Int(value, client.UpdaterSize);
    }
  };
  if (auto st =
          decoder.Record(*doc->root(), "helpers.MinecraftClient", kKeys, set);
      !st) {
    return st.error();
  }
  if (auto st = decoder.Finish(); !st) return st.error();
  return client;
}

base::Result<std::string> EncodeMinecraftClient(const MinecraftClient& v) {
  std::string out = "version: " + std::to_string(v.Version) + "\n";
  appendKey(out, "forge_version", v.ForgeVersion);
  appendKey(out, "url_upgrade", v.UrlUpgrade);
  if (v.Files.empty()) {
    out += "files: []\n";
  } else {
    out += "files:\n";
    for (const std::string& file : v.Files) {
      out += "    - ";
      yaml::AppendScalar(out, file);
      out += '\n';
    }
  }
  appendTime(out, "released", v.Released);
  return out;
}

MinecraftClient RecordFields(const MinecraftClient& v) {
  MinecraftClient record;
  record.Version = v.Version;
  record.ForgeVersion = v.ForgeVersion;
  record.UrlUpgrade = v.UrlUpgrade;
  record.Files = v.Files;
  record.Released = v.Released;
  return record;
}

base::Result<std::string> EncodeVersionDocument(const MinecraftClient& v) {
  if (v.Sha256.empty() || !v.Size) {
    return base::Error(
        "a release document needs the archive's sha256 and size");
  }
  MinecraftClient four = RecordFields(v);
  four.Released.reset();
  auto out = EncodeMinecraftClient(four);
  if (!out) return out.error();
  if (v.FilesInGameFolder)
    *out += "files_relative_to: " + std::string(kGameFolder) + "\n";
  appendKey(*out, "sha256", v.Sha256);  // all digits would read as a number
  appendInt(*out, "size", v.Size);
  appendTime(*out, "released", v.Released);
  appendTime(*out, "expires", v.Expires);
  appendInt(*out, "directory_offset", v.DirectoryOffset);
  appendInt(*out, "directory_size", v.DirectorySize);
  if (!v.DirectorySha256.empty())
    appendKey(*out, "directory_sha256", v.DirectorySha256);
  appendInt(*out, "updater_version", v.UpdaterVersion);
  if (!v.UpdaterUrl.empty()) appendKey(*out, "updater_url", v.UpdaterUrl);
  if (!v.UpdaterSha256.empty())
    appendKey(*out, "updater_sha256", v.UpdaterSha256);
  appendInt(*out, "updater_size", v.UpdaterSize);
  return out;
}

}  // namespace release
