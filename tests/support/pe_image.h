// A small Windows program image for tests on any system: a PE32+ file with
// a resource section holding version information, as windres writes it,
// with the string UpdaterVersion when one is given. It does not run; it is
// read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace testsupport {

namespace pe_detail {

inline void put16(std::string& s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string& s, size_t at, uint32_t v) {
  put16(s, at, v & 0xffff);
  put16(s, at + 2, v >> 16);
}
inline void pad4(std::string& s) {
  while (s.size() % 4) s.push_back('\0');
}
inline std::string utf16z(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out + std::string(2, '\0');
}
// One block of version information: header, key, value, children.
inline std::string block(const std::string& key, const std::string& value,
                         uint32_t valueLength, uint32_t type,
                         const std::string& children) {
  std::string s(6, '\0');
  s += utf16z(key);
  pad4(s);
  s += value;
  pad4(s);
  s += children;
  put16(s, 0, static_cast<uint32_t>(s.size()));
  put16(s, 2, valueLength);
  put16(s, 4, type);
  pad4(s);
  return s;
}

}  // namespace pe_detail

// The image, its resource data padded with filler (to give it a size).
inline std::string PeImage(const std::optional<std::string>& updaterVersion,
                           const std::string& filler = "") {
  using namespace pe_detail;
  std::string strings =
      block("ProductName", utf16z("quelt-updater"), 14, 1, "");
  if (updaterVersion) {
    strings += block("UpdaterVersion", utf16z(*updaterVersion),
                     static_cast<uint32_t>(updaterVersion->size() + 1), 1, "");
  }
  std::string fixed(52, '\0');
  put32(fixed, 0, 0xFEEF04BD);
  const std::string info = block(
      "VS_VERSION_INFO", fixed, 52, 0,
      block("StringFileInfo", "", 0, 1, block("040904B0", "", 0, 1, strings)));

  // Type 16 (version), name 1, language 0x409, then the data entry.
  std::string rsrc(0x58, '\0');
  put16(rsrc, 14, 1);
  put32(rsrc, 16, 16);
  put32(rsrc, 20, 0x80000000u | 0x18);
  put16(rsrc, 0x18 + 14, 1);
  put32(rsrc, 0x18 + 16, 1);
  put32(rsrc, 0x18 + 20, 0x80000000u | 0x30);
  put16(rsrc, 0x30 + 14, 1);
  put32(rsrc, 0x30 + 16, 0x409);
  put32(rsrc, 0x30 + 20, 0x48);
  put32(rsrc, 0x48, 0x1000 + 0x58);
  put32(rsrc, 0x48 + 4, static_cast<uint32_t>(info.size()));
  rsrc += info + filler;

  std::string image(0x200, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  put32(image, 0x3c, 0x40);
  image.replace(0x40, 4, std::string("PE\0\0", 4));
  put16(image, 0x44, 0x8664);  // machine: x86-64
  put16(image, 0x46, 1);       // one section
  put16(image, 0x54, 240);     // optional header: PE32+ with 16 directories
  put16(image, 0x58, 0x20b);
  put32(image, 0x58 + 108, 16);
  put32(image, 0x58 + 112 + 2 * 8, 0x1000);  // resources
  put32(image, 0x58 + 112 + 2 * 8 + 4, static_cast<uint32_t>(rsrc.size()));
  const size_t section = 0x58 + 240;
  image.replace(section, 5, ".rsrc");
  put32(image, section + 8, static_cast<uint32_t>(rsrc.size()));
  put32(image, section + 12, 0x1000);
  put32(image, section + 16, static_cast<uint32_t>(rsrc.size()));
  put32(image, section + 20, 0x200);
  return image + rsrc;
}

}  // namespace testsupport
