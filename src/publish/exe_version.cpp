#include "publish/exe_version.h"

#include <charconv>
#include <optional>

#include "base/text.h"

namespace publish {
namespace {

constexpr uint32_t kResourceVersion = 16;  // RT_VERSION
constexpr std::u16string_view kKey = u"UpdaterVersion";
constexpr int kMaxDepth = 4;  // root, StringFileInfo, a table, its strings

// Little-endian reads that give nothing past the end.
struct Bytes {
  std::string_view data;
  std::optional<uint32_t> u16(size_t at) const {
    if (at > data.size() || data.size() - at < 2) return std::nullopt;
    return static_cast<uint32_t>(static_cast<unsigned char>(data[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(data[at + 1])) << 8;
  }
  std::optional<uint32_t> u32(size_t at) const {
    auto lo = u16(at), hi = u16(at + 2);
    if (!lo || !hi) return std::nullopt;
    return *lo | *hi << 16;
  }
  // UTF-16 text from at up to a NUL before end; its length in characters.
  std::optional<std::u16string> text(size_t at, size_t end) const {
    std::u16string out;
    for (; at + 2 <= end; at += 2) {
      auto c = u16(at);
      if (!c) return std::nullopt;
      if (*c == 0) return out;
      out.push_back(static_cast<char16_t>(*c));
    }
    return std::nullopt;
  }
};

size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// The version information block of the image, as bytes.
std::optional<std::string_view> versionBlock(Bytes pe) {
  auto peAt = pe.u32(0x3c);
  if (pe.data.substr(0, 2) != "MZ" || !peAt ||
      pe.data.substr(*peAt, 4) != std::string_view("PE\0\0", 4)) {
    return std::nullopt;
  }
  const size_t coff = *peAt + 4;
  auto sections = pe.u16(coff + 2), optionalSize = pe.u16(coff + 16);
  const size_t optional = coff + 20;
  auto magic = pe.u16(optional);
  if (!sections || !optionalSize || !magic) return std::nullopt;
  const size_t directories = optional + (*magic == 0x20b ? 112 : 96);
  auto resourceRva = pe.u32(directories + 2 * 8);
  if (!resourceRva || *resourceRva == 0) return std::nullopt;
  // A relative virtual address as a place in the file.
  const size_t table = optional + *optionalSize;
  auto offsetOf = [&](uint32_t rva) -> std::optional<size_t> {
    for (uint32_t i = 0; i < *sections; ++i) {
      const size_t s = table + i * 40;
      auto virtualSize = pe.u32(s + 8), address = pe.u32(s + 12),
           rawSize = pe.u32(s + 16), raw = pe.u32(s + 20);
      if (!virtualSize || !address || !rawSize || !raw) return std::nullopt;
      if (rva >= *address && rva - *address < *rawSize)
        return size_t{*raw} + (rva - *address);
    }
    return std::nullopt;
  };
  auto root = offsetOf(*resourceRva);
  if (!root) return std::nullopt;
  // Type, name, language: the first entry of the version type at each level.
  size_t dir = *root;
  for (int level = 0; level < 3; ++level) {
    auto named = pe.u16(dir + 12), ids = pe.u16(dir + 14);
    if (!named || !ids) return std::nullopt;
    std::optional<uint32_t> next;
    for (uint32_t i = 0; i < *named + *ids && !next; ++i) {
      auto id = pe.u32(dir + 16 + i * 8), to = pe.u32(dir + 20 + i * 8);
      if (!id || !to) return std::nullopt;
      if (level == 0 && *id != kResourceVersion) continue;
      next = *to;
    }
    if (!next) return std::nullopt;
    const bool subdirectory = (*next & 0x80000000u) != 0;
    if (subdirectory != (level < 2)) return std::nullopt;
    dir = *root + (*next & 0x7fffffffu);
  }
  auto dataRva = pe.u32(dir), size = pe.u32(dir + 4);
  if (!dataRva || !size) return std::nullopt;
  auto at = offsetOf(*dataRva);
  if (!at || *at > pe.data.size() || pe.data.size() - *at < *size)
    return std::nullopt;
  return pe.data.substr(*at, *size);
}

// Looks for the key among the blocks from at to end, depth levels deep.
std::optional<std::u16string> findString(Bytes block, size_t at, size_t end,
                                         int depth) {
  while (depth < kMaxDepth && at + 6 <= end) {
    auto length = block.u16(at), valueLength = block.u16(at + 2),
         type = block.u16(at + 4);
    if (!length || !valueLength || !type || *length < 6 || at + *length > end) {
      return std::nullopt;
    }
    const size_t stop = at + *length;
    auto key = block.text(at + 6, stop);
    if (!key) return std::nullopt;
    const size_t value = align4(at + 6 + (key->size() + 1) * 2);
    if (*key == kKey && *type == 1) return block.text(value, stop);
    const size_t valueBytes = *type == 1 ? *valueLength * 2 : *valueLength;
    if (auto found =
            findString(block, align4(value + valueBytes), stop, depth + 1)) {
      return found;
    }
    at = align4(stop);
  }
  return std::nullopt;
}

}  // namespace

base::Result<int64_t> UpdaterVersionOf(std::string_view image,
                                       const std::string& path) {
  auto block = versionBlock(Bytes{image});
  if (!block) {
    if (image.substr(0, 2) != "MZ")
      return base::Error("updater " + path + " is not a Windows program");
    return base::Error("updater " + path +
                       " has no UpdaterVersion in its version information");
  }
  auto text = findString(Bytes{*block}, 0, block->size(), 0);
  if (!text) {
    return base::Error("updater " + path +
                       " has no UpdaterVersion in its version information");
  }
  std::string narrow;
  for (char16_t c : *text)
    narrow.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  int64_t version = 0;
  const char* end = narrow.data() + narrow.size();
  auto parsed = std::from_chars(narrow.data(), end, version);
  if (narrow.empty() || parsed.ec != std::errc() || parsed.ptr != end ||
      version < 1) {
    return base::Error("updater " + path + ": UpdaterVersion " +
                       base::text::Quote(narrow) +
                       " is not a whole number above 0");
  }
  return version;
}

}  // namespace publish
