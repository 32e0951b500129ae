#include "updater/about.h"

#include "release/signature.h"
#include "updater/constants.h"
#include "updater/game_folder.h"

#ifndef QUELT_VERSION
#define QUELT_VERSION "unknown"
#endif

namespace updater {
namespace {

std::string helpText() {
  // The default folder as this run would use it; the account lookup only
  // reads, so asking for help still touches nothing.
  auto folder = GetMinecraftVersionsDir();
  return std::string(
             "usage: quelt-updater [GAME_FOLDER]\n"
             "\n"
             "Brings the quelt game client in GAME_FOLDER up to the latest\n"
             "release published at ") +
         kVersionDocumentUrl +
         ",\n"
         "in one pass, and ends with exit status 0; every message is a line\n"
         "on standard error.\n"
         "\n"
         "Without GAME_FOLDER the game folder is the default one,\n"
         "%APPDATA%\\.minecraft\\versions\\quelt, here:\n"
         "  " +
         (folder ? *folder : "(none: " + folder.error().message() + ")") +
         "\n"
         "\n"
         "There are no options: any other argument names the game folder\n"
         "(./--help is a folder named --help). Only these words, given alone,\n"
         "are answered instead of updating:\n"
         "  --help, -h, /?   this text\n"
         "  --version        the version, the server and the keys it trusts\n";
}

std::string versionText(std::string_view signingKeys, int64_t updaterVersion) {
  std::string text = "quelt-updater " QUELT_VERSION " (updater version " +
                     std::to_string(updaterVersion) + ")\n" +
                     "Version document: " + kVersionDocumentUrl + "\n";
  // The build checked the keys' form; a key that still fails shows as such.
  auto keys = release::ParseSigningKeys(signingKeys);
  if (!keys) return text + "Release keys: " + keys.error().message() + "\n";
  if (keys->empty()) {
    return text + "Release keys: none (takes unsigned version documents)\n";
  }
  text += "Release keys (a version document must be signed by one):\n";
  for (const std::string& key : *keys)
    text += "  " + release::KeyFingerprint(key) + "\n";
  return text;
}

}  // namespace

std::optional<std::string> About(const std::vector<std::string>& args,
                                 std::string_view signingKeys,
                                 int64_t updaterVersion) {
  if (args.size() != 2) return std::nullopt;
  const std::string& word = args[1];
  if (word == "--help" || word == "-h" || word == "/?") return helpText();
  if (word == "--version") return versionText(signingKeys, updaterVersion);
  return std::nullopt;
}

}  // namespace updater
