// Changes to the central directory of an archive made by Build (no comment,
// no ZIP64 end record): its headers reordered or edited, the data as it is.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testsupport::zip {

inline uint32_t Load32(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;  // little-endian hosts only, as the tests run
}
inline void Store32(std::string& s, size_t at, uint32_t v) {
  std::memcpy(s.data() + at, &v, 4);
}

// The archive with its directory headers in the order of `order` (indexes
// into the directory as written), each first passed to edit with its index.
// In a header, the CRC-32 is at 16, the sizes at 20 and 24.
inline std::string EditDirectory(
    const std::string& archive, const std::vector<size_t>& order,
    const std::function<void(size_t, std::string&)>& edit = {}) {
  const size_t end = archive.size() - 22;
  if (Load32(archive, end) != 0x06054b50) throw std::runtime_error("end");
  const uint32_t directory = Load32(archive, end + 16);
  std::vector<std::string> headers;
  for (size_t at = directory; at < end;) {
    auto u16 = [&](size_t p) {
      return static_cast<size_t>(static_cast<unsigned char>(archive[p]) |
                                 static_cast<unsigned char>(archive[p + 1])
                                     << 8);
    };
    const size_t length = 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
    headers.push_back(archive.substr(at, length));
    at += length;
  }
  std::string out = archive.substr(0, directory);
  for (size_t i : order) {
    std::string header = headers.at(i);
    if (edit) edit(i, header);
    out += header;
  }
  return out + archive.substr(end);
}

}  // namespace testsupport::zip
