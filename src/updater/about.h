// What the updater says about itself when asked instead of run:
// quelt-updater --help (also -h and /?) and quelt-updater --version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

// The answer to a run whose only argument (entry 1 of args) is exactly
// "--help", "-h", "/?" or "--version": the usage or the version text, the
// program to print it to standard output and end with status 0, touching
// nothing. nullopt for every other argument list: it is a run, and any other
// argument, "./--help" or a second one included, names the game folder.
// signingKeys: the release keys the build trusts, as its build setting
// holds them (base64, comma-separated; "" for none); updaterVersion: the
// program's own (QUELT_UPDATER_VERSION).
std::optional<std::string> About(const std::vector<std::string>& args,
                                 std::string_view signingKeys,
                                 int64_t updaterVersion);

}  // namespace updater
