// Fuzzes the installed index's decoder, which reads a file any program
// could have written: the text decoded whole and read from a file in
// pieces gives the same index (a damaged one reads as empty), and a decoded
// index encodes back to one that decodes the same.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/sha256.h"
#include "updater/installed_index.h"

namespace {

namespace stdfs = std::filesystem;

void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct Folder {
  Folder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp ? tmp : "/tmp") + "/quelt-index-fuzz-XXXXXX";
    path = ::mkdtemp(tmpl.data());
  }
  ~Folder() {
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
  std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Folder folder;
  // Nearly every mutation breaks the checksum: an input without one gets
  // the right one appended, so that the lines behind it are reached.
  std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find("sum ") == std::string::npos) {
    crypto::Sha256 sha;
    sha.Update(text);
    text += "sum " + sha.HexDigest() + "\n";
  }
  {
    std::ofstream out(folder.path + "/.minecraft_update.files",
                      std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto decoded = updater::DecodeInstalledIndex(text);
  const updater::InstalledIndex read = updater::ReadInstalledIndex(folder.path);
  if (read != (decoded ? *decoded : updater::InstalledIndex{}))
    fail("read in pieces and decoded whole differ");
  if (!decoded) return 0;

  std::vector<updater::InstalledEntry> entries;
  updater::InstalledIndex kept;
  for (const auto& [name, file] : *decoded) {
    // Encoding leaves out names with a line break.
    if (name.find_first_of("\r\n") != std::string::npos) continue;
    entries.push_back({name, file.stamp, file.sha256});
    kept[name] = file;
  }
  auto again =
      updater::DecodeInstalledIndex(updater::EncodeInstalledIndex(entries));
  if (!again || *again != kept) fail("an index does not encode back");
  return 0;
}
