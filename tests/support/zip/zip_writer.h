// A ZIP writer for tests that can make well-formed and odd archives alike:
// ZIP64 fields, data descriptors, stated sizes and CRCs that disagree with
// the data, any method number, any creator system and attributes, data in
// front of the archive, comments and wrong record counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport::zip {

// A Unix mode in the upper half of the external attributes.
constexpr uint32_t UnixAttributes(unsigned mode) { return mode << 16; }
constexpr uint8_t kMsDos = 0, kUnix = 3, kNtfs = 11, kOsX = 19;

struct Entry {
  std::string name = {};
  std::string data = {};  // the content
  uint16_t method = 8;    // 0 stored, 8 deflate; any other stores data as is
  uint8_t creator = kUnix;
  uint32_t attributes = UnixAttributes(0100644);
  bool dataDescriptor = false;
  bool descriptorSignature = true;
  bool zip64 = false;                // sizes and offset in ZIP64 extra fields
  std::optional<uint32_t> crc = {};  // stated CRC-32 when not the data's
  std::optional<uint32_t> descriptorCrc = {};  // the descriptor's, when not crc
  std::optional<uint64_t> size = {};  // stated size when not the data's
  std::optional<std::string> payload =
      {};  // the bytes stored, when not from data
  uint32_t localSignature = 0x04034b50;
  uint16_t extraFlags = 0;  // general-purpose bits besides 3 and 11
  // Points the directory entry at the local header (and data) of an earlier
  // entry, by index; nothing of its own is written.
  std::optional<size_t> localOf = {};
};

struct Options {
  std::string prefix = {};          // bytes in front of the archive
  bool offsetsCountPrefix = false;  // offsets from the file's start (zip -A)
  std::string comment = {};
  std::optional<uint16_t> commentLength =
      {};                                // stated length when not the real
  bool zip64End = false;                 // ZIP64 end record and locator
  std::optional<uint64_t> records = {};  // stated entry count when not the real
};

std::string Build(const std::vector<Entry>& entries,
                  const Options& options = {});
// Raw deflate (no zlib header), as method 8 stores it.
std::string Deflate(std::string_view data);
uint32_t Crc32(std::string_view data);

}  // namespace testsupport::zip
