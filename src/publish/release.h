// quelt-publish release: a new release's archive and signed version
// document, written into a new output folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace publish {

struct ReleaseOptions {
  std::string tree;  // the release's files, as the game folder holds them
  int64_t version = 0;
  std::string forge;
  std::string url;       // where players download the archive
  std::string out;       // missing or empty
  std::string previous;  // the previous release's output folder, or ""
  bool first = false;    // no previous release: the pack's first
  std::string keyFile;   // the secret key file, or "": no signature
  // Public keys (or a file of them) that signed the previous release, when
  // not keyFile's: after a key change. "": keyFile's public half.
  std::string previousPublicKeys;
  std::optional<int64_t> expiresDays;  // the document expires this later
  // A Windows updater program to announce (updater_*), or "": the previous
  // release's announcement carried forward (updater_program.h).
  std::string updater;
  // The clock the release is stamped with (seconds, UTC); empty: the
  // system's. Tests set it.
  std::function<int64_t()> clock = {};
};

struct ReleaseSummary {
  std::string archivePath, documentPath, signaturePath;  // last: "" unsigned
  uint64_t entries = 0, files = 0, contentBytes = 0, archiveBytes = 0;
  size_t removedPaths = 0;
  int64_t released = 0;
  std::optional<int64_t> expires;
  std::string keyFingerprint;  // "" unsigned
  std::string updaterPath;     // "" when none is announced
  int64_t updaterVersion = 0;
  bool updaterCarried = false;  // from the previous release
  // The previous release's time when it lies more than a day after the
  // clock: players refused it or will pass over it.
  std::optional<int64_t> previousInFuture;
};

// Writes <out>/<last element of url's path> (the tree as a ZIP archive) and
// <out>/latest-version.yml (files relative to the game folder, released
// now, after the previous release: a clock in the same second as it waits
// a moment; signed with the key as its last line); with a key also
// <out>/latest-version.yml.sig, the detached signature of the whole document
// for updaters built before the signature line. Each is written whole (see
// Outputs), an announced updater program before the document, the document
// last; a failure removes those written. Refuses, before writing anything:
// a non-empty out, no previous and no first (or both), a tree the entry-name
// rule refuses or without files, a previous release that does not check out
// (ReadPrevious), the previous release's version or url, and a clock up to
// a day earlier than the previous release. A previous release stamped more
// than a day after the clock came from a clock that ran ahead: this one is
// stamped with the clock all the same (previousInFuture says so). Shows a
// progress display on standard error while packing.
base::Result<ReleaseSummary> Release(const ReleaseOptions& options);

}  // namespace publish
