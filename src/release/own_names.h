// The names of the release format and of the updater's own files. A release
// may not ship an entry at or below an own name: the updater would install
// it over its own state, or delete it again.
#pragma once

#include <array>
#include <string_view>

#include "release/case_rule.h"

namespace release {

// The version document beside the archive, on the server and in a release
// folder.
inline constexpr const char* kDocumentName = "latest-version.yml";

// The version record in the game folder, and its new text before the rename.
inline constexpr const char* kVersionRecordName = ".version.yml";
inline constexpr const char* kNewRecordName = ".version.yml.new";

// In the game folder while an installation runs: the unpacked files wait in
// the staging folder, what they replace waits in the backup folder, and the
// journal names every step of the commit.
inline constexpr const char* kStagingFolderName = ".minecraft_update.staging";
inline constexpr const char* kBackupFolderName = ".minecraft_update.backup";
inline constexpr const char* kJournalName = ".minecraft_update.journal";
// Entries staged ahead of the installation's check: unpacked while the
// archive was still downloading, or fetched by range in an incremental
// update; they join the staging folder once the directory was checked.
inline constexpr const char* kStagedAheadFolderName = ".minecraft_update.early";
// What an incremental update fetched and verified, kept until the release
// it names is installed: a broken run's successor fetches only what it
// lacks. Not a leftover of a killed run: the leftover clearing keeps it; a
// run for another release, or one that finds the folder current, clears it.
inline constexpr const char* kFetchedFolderName = ".minecraft_update.fetched";
// What the last installation wrote (sizes, times and digests), so that an
// incremental update hashes only files that changed since.
// The new index is written under the second name, then renamed.
inline constexpr const char* kInstalledIndexName = ".minecraft_update.files";
inline constexpr const char* kNewInstalledIndexName =
    ".minecraft_update.files.new";

// The locks of a run: in the game folder, and beside the archive in the
// working directory.
inline constexpr const char* kFolderLockName = ".minecraft_update.lock";
inline constexpr const char* kArchiveLockName = ".minecraft_update.zip.lock";
// The downloaded archive in the working directory, and the server's
// validator of a partial download kept for resuming it.
inline constexpr const char* kUpdateArchiveName = ".minecraft_update.zip";
inline constexpr const char* kPartialValidatorName =
    ".minecraft_update.zip.resume";

// Every name the updater writes by itself besides the version record. No
// entry may lie at or below one of them (compared as the target file system
// compares names). The record is the caller's to rule on: it is a file the
// update rewrites anyway, and a folder in its place would block it.
inline constexpr std::array<std::string_view, 12> kOwnNames = {
    kNewRecordName,        kStagingFolderName,     kBackupFolderName,
    kJournalName,          kInstalledIndexName,    kNewInstalledIndexName,
    kFolderLockName,       kArchiveLockName,       kUpdateArchiveName,
    kPartialValidatorName, kStagedAheadFolderName, kFetchedFolderName,
};

// True when name (a path inside the game folder, in clean form, "/" or "\\"
// between its elements) is an own name or lies below one. ignoreCase
// compares as Windows does, under the case rule (case_rule.h).
inline bool IsOwnName(std::string_view name, bool ignoreCase) {
  const size_t cut = name.find_first_of("/\\");
  const std::string_view first = name.substr(0, cut);
  auto same = [&](std::string_view own) {
    return ignoreCase ? SameIgnoringCase(own, first) : own == first;
  };
  for (std::string_view own : kOwnNames) {
    if (same(own)) return true;
  }
  return false;
}

}  // namespace release
