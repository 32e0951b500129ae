// A build without a faster library: zlib is the fast inflater too.
#include <zlib.h>

#include "zip/internal/inflater_backend.h"

namespace zip::format {

const char* const kFastInflaterName = "zlib";

std::unique_ptr<Inflater::Backend> MakeFastInflater() {
  return MakeZlibInflater();
}

uint32_t Crc32(uint32_t crc, const void* data, size_t size) {
  return static_cast<uint32_t>(
      crc32_z(crc, static_cast<const Bytef*>(data), size));
}

}  // namespace zip::format
