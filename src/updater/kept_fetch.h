// What an incremental update keeps across runs, so that a broken one costs
// the next run of the same release only what it still lacks: in the game
// folder's ".minecraft_update.fetched", the verified central directory
// ("directory"), each entry fetched and verified ("<index>", its content)
// and the range bytes of an entry cut off ("<index>.part"), with a record
// ("release") naming the release by its directory's SHA-256 and address and
// the server's strong validator of the archive. Nothing there is trusted
// unchecked: the directory and each entry are checked by their SHA-256
// before they count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "zip/zip.h"

namespace updater {

class KeptFetch {
 public:
  // The folder for this release: kept when its record names it; else
  // cleared (a link at its name removed itself) and made anew.
  static base::Result<KeptFetch> Open(const std::string& pathToFolder,
                                      const std::string& url,
                                      const std::string& directorySha256);

  const std::string& folder() const { return folder_; }
  // The kept directory, when it has the release's SHA-256.
  std::optional<std::string> Directory() const;
  void KeepDirectory(std::string_view bytes) const;

  // The validator If-Range may carry for kept range bytes; "" when none.
  const std::string& validator() const { return validator_; }
  void SetValidator(const std::string& validator);

  std::string EntryPath(size_t index) const;
  std::string PartPath(size_t index) const;
  // Whether entry index was fetched whole by an earlier run: its file has
  // the entry's size and SHA-256 (one without a digest never counts). A
  // file that does not is removed.
  bool Finished(size_t index, const zip::Entry& entry) const;
  // The bytes of the range kept for entry index (0: none); a part that
  // cannot be continued (no validator, as long as its range or longer) is
  // removed.
  uint64_t PartBytes(size_t index, uint64_t rangeLength) const;

 private:
  KeptFetch(std::string folder, std::string url, std::string sha256)
      : folder_(std::move(folder)),
        url_(std::move(url)),
        sha256_(std::move(sha256)) {}
  base::Status writeRecord() const;

  std::string folder_, url_, sha256_, validator_;
};

// Removes the kept entries of the game folder (the folder is current, or
// another release is on its way through a whole download).
void DropFetchedEntries(const std::string& pathToFolder);

// The game folder is current: what broken runs kept for a release (fetched
// entries, a partial archive download in the working directory) goes,
// unless another run holds the folder or the working directory.
void ClearKept(const std::string& pathToFolder);

}  // namespace updater
