// The update archive: download with a progress display, and removal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/http.h"
#include "release/archive_digest.h"

namespace updater {

using release::ArchiveDigest;
using release::ExpectedArchive;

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

// Fetches url into ".minecraft_update.zip" in the working directory while a
// progress display runs on standard error (its line always ended), then
// prints "Update downloaded successfully.". The archive is asked for as
// stored (not gzip). Gives back that file name; fails with the request's
// error (also for an answer outside 200-299), the file's open or write
// error, or the body's read error. With an expected size or digest
// (ArchiveDigest), a body that runs past the size stops at once, and one
// that differs fails with the check's error; nothing of such a download
// stays. A sink sees every byte.
//
// A broken download is kept for the next run of the same release when the
// server gave a strong validator and the document a digest or size: its
// record (".minecraft_update.zip.resume") names the release, the validator
// and the file's identity. The next run continues it (If-Range) only when
// the file there is that regular file with one link; anything else at the
// name is removed by name, never written through, and the download starts
// afresh. A kept download that reaches the size is checked at once and
// never continued; a 412 or 416 to a continued request drops it and asks
// again from the first byte in the same run.
base::Result<std::string> DownloadUpdate(const std::string& url,
                                         const ExpectedArchive& expected = {},
                                         ArchiveSink* sink = nullptr);

// The whole download of an answer that came to another request of the
// archive (a Range request answered 200 with the whole file): give
// handler() to that request, then, when it succeeded, Finish. Destroyed
// unfinished (the request failed), it keeps or drops what arrived as a
// broken DownloadUpdate does.
class AdoptedDownload {
 public:
  AdoptedDownload(std::string url, ExpectedArchive expected,
                  ArchiveSink* sink = nullptr);
  ~AdoptedDownload();
  AdoptedDownload(const AdoptedDownload&) = delete;
  AdoptedDownload& operator=(const AdoptedDownload&) = delete;

  http::BodyHandler& handler();
  // The handler took an answer's head.
  bool taken() const;
  // Ends the download as DownloadUpdate does after its request.
  base::Result<std::string> Finish();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Drops a kept partial download and its record, by name (the caller holds
// the run's locks): the folder is current, or another release is.
void DropPartialDownload();

// Removes the file; prints "Error removing old update file:" and the error
// when that fails.
void DeleteUpdateFile(const std::string& path);

}  // namespace updater
