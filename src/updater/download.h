// The update archive: download with a progress display, and removal.
#pragma once

#include <string>

#include "base/result.h"
#include "updater/archive_digest.h"

namespace updater {

// Fetches url into ".minecraft_update.zip" in the working directory (a new
// file: whatever is at that name is removed first) while a progress display
// runs on standard error, then prints "Update downloaded successfully.".
// Gives back that file name; fails with the request's error (also for an
// answer outside 200-299), the file's open or write error, or the body's
// read error, and then leaves no file behind. With an expected size or
// digest (ArchiveDigest), a body that runs past the size stops at once, and
// one that differs fails with the check's error.
base::Result<std::string> DownloadUpdate(const std::string& url,
                                         const ExpectedArchive& expected = {});
// Removes the file; prints "Error removing old update file:" and the error
// when that fails.
void DeleteUpdateFile(const std::string& path);

}  // namespace updater
