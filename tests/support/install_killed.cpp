// install_killed <point> <n> <archive> <game folder> [listed path...]
//
// Installs the archive as version 2 (the listed paths as given) and ends
// the process at once, as a kill would (no destructor, no clean-up), when
// the installation reaches the named point for the n-th time: "journal",
// "step", "record", "done", "clear", "undo". Exits with 42 then, with 0 when
// the point was never reached.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "updater/commit.h"
#include "updater/install.h"

namespace {

std::string point;
size_t hits = 0, at = 0;

void hook(std::string_view reached, size_t) {
  if (reached == point && hits++ == at) std::_Exit(42);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  point = argv[1];
  at = std::stoul(argv[2]);
  updater::MinecraftClient latest;
  latest.Version = 2;
  latest.ForgeVersion = "47.2.0";
  latest.UrlUpgrade = "https://quelt.test/pack.zip";
  for (int i = 5; i < argc; ++i) latest.Files.push_back(argv[i]);
  updater::SetStepHook(hook);
  (void)updater::Upgrade(argv[3], argv[4], latest);
  return 0;
}
