// An incremental update: when the version document pins the archive's
// central directory and the game folder holds an earlier installation, only
// the entries whose content the game folder lacks cross the network, each
// by a Range request of the archive, inflated and checked straight into a
// file of its own. No archive file is written.
//
//   auto changes = FetchChanges(pathToFolder, latestVersion);
//   if (!changes) -> "Error: ...";  nothing changed
//   if (!*changes) -> the server does not answer ranges: whole download
//                     (already done when whole.taken())
//   else UpgradeFetched(**changes, pathToFolder, latestVersion)
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/fs.h"
#include "updater/download.h"
#include "updater/version_record.h"
#include "zip/zip.h"

namespace updater {

struct FetchedChanges {
  zip::Directory directory;
  // Per entry: the file that holds its fetched content; "" for an entry
  // whose target holds that content already (see current), and for folders.
  std::vector<std::string> fetched;
  // Per entry: the stamp of an installed file found to hold its content.
  std::vector<std::optional<platform::fs::FileStamp>> current;
  // Per entry: a folder entry whose folder holds a current file, so that it
  // is there and stays (the installation leaves it as it is); empty when
  // none is known.
  std::vector<bool> folderThere;
};

// Whether an incremental update can be tried: the document pins the
// directory and the game folder has a version record.
bool CanFetchChanges(const MinecraftClient& latestVersion, bool recorded);

// Fetches the central directory (one Range request, its SHA-256 checked
// against the document), takes each file entry's target as current when
// its size and SHA-256 match the entry's and the file holds it under the
// entry's name, letter case included (looked at only for a target that is
// also a listed path; the installed index spares hashing unchanged files) and
// each folder entry above such a file as there (folderThere), and
// fetches every other file entry into the kept folder of pathToFolder
// (KeptFetch) with the download's progress display, its total the bytes to
// fetch; then prints "Update downloaded successfully.". What an earlier run
// of the same release kept there is not fetched again: the directory and
// each finished entry once their SHA-256 holds, an entry cut off from its
// last byte (If-Range on the server's strong validator). A run that fails
// keeps what it fetched; a release installed, or another one, clears it.
// Nothing when the server answers a range with anything but that range:
// what was fetched is dropped. Nothing too when the directory's request was
// answered with the whole archive (200): that answer went to whole, which
// then holds the whole download. Fails with the request's error, or with
// "archive \"<url>\": ..." for a directory or an entry (named) that is not
// what the document pins.
base::Result<std::optional<FetchedChanges>> FetchChanges(
    const std::string& pathToFolder, const MinecraftClient& latestVersion,
    AdoptedDownload* whole = nullptr);

}  // namespace updater
