#include "release/case_rule.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace release {
namespace {

struct Mapping {
  uint16_t from, to;
};

constexpr Mapping kUpper[] = {
#include "release/case_table.inc"
};

// The table is searched by code point; a table out of order would map some
// letters wrongly without failing anywhere else.
constexpr bool inOrder() {
  for (size_t i = 1; i < std::size(kUpper); ++i) {
    if (kUpper[i - 1].from >= kUpper[i].from) return false;
  }
  return true;
}
static_assert(inOrder(), "case_table.inc must be in code point order");

// Past the last code point: a byte that is not UTF-8 stands for itself and
// equals no character.
constexpr uint32_t kStrayByte = 0x110000;

// The mapped code point at text[at], and the bytes it takes.
size_t nextUpper(std::string_view text, size_t at, uint32_t& upper) {
  uint32_t rune = 0;
  const size_t n = base::text::DecodeRune(text, at, rune);
  if (n == 0) {
    upper = kStrayByte + static_cast<unsigned char>(text[at]);
    return 1;
  }
  upper = UpperRune(rune);
  return n;
}

void appendUtf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

}  // namespace

uint32_t UpperRune(uint32_t rune) {
  if (rune < 0x80) return rune >= 'a' && rune <= 'z' ? rune - 32 : rune;
  if (rune > 0xffff) return rune;
  const Mapping* end = std::end(kUpper);
  const Mapping* it =
      std::lower_bound(std::begin(kUpper), end, rune,
                       [](const Mapping& m, uint32_t r) { return m.from < r; });
  return it != end && it->from == rune ? it->to : rune;
}

std::string UpperCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    uint32_t upper = 0;
    const size_t n = nextUpper(text, at, upper);
    if (upper >= kStrayByte) {
      out += text[at];
    } else {
      appendUtf8(out, upper);
    }
    at += n;
  }
  return out;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    uint32_t x = 0, y = 0;
    i += nextUpper(a, i, x);
    j += nextUpper(b, j, y);
    if (x != y) return false;
  }
  return i == a.size() && j == b.size();
}

size_t HashIgnoringCase(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t at = 0; at < text.size();) {
    uint32_t upper = 0;
    at += nextUpper(text, at, upper);
    h = (h ^ upper) * 0x100000001b3ull;
  }
  return static_cast<size_t>(h);
}

}  // namespace release
