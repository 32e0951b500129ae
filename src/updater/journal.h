// The journal of an installation's commit: every step by absolute path, so
// that a later run (from any working directory) can undo or finish it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace updater {

struct JournalStep {
  enum class Op : char {
    kMakeOwnFolder = 'D',  // path: a backup folder of this commit
    kMoveAside = 'B',      // path moved to other (in a backup folder)
    kRemoveFolder = 'R',   // path: a listed empty folder removed
    kMakeFolder = 'M',     // path: a folder made for the new files
    kInstall = 'I',        // path: a staged file, renamed to other
  };
  Op op;
  std::string path;
  std::string other = {};
  unsigned permissions = 0;  // kRemoveFolder, kMakeFolder: the folder's bits

  bool operator==(const JournalStep&) const = default;
};

struct Journal {
  // SHA-256 (hex) of the version record before the commit; empty when
  // there was none. A record that differs was written by the commit.
  std::string recordBefore;
  // The game folder's absolute path, as the commit's steps name it; empty
  // in journals written before it was kept.
  std::string folder = {};
  std::vector<JournalStep> steps;

  bool operator==(const Journal&) const = default;
};

// The journal's text: its steps and a SHA-256 of them. The done mark
// appended to it says that nothing is left to undo or finish: the commit
// and its record are in place, or it was rolled back in full.
std::string EncodeJournal(const Journal& journal);
inline constexpr std::string_view kJournalDoneMark = "done\n";
// The journal a text holds, and whether it is marked done. Fails ("journal:
// damaged") when the text is cut short or its checksum does not match.
base::Result<Journal> DecodeJournal(std::string_view text, bool* done);

// Writes the journal as a new file at path and puts it (and its name in the
// folder) on the disk before it returns. Nothing may be at path.
base::Status WriteJournal(const std::string& path, const Journal& journal);
// Appends the done mark and flushes it.
base::Status MarkJournalDone(const std::string& path);

// SHA-256 (hex) of the file at path (links followed), read in pieces;
// empty when no regular file is there (a FIFO or device is never opened).
base::Result<std::string> DigestOfFile(const std::string& path);
// The same for a file only the updater writes (the version record): empty
// also for a link, which is never followed.
base::Result<std::string> DigestOfOwnFile(const std::string& path);

}  // namespace updater
