// The updater's built-in values. None of them can be changed at run time.
#pragma once

#ifndef QUELT_DIST_HOST
#define QUELT_DIST_HOST "quelt.example.net"
#endif

namespace updater {

// The version document on the distribution server (a build setting).
inline constexpr const char* kVersionDocumentUrl =
    "https://" QUELT_DIST_HOST "/latest-version.yml";
// The downloaded update archive, in the working directory.
inline constexpr const char* kUpdateArchiveName = ".minecraft_update.zip";
// Appended as plain text to the game folder to name the version record.
inline constexpr const char* kVersionRecordSuffix = "/.version.yml";
// Appended to the version record's path: the new record before its rename.
inline constexpr const char* kNewRecordSuffix = ".new";
// In the game folder while an installation runs: the unpacked files wait
// here (on the targets' file system) until they are renamed into place.
inline constexpr const char* kStagingFolderName = ".minecraft_update.staging";
// The locks of a run: in the game folder, and beside the archive in the
// working directory.
inline constexpr const char* kFolderLockName = ".minecraft_update.lock";
inline constexpr const char* kArchiveLockName = ".minecraft_update.zip.lock";
// Below %APPDATA%: the pack's folder among the game's installed versions.
inline constexpr const char* kGameFolderParts[] = {".minecraft", "versions",
                                                   "quelt"};
// The version document is never larger than this.
inline constexpr long long kMaxVersionDocumentBytes = 8LL << 20;

}  // namespace updater
