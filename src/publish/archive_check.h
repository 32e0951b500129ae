// The check of a release's archive that quelt-publish verify runs: what
// every player's updater would refuse, found before any player downloads it.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace publish {

struct ArchiveFacts {
  uint64_t entries = 0;
  uint64_t contentBytes = 0;  // unpacked
};

// Opens the archive and checks every entry's header, method and place in
// the file (zip::Archive::CheckLayout); every name against the entry-name
// rule and the others (release::EntryNames), all refused names listed:
//   archive "<path>": entry "<name>" <why>
// that it holds a file ("archive "<path>" holds no files"); then reads every
// entry's data as unpacking does (inflated, checked against size and
// CRC-32, and against its SHA-256 where the entry gives one), writing
// nothing. With kRequired every file entry must give its SHA-256: a document
// that pins the central directory lets updaters fetch single entries, which
// only those digests check. Fails with the first other problem in the
// archive reader's words, e.g. "zip: checksum error", or
//   archive "<path>": entry "<name>" gives no sha256
//   archive "<path>": entry "<name>": sha256 <hex> expected, <hex> received
enum class EntryDigests { kCheckGiven, kRequired };
base::Result<ArchiveFacts> CheckArchive(
    const std::string& path, EntryDigests digests = EntryDigests::kCheckGiven);

}  // namespace publish
