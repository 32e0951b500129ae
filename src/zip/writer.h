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
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zip {

inline constexpr size_t kSampleBytes = 64 * 1024;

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
  // Where the central directory lies in the archive, its length and the
  // SHA-256 (lower-case hex) of its exact bytes; empty digest when the
  // writer did not compute it.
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

}  // namespace zip
