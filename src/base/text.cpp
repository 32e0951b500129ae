#include "base/text.h"

namespace base::text {
namespace {

// Roughly Unicode's graphic characters: what Quote leaves unescaped.
bool isPrint(uint32_t c) {
  if (c < 0x80) return c >= 0x20 && c != 0x7F;
  if (c <= 0xA0 || c == 0xAD || c == 0x61C || c == 0x6DD || c == 0x70F ||
      c == 0x8E2 || c == 0x1680 || c == 0x180E || c == 0x202F || c == 0x205F ||
      c == 0x3000 || c == 0xFEFF || c == 0x110BD || c == 0x110CD ||
      c == 0xE0001) {
    return false;
  }
  struct Range {
    uint32_t lo, hi;
  };
  static constexpr Range kNot[] = {
      {0x600, 0x605},     {0x890, 0x891},     {0x2000, 0x200F},
      {0x2028, 0x202E},   {0x2060, 0x206F},   {0xE000, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFFF9, 0xFFFB},   {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF}};
  for (const Range& r : kNot) {
    if (c >= r.lo && c <= r.hi) return false;
  }
  return (c & 0xFFFE) != 0xFFFE;
}

}  // namespace

size_t DecodeRune(std::string_view s, size_t at, uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[at]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 1, cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2, cp = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3, cp = c & 0x07u;
  } else {
    return 0;
  }
  if (at + n >= s.size()) return 0;
  for (size_t k = 1; k <= n; ++k) {
    unsigned char t = static_cast<unsigned char>(s[at + k]);
    if ((t & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (t & 0x3Fu);
  }
  if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return n + 1;
}

bool IsValidUtf8(std::string_view s) {
  uint32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = DecodeRune(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A text in double quotes with the escapes text.h lists.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  auto hex = [&](uint32_t v, int digits) {
    for (int d = digits - 1; d >= 0; --d) out += kHex[(v >> (4 * d)) & 15];
  };
  for (size_t i = 0; i < s.size();) {
    uint32_t c;
    size_t n = DecodeRune(s, i, c);
    if (n == 0) {
      out += "\\x";
      hex(static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (isPrint(c)) {
      out.append(s.substr(i, n));
    } else {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            hex(c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            hex(c, 4);
          } else {
            out += "\\U";
            hex(c, 8);
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace base::text
