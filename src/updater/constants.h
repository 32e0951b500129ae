// The updater's built-in values. None of them can be changed at run time.
#pragma once

#include <string_view>

#include "base/path.h"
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
using release::kArchiveLockName;
using release::kBackupFolderName;
using release::kFolderLockName;
using release::kJournalName;
using release::kStagedAheadFolderName;
using release::kStagingFolderName;
using release::kUpdateArchiveName;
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
// Whether this system's volumes take names that differ only in letter case
// for one name (Windows, under release/case_rule.h).
inline constexpr bool kIgnoreCase =
    base::path::kNative == base::path::Flavor::kWindows;
// The version document is never larger than this.
inline constexpr long long kMaxVersionDocumentBytes = 8LL << 20;

}  // namespace updater
