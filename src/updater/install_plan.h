// The check phase of an installation: the archive checked against the game
// folder (see PlanInstall) and the steps that unpacking it takes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "zip/zip.h"

namespace updater {

struct InstallStep {
  const zip::Entry* entry;
  size_t entryIndex = 0;  // its place in the directory
  std::string target;     // the game folder joined with the entry's name
  bool folder = false;
  // A folder entry's bits; for a file, the bits of the file it replaces.
  unsigned permissions = 0;
  bool replaces = false;  // a file is at target now
};

struct InstallPlan {
  std::optional<zip::Archive> archive;  // none for a fetched directory
  std::vector<InstallStep> steps;       // one per entry, in directory order
};

// Checks the update archive at archivePath as an installation into
// pathToFolder would, without changing anything: the archive opens and its
// central directory reads; every entry name stays inside the folder ("zip:
// insecure file path"); no entry is encrypted ("zip: encrypted entries are
// not supported") or compressed with a method other than stored and deflate
// ("zip: unsupported compression algorithm"); entries lie inside the file
// and share no bytes ("zip: not a valid zip file"); every target path fits
// the platform ("open <path>: <reason>") and is not blocked by what is in
// the folder or by an earlier entry ("open <path>: is a directory" for a
// folder where a file goes, "mkdir <path>: <reason>" for a file where a
// folder goes). The entries' data is not read: a damaged one shows only
// when it is unpacked. A folder that does not exist blocks nothing. Gives
// the steps for pathToFolder. Paths in removedFirst (the listed old files) are
// removed before anything is unpacked: a file or empty folder among them blocks
// no target. An entry at or below one of the updater's own names, or a folder
// in the version record's place, is refused ("zip: <name>: ..."); a file
// entry in the record's place gets no step (the record replaces it).
base::Result<InstallPlan> PlanInstall(
    const std::string& archivePath, const std::string& pathToFolder,
    const std::vector<std::string>& removedFirst);
// The same for the entries of a central directory fetched on its own (no
// archive file to check: their bytes are checked as they are fetched). An
// entry whose take is false gets no step: the game folder holds it already.
base::Result<InstallPlan> PlanInstall(
    const std::vector<zip::Entry>& entries, const std::vector<bool>& take,
    const std::string& pathToFolder,
    const std::vector<std::string>& removedFirst);

// True when name stays inside the folder it is joined to: not rooted, no
// drive, no ".." that climbs above it ("/" and "\\" both separate).
bool StaysInside(std::string_view name);

}  // namespace updater
