// The updater's built-in values. None of them can be changed at run time.
#pragma once

#include <string_view>

#include "release/own_names.h"

#ifndef QUELT_DIST_HOST
#define QUELT_DIST_HOST "quelt.example.net"
#endif

namespace updater {

// The version document on the distribution server (a build setting).
inline constexpr const char* kVersionDocumentUrl =
    "https://" QUELT_DIST_HOST "/latest-version.yml";
static_assert(
    std::string_view(kVersionDocumentUrl).ends_with(release::kDocumentName),
    "the document's address ends in its name");
using release::kUpdateArchiveName;
// Appended as plain text to the game folder to name the version record.
inline constexpr const char* kVersionRecordSuffix = "/.version.yml";
// Appended to the version record's path: the new record before its rename.
inline constexpr const char* kNewRecordSuffix = ".new";
using release::kArchiveLockName;
using release::kBackupFolderName;
using release::kEarlyStagingFolderName;
using release::kFolderLockName;
using release::kJournalName;
using release::kStagingFolderName;
// Below %APPDATA%: the pack's folder among the game's installed versions.
inline constexpr const char* kGameFolderParts[] = {".minecraft", "versions",
                                                   "quelt"};
// Whether what an installation writes is flushed to the disk before the
// commit and the record; builds that measure the flushes' cost leave them
// out.
#ifdef QUELT_NO_FLUSH
inline constexpr bool kFlush = false;
#else
inline constexpr bool kFlush = true;
#endif
// The progress display's text while an update is fetched.
inline constexpr const char* kDownloadProgressText = "Downloading update...";
using release::kInstalledIndexName;
using release::kNewInstalledIndexName;
// The new record and index are where platform::fs::WriteFileAtomically
// writes them: the name and ".new".
constexpr bool IsNewNameOf(std::string_view fresh, std::string_view name) {
  return fresh.size() == name.size() + 4 && fresh.starts_with(name) &&
         fresh.ends_with(".new");
}
static_assert(IsNewNameOf(kNewInstalledIndexName, kInstalledIndexName));
static_assert(IsNewNameOf(release::kNewRecordName,
                          release::kVersionRecordName));
// The version document is never larger than this.
inline constexpr long long kMaxVersionDocumentBytes = 8LL << 20;

}  // namespace updater
