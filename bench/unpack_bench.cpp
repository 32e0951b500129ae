// quelt-updater's unpacking as the update run makes it: Upgrade with no old
// files. Its lines go to standard error. Exits 1 when the update failed.
//
//   unpack_bench ARCHIVE GAME_FOLDER
#include <cstdio>

#include "updater/install.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: unpack_bench ARCHIVE GAME_FOLDER\n");
    return 2;
  }
  return updater::Upgrade(argv[1], argv[2], {}) ? 0 : 1;
}
