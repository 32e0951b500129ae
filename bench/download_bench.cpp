// Downloads one address into the update archive in the working directory,
// exactly as the updater does (progress display on standard error). Exit
// status 1 and the error on standard error when the download fails.
#include <cstdio>

#include "updater/download.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: download_bench URL\n");
    return 2;
  }
  auto archive = updater::DownloadUpdate(argv[1]);
  if (!archive) {
    std::fprintf(stderr, "\n%s\n", archive.error().message().c_str());
    return 1;
  }
  return 0;
}
