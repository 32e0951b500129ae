// The check phase of an installation: the archive checked against the game
// folder (see CheckArchive) and the steps that unpacking it takes.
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

// The archive at archivePath checked as CheckArchive says, with the steps
// for pathToFolder. Paths in removedFirst (the listed old files) are removed
// before anything is unpacked: a file or empty folder among them blocks no
// target. An entry at or below one of the updater's own names, or a folder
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
