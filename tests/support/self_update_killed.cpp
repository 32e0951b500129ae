// self_update_killed <game folder>
//
// Stands in for an updater at version 1 that meets the announcement in the
// environment variable QUELT_TEST_UPDATER ("<version> <url> <sha256>
// <size>") and replaces itself (its own file) with that program, handing
// it the run with the same arguments. With QUELT_TEST_KILL_AT naming a point
// of the replacement ("downloaded", "aside", "replaced") it ends there at
// once, as a kill would (no destructor, no clean-up), with status 42.
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/args.h"
#include "updater/self_update.h"

namespace {

std::string point;

void hook(std::string_view reached) {
  if (reached == point) std::_Exit(42);
}

}  // namespace

int main(int argc, char** argv) {
  const char* kill = std::getenv("QUELT_TEST_KILL_AT");
  const char* announced = std::getenv("QUELT_TEST_UPDATER");
  if (announced == nullptr) return 2;
  point = kill != nullptr ? kill : "";
  updater::MinecraftClient latest;
  int64_t version = 0, size = 0;
  std::istringstream in(announced);
  in >> version >> latest.UpdaterUrl >> latest.UpdaterSha256 >> size;
  latest.UpdaterVersion = version;
  latest.UpdaterSize = size;
  updater::SetSelfUpdateHook(hook);
  auto status = updater::UpdateSelf(
      latest, platform::args::Arguments(argc, argv), {1, true});
  return status ? *status : 3;
}
