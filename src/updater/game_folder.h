// The game folder: where it is by default, and the updater's own paths in
// it. Every path the updater makes in the game folder is built here.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace updater {

// %APPDATA%\.minecraft\versions\quelt in the platform's clean form (relative
// when APPDATA is unset or empty). Fails, with the lookup's error, when the
// current user's account cannot be looked up.
base::Result<std::string> GetMinecraftVersionsDir();

// One game folder, named as given or by its absolute path, and the names of
// release/own_names.h below it.
class GameFolder {
 public:
  // "" names the working directory.
  explicit GameFolder(std::string given);

  // The folder's text as the user gave it.
  const std::string& given() const { return given_; }
  // The folder as given; "." for "".
  const std::string& path() const { return path_; }
  // The version record: the given text and "/.version.yml", as the record
  // has always been found (so "" names it at the root, as before).
  std::string Record() const;
  std::string NewRecord() const;  // the record's text before its rename
  std::string Journal() const;
  std::string Staging() const;
  std::string StagingFile(size_t step) const;  // a staged entry, by step
  std::string Backup() const;
  std::string StagedAhead() const;  // entries staged before the check
  std::string Fetched() const;      // kept across runs of one release
  std::string Index() const;
  std::string NewIndex() const;
  std::string Lock() const;

 private:
  std::string Below(const char* name) const;

  std::string given_;
  std::string path_;
};

}  // namespace updater
