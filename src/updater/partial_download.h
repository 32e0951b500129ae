// The record kept beside a broken download (".minecraft_update.zip.resume")
// and the file names both belong to, for the download's own use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/fs.h"
#include "release/archive_digest.h"

namespace updater {

// Bytes first to last of the archive, both included.
struct Span {
  uint64_t first = 0, last = 0;
  bool operator==(const Span&) const = default;
};

// What a kept partial download belongs to: the release (its address, and
// its digest or else its size), the server's strong validator of the file
// (for If-Range) and the identity of the file the run wrote. A download in
// pieces also names the spans of the file that are complete (merged, in
// order); without them the file's bytes are its complete prefix.
struct PartialRecord {
  std::string url;
  std::string sha256;
  std::optional<int64_t> size;
  std::string validator;
  platform::fs::FileKey file;
  std::optional<std::vector<Span>> done;

  bool SameRelease(const std::string& u,
                   const release::ExpectedArchive& e) const;
};

// Written as "<key> <value>" lines, the spans last ("done a-b c-d"), so that
// a record cut short names fewer bytes, never more.
std::string RecordText(const PartialRecord& r);
// The record at its name when it is a regular file with every key a record
// needs; nothing otherwise.
std::optional<PartialRecord> ReadRecord();

// Removes what is at name unless it is a folder (a link is removed itself).
void RemoveFile(const std::string& name);
// Replaces whatever is at name with a new file holding content; never
// writes through a link or into a file planted there.
base::Status WriteNew(const std::string& name, std::string_view content);
// Removes the archive and its record, by name.
void DiscardPartial();
// The file is the one a run wrote and recorded, and nothing else names it.
bool OwnFile(const platform::fs::File& file,
             const platform::fs::FileKey& recorded);

}  // namespace updater
