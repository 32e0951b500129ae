// What the last installation wrote into the game folder: each file's stamp
// (identity, size, times) and the SHA-256 of its content, kept in the game
// folder (kInstalledIndexName). An incremental update takes a file whose
// stamp is unchanged to hold the recorded content, and hashes only the
// others. It is a cache: a missing or damaged index reads as empty, and an
// entry whose stamp no longer matches is simply not used.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "platform/fs.h"

namespace updater {

struct InstalledFile {
  platform::fs::FileStamp stamp;
  std::string sha256;  // lower-case hex

  bool operator==(const InstalledFile&) const = default;
};
// By the entry name the file was installed from.
using InstalledIndex = std::unordered_map<std::string, InstalledFile>;

// One file to record, its name and digest borrowed from the caller.
struct InstalledEntry {
  std::string_view name;
  platform::fs::FileStamp stamp;
  std::string_view sha256;
};

// The index of the game folder; empty when there is none or it is damaged.
InstalledIndex ReadInstalledIndex(const std::string& pathToFolder);
// Replaces the index (a new file written as it is encoded, then a rename).
// Names that hold a line break are left out.
base::Status WriteInstalledIndex(const std::string& pathToFolder,
                                 const std::vector<InstalledEntry>& files);

// The text of an index and back; Decode fails on anything damaged.
std::string EncodeInstalledIndex(const std::vector<InstalledEntry>& files);
base::Result<InstalledIndex> DecodeInstalledIndex(std::string_view text);

}  // namespace updater
