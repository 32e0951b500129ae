#include "zip/internal/format.h"

#include <algorithm>
#include <utility>

namespace zip::format {

std::optional<LocalHeader> ParseLocalHeader(const void* fixed) {
  const auto* h = static_cast<const uint8_t*>(fixed);
  if (Load32(h) != kLocalHeaderSignature) return std::nullopt;
  LocalHeader header;
  header.flags = Load16(h + 6);
  header.method = Load16(h + 8);
  header.crc32 = Load32(h + 14);
  header.compressedSize = Load32(h + 18);
  header.uncompressedSize = Load32(h + 22);
  header.nameLength = Load16(h + 26);
  header.extraLength = Load16(h + 28);
  return header;
}

bool ReadZip64Sizes(LocalHeader& header, std::string_view extra) {
  const bool bigUncompressed = header.uncompressedSize == 0xffffffff;
  const bool bigCompressed = header.compressedSize == 0xffffffff;
  if (!bigUncompressed && !bigCompressed) return true;
  while (extra.size() >= 4) {
    const uint16_t tag = Load16(extra.data());
    const size_t size =
        std::min<size_t>(Load16(extra.data() + 2), extra.size() - 4);
    std::string_view field = extra.substr(4, size);
    extra.remove_prefix(4 + size);
    if (tag != kZip64ExtraId) continue;
    for (auto [big, value] :
         {std::pair{bigUncompressed, &header.uncompressedSize},
          std::pair{bigCompressed, &header.compressedSize}}) {
      if (!big) continue;
      if (field.size() < 8) return false;
      *value = Load64(field.data());
      field.remove_prefix(8);
    }
    return true;
  }
  return false;
}

}  // namespace zip::format
