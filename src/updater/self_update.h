// The updater's own update: a signed version document may announce a newer
// updater program, which then takes the running one's place before the game
// update, so that a new server address, new keys or a fix reach every
// player without a download by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/version_record.h"

namespace updater {

// What a build says of itself (build settings).
struct SelfUpdateSettings {
  int64_t ownVersion = 1;  // QUELT_UPDATER_VERSION
  // Whether this build replaces itself: Windows builds that trust release
  // keys, whose version documents are signed.
  bool enabled = false;
};

// Set in the environment of a program that a self-update started: it never
// updates itself again in that run.
inline constexpr const char* kSelfUpdatedVariable = "QUELT_UPDATER_REPLACED";

// Called with a document whose signature, released and expires passed.
// When enabled and not started by a self-update: removes what an earlier
// replacement left ("<exe>.old", "<exe>.new"), then, when latest announces an
// updater_version above ownVersion, prints "Updating the updater to version
// <n>...", holds "<exe>.lock", downloads "<exe>.new" (its updater_size and
// updater_sha256 checked), puts it in the running program's place, prints
// "Updater updated." and runs it with args: gives back its exit status,
// with which the run ends. nullopt: the run goes on with this program;
// nothing was announced, or a failure was printed once as
//   Error updating the updater: <error>
// and the program's file is as it was.
std::optional<int> UpdateSelf(const MinecraftClient& latest,
                              const std::vector<std::string>& args,
                              const SelfUpdateSettings& settings);

// For tests: called at each point of the replacement, by name:
// "downloaded" (the new file complete beside the program), "aside" (the
// program's file renamed away, Windows only) and "replaced".
void SetSelfUpdateHook(void (*hook)(std::string_view point));

}  // namespace updater
