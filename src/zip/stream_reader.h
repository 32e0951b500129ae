// Reading a ZIP archive's entries from its bytes as they arrive, front to
// back, before the central directory is there: each local header tells
// where its data ends. What cannot be read that way (data in front of the
// first header, a data descriptor, an entry larger than allowed, a gap or
// other bytes between entries) stops the reading; the central directory
// ends it. An entry is inflated (stored or deflate) and its size and CRC-32
// checked against its local header, as Archive's Reader checks them
// against the directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zip {

// An entry as its local header states it.
struct LocalEntry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;
  uint64_t uncompressedSize = 0;
  uint64_t localHeaderOffset = 0;  // from the first byte read
};

// Receives the entries. A failure it gives back stops the reading and is
// Feed's result.
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  // A new entry (stored or deflate, not encrypted). False: its data is
  // passed over.
  virtual base::Result<bool> Begin(const LocalEntry& entry) = 0;
  // The next piece of the taken entry's content.
  virtual base::Status Data(std::string_view content) = 0;
  // The taken entry's end: Ok when its content was whole and checked, else
  // what was wrong with it; the reading goes on with the next entry.
  virtual base::Status End(const base::Status& checked) = 0;
};

class StreamReader {
 public:
  enum class State {
    kReading,    // takes more bytes
    kDirectory,  // met the central directory (or the end record): done
    kRefused,    // met what it cannot read this way
    kFailed,     // the sink failed
  };

  // Entries whose compressed data is larger than maxEntrySize are refused.
  StreamReader(EntrySink& sink, uint64_t maxEntrySize);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // The archive's next bytes. Fails only with the sink's failure; bytes
  // after the reading stopped are ignored.
  base::Status Feed(std::string_view bytes);
  State state() const { return state_; }

 private:
  struct Inflater;
  base::Status header(std::string_view& bytes);
  base::Status data(std::string_view& bytes);
  base::Status endEntry(base::Status checked);
  base::Status fail(base::Error error);

  EntrySink& sink_;
  const uint64_t maxEntrySize_;
  State state_ = State::kReading;
  uint64_t offset_ = 0;        // of the next byte fed
  std::string header_;         // the local header being gathered
  uint64_t headerOffset_ = 0;  // where it starts
  LocalEntry entry_;
  bool checking_ = false;   // still inflating and checking it
  uint64_t remaining_ = 0;  // compressed bytes of the entry not yet seen
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace zip
