// The ZIP format as every part of this module reads and writes it (PKWARE's
// application note): the record signatures and fixed lengths, little-endian
// loads, the error texts more than one reader gives, and the local header.
// Private to the zip module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zip::format {

inline constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr uint32_t kDirectoryHeaderSignature = 0x02014b50;
inline constexpr uint32_t kDirectoryEndSignature = 0x06054b50;
inline constexpr uint32_t kDirectory64LocatorSignature = 0x07064b50;
inline constexpr uint32_t kDirectory64EndSignature = 0x06064b50;
inline constexpr uint32_t kDataDescriptorSignature = 0x08074b50;

inline constexpr size_t kLocalHeaderLength = 30;
inline constexpr size_t kDirectoryHeaderLength = 46;
inline constexpr size_t kDirectoryEndLength = 22;
inline constexpr size_t kDirectory64LocatorLength = 20;
inline constexpr size_t kDirectory64EndLength = 56;
inline constexpr uint16_t kZip64ExtraId = 0x0001;
inline constexpr uint16_t kStored = 0;
inline constexpr uint16_t kDeflated = 8;

inline constexpr const char* kNotValid = "zip: not a valid zip file";
inline constexpr const char* kUnsupportedMethod =
    "zip: unsupported compression algorithm";
inline constexpr const char* kEncrypted =
    "zip: encrypted entries are not supported";
inline constexpr const char* kChecksum = "zip: checksum error";
inline constexpr const char* kUnexpectedEof = "unexpected EOF";

// kFormat: the bytes are not what the format allows.
inline base::Error FormatError(std::string text = kNotValid) {
  return base::Error(base::ErrorKind::kFormat, std::move(text));
}
// kTruncated: an entry, a header or the directory ends too soon.
inline base::Error TruncatedError(std::string text = kUnexpectedEof) {
  return base::Error(base::ErrorKind::kTruncated, std::move(text));
}

inline uint16_t Load16(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t Load32(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return static_cast<uint32_t>(Load16(p)) | static_cast<uint32_t>(Load16(p + 2))
                                                << 16;
}
inline uint64_t Load64(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return static_cast<uint64_t>(Load32(p)) | static_cast<uint64_t>(Load32(p + 4))
                                                << 32;
}

// A local header's fixed part as it states it.
struct LocalHeader {
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;  // 0xffffffff: in the ZIP64 extra field
  uint64_t uncompressedSize = 0;
  uint16_t nameLength = 0;
  uint16_t extraLength = 0;

  // The whole header: the fixed part, the name and the extra field.
  size_t length() const {
    return kLocalHeaderLength + size_t{nameLength} + extraLength;
  }
};

// The kLocalHeaderLength bytes at fixed; nullopt when they do not start
// with the local header's signature.
std::optional<LocalHeader> ParseLocalHeader(const void* fixed);

// Replaces the sizes stated as 0xffffffff with the 64-bit ones of the ZIP64
// field in extra (the uncompressed size first). False when a size is
// maxed out and the field is missing or too short for it.
bool ReadZip64Sizes(LocalHeader& header, std::string_view extra);

}  // namespace zip::format
