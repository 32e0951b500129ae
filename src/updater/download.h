// The update archive: download with a progress display, and removal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "updater/archive_digest.h"

namespace updater {

// Sees the archive's bytes as they are written to its file, on the
// downloading thread, for work that overlaps the download.
class ArchiveSink {
 public:
  virtual ~ArchiveSink() = default;
  // The file was created; the length announced, or -1.
  virtual void OnStart(int64_t announcedLength) = 0;
  // The next bytes, just written to the file.
  virtual void OnWritten(std::string_view bytes) = 0;
};

// Fetches url into ".minecraft_update.zip" in the working directory (a new
// file: whatever is at that name is removed first) while a progress display
// runs on standard error, then prints "Update downloaded successfully.".
// Gives back that file name; fails with the request's error (also for an
// answer outside 200-299), the file's open or write error, or the body's
// read error, and then leaves no file behind. With an expected size or
// digest (ArchiveDigest), a body that runs past the size stops at once, and
// one that differs fails with the check's error. A sink sees every byte.
base::Result<std::string> DownloadUpdate(const std::string& url,
                                         const ExpectedArchive& expected = {},
                                         ArchiveSink* sink = nullptr);
// Removes the file; prints "Error removing old update file:" and the error
// when that fails.
void DeleteUpdateFile(const std::string& path);

}  // namespace updater
