// Content that keeps an entry's CRC-32 while its bytes differ: what someone
// replacing an entry would make, so that only a cryptographic digest can
// tell it from the original.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport::zip {

inline uint32_t Crc32(std::string_view bytes) {
  return static_cast<uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()),
              static_cast<uInt>(bytes.size())));
}

// Changes the last four bytes of data (at least four long) so that its
// CRC-32 becomes want. The CRC of a text of fixed length is affine in its
// bits, so the flips that give want solve a 32x32 system over GF(2).
inline void ForceCrc32(std::string& data, uint32_t want) {
  const size_t at = data.size() - 4;
  auto flip = [&](std::string& s, int bit) {
    s[at + bit / 8] = static_cast<char>(s[at + bit / 8] ^ (1 << (bit % 8)));
  };
  const uint32_t base = Crc32(data);
  // Rows: the change of the CRC a set of flips makes, and that set.
  std::vector<std::pair<uint32_t, uint32_t>> rows;
  for (int bit = 0; bit < 32; ++bit) {
    std::string flipped = data;
    flip(flipped, bit);
    rows.push_back({Crc32(flipped) ^ base, 1u << bit});
  }
  uint32_t target = want ^ base, flips = 0;
  size_t r = 0;
  for (int b = 31; b >= 0; --b) {
    size_t pivot = r;
    while (pivot < rows.size() && !((rows[pivot].first >> b) & 1)) ++pivot;
    if (pivot == rows.size()) continue;  // never for CRC-32
    std::swap(rows[r], rows[pivot]);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (i != r && ((rows[i].first >> b) & 1)) {
        rows[i].first ^= rows[r].first;
        rows[i].second ^= rows[r].second;
      }
    }
    if ((target >> b) & 1) {
      target ^= rows[r].first;
      flips ^= rows[r].second;
    }
    ++r;
  }
  for (int bit = 0; bit < 32; ++bit) {
    if ((flips >> bit) & 1) flip(data, bit);
  }
}

}  // namespace testsupport::zip
