// Writing a text as a YAML scalar that reads back as exactly that text.
#include <string>

#include "base/text.h"
#include "yaml/internal/resolve.h"
#include "yaml/yaml.h"

namespace yaml {
namespace {

// YAML's printable characters less the line breaks (0x85, 0x2028, 0x2029)
// and the byte-order mark, which are escaped.
bool isPrintable(uint32_t c) {
  if (c == 0x2028 || c == 0x2029 || c == 0xFEFF) return false;
  return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool allPrintable(std::string_view s) {
  uint32_t c;
  for (size_t i = 0; i < s.size();) {
    size_t n = base::text::DecodeRune(s, i, c);
    if (n == 0 || !isPrintable(c)) return false;
    i += n;
  }
  return true;
}

// YAML 1.1 booleans, which other readers still take for booleans.
bool isOldBool(std::string_view s) {
  for (std::string_view b :
       {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on", "On",
        "ON", "off", "Off", "OFF"}) {
    if (s == b) return true;
  }
  return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$ (YAML 1.1 base 60).
bool isBase60(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || !isDigit(s[i])) return false;
  while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    if (i + 1 < s.size() && s[i] >= '0' && s[i] <= '5' && isDigit(s[i + 1])) {
      i += 2;
    } else if (i < s.size() && isDigit(s[i])) {
      ++i;
    } else {
      return false;
    }
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

bool readsAsText(std::string_view s) {
  return PlainTag(s) == "!!str" && !isOldBool(s) && !isBase60(s);
}

// Whether YAML's syntax lets a printable one-line text stand plain as a
// block value (the rules of libyaml's emitter).
bool plainAllowed(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  if (s.starts_with("---") || s.starts_with("...")) return false;
  auto blankAfter = [&](size_t i) {
    return i + 1 >= s.size() || s[i + 1] == ' ';
  };
  if (std::string_view("#,[]{}&*!|>'\"%@`").find(s[0]) !=
      std::string_view::npos) {
    return false;
  }
  if ((s[0] == '?' || s[0] == ':' || s[0] == '-') && blankAfter(0))
    return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == ':' && blankAfter(i)) return false;
    if (s[i] == '#' && s[i - 1] == ' ') return false;
  }
  return true;
}

void appendDoubleQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t c;
    size_t n = base::text::DecodeRune(s, i, c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (isPrintable(c)) {
      out.append(s.substr(i, n));
    } else {
      out += '\\';
      switch (c) {
        case 0x00:
          out += '0';
          break;
        case 0x07:
          out += 'a';
          break;
        case 0x08:
          out += 'b';
          break;
        case 0x09:
          out += 't';
          break;
        case 0x0A:
          out += 'n';
          break;
        case 0x0B:
          out += 'v';
          break;
        case 0x0C:
          out += 'f';
          break;
        case 0x0D:
          out += 'r';
          break;
        case 0x1B:
          out += 'e';
          break;
        case 0x85:
          out += 'N';
          break;
        case 0x2028:
          out += 'L';
          break;
        case 0x2029:
          out += 'P';
          break;
        default: {
          int digits = c <= 0xFF ? 2 : c <= 0xFFFF ? 4 : 8;
          out += digits == 2 ? 'x' : digits == 4 ? 'u' : 'U';
          for (int d = digits - 1; d >= 0; --d)
            out += kHex[(c >> (4 * d)) & 15];
        }
      }
    }
    i += n;
  }
  out += '"';
}

void appendSingleQuoted(std::string& out, std::string_view s) {
  out += '\'';
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
}

}  // namespace

void AppendScalar(std::string& out, std::string_view text) {
  if (!base::text::IsValidUtf8(text)) {
    out.append("!!binary ").append(Base64Encode(text));
  } else if (!allPrintable(text) || !readsAsText(text)) {
    appendDoubleQuoted(out, text);
  } else if (plainAllowed(text)) {
    out.append(text);
  } else {
    appendSingleQuoted(out, text);
  }
}

}  // namespace yaml
