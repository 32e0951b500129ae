// Writing ZIP archives on zlib, the same bytes for the same input: entries
// in the order given, fixed times (1980-01-01 00:00) and Unix attributes
// (files 0644, folders 0755), UTF-8 names, ZIP64 records only where sizes,
// offsets or the entry count need them.
//
// Files are read and deflated on several threads at once and written in
// order. An entry is stored instead when deflate does not make it smaller;
// a file larger than kSampleBytes is judged from its first kSampleBytes,
// which deflate (at its fastest level) must shrink by at least 2%, so that
// archives and jars inside a pack (about 1% smaller deflated) cost no full
// deflate.
//
// Memory stays bounded whatever the tree: packed entries waiting for their
// turn, and files being deflated in memory, share one budget; a file larger
// than kInMemoryBytes is deflated as a stream into a temporary file beside
// the archive ("<outPath>.<index>.part", removed once copied or on failure)
// and a stored one is copied from its file as it is written.
//
// Every local header carries its entry's CRC-32 and sizes (no data
// descriptors), so an entry's local header and data are one contiguous
// byte range. Each file entry's central directory header carries, after any
// ZIP64 field, a private extra field that other unzip tools pass over:
//   header ID kSha256ExtraId (0x7571, the bytes "qu"), data size 32,
//   data: the SHA-256 of the entry's uncompressed bytes.
// Folder entries have no such field.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/fs.h"
#include "zip/zip.h"

namespace zip {

inline constexpr size_t kSampleBytes = 64 * 1024;
inline constexpr uint64_t kInMemoryBytes = 16ull << 20;

// A folder (name ending in "/", nothing read) or a file read from path.
struct NewEntry {
  std::string name;
  std::string path;
};

struct WriteOptions {
  unsigned threads = 0;  // 0: one per core
  // Called on the writing thread, in order: the content bytes of each entry
  // as it is written, and every byte of the archive.
  std::function<void(uint64_t contentBytes)> onEntry;
  std::function<void(std::string_view bytes)> onOutput;
};

struct WriteSummary {
  uint64_t entries = 0;
  uint64_t contentBytes = 0;  // before compression
  uint64_t archiveBytes = 0;
  // The central directory: the file headers only, from directoryOffset
  // (where the first one starts) for directorySize bytes, and the SHA-256
  // (lower-case hex) of exactly those bytes. The end records after them
  // (ZIP64 and classic) are not part of the range; they restate its offset
  // and size.
  uint64_t directoryOffset = 0;
  uint64_t directorySize = 0;
  std::string directorySha256;
};

// Creates (or truncates) the archive at outPath and writes entries into it.
// Fails with the first error: the open or read error of an entry's file,
// or the open or write error of outPath (which keeps what was written).
base::Result<WriteSummary> WriteArchive(const std::string& outPath,
                                        const std::vector<NewEntry>& entries,
                                        const WriteOptions& options = {});
// The same into an open file, from its position; the temporary files go
// beside the path it reports.
base::Result<WriteSummary> WriteArchive(platform::fs::File& out,
                                        const std::vector<NewEntry>& entries,
                                        const WriteOptions& options = {});

}  // namespace zip
