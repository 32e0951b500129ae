// Resolution of scalars: the YAML 1.2 core schema, widened by 0777-style
// octals and "_" separators in numbers; sexagesimal numbers are strings.
#include "yaml/internal/resolve.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace yaml {
namespace {

constexpr std::string_view kNullTag = "!!null";
constexpr std::string_view kBoolTag = "!!bool";
constexpr std::string_view kStrTag = "!!str";
constexpr std::string_view kIntTag = "!!int";
constexpr std::string_view kFloatTag = "!!float";
constexpr std::string_view kTimestampTag = "!!timestamp";
constexpr std::string_view kBinaryTag = "!!binary";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool resolvable(std::string_view tag) {
  return tag.empty() || tag == kStrTag || tag == kBoolTag || tag == kIntTag ||
         tag == kFloatTag || tag == kNullTag || tag == kTimestampTag;
}

// Whole numbers with their base from the prefix: an optional sign (signed
// form only), then 0x, 0o, 0b, a leading 0 for octal, or decimal.
enum class IntParse { kOk, kSyntax, kRange };

IntParse parseUnsigned(std::string_view s, uint64_t& out) {
  if (s.empty()) return IntParse::kSyntax;
  unsigned base = 10;
  if (s[0] == '0') {
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (isDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = static_cast<unsigned>((c | 0x20) - 'a') + 10;
    } else {
      return IntParse::kSyntax;
    }
    if (d >= base) return IntParse::kSyntax;
    if (n > (UINT64_MAX - d) / base) overflow = true;
    n = n * base + d;
  }
  out = n;
  return overflow ? IntParse::kRange : IntParse::kOk;
}

IntParse parseSigned(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  IntParse r = parseUnsigned(s, u);
  if (r != IntParse::kOk) return r;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if (neg ? u > kLimit : u >= kLimit) return IntParse::kRange;
  out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return IntParse::kOk;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool floatSyntax(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// A float of valid syntax; an overflow to infinity is not a number.
std::optional<double> parseFloat(std::string_view s) {
  std::string text(s);
  errno = 0;
  double v = std::strtod(text.c_str(), nullptr);
  if (std::isinf(v)) return std::nullopt;
  return v;
}

// A timestamp's number field: one or two digits, or (fixed) exactly two.
bool num(std::string_view& s, bool fixed, int& out) {
  if (s.empty() || !isDigit(s[0])) return false;
  if (s.size() < 2 || !isDigit(s[1])) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool take(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// h:m:s with an optional fraction ("." or "," and digits).
bool clock(std::string_view& s) {
  int h, m, sec;
  if (!num(s, false, h) || h >= 24 || !take(s, ':') || !num(s, false, m) ||
      m >= 60 || !take(s, ':') || !num(s, false, sec) || sec >= 60) {
    return false;
  }
  if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && isDigit(s[1])) {
    s.remove_prefix(1);
    while (!s.empty() && isDigit(s[0])) s.remove_prefix(1);
  }
  return true;
}

// "Z" or "+hh:mm" / "-hh:mm".
bool zone(std::string_view& s) {
  if (take(s, 'Z')) return true;
  if (s.size() < 6 || (s[0] != '+' && s[0] != '-') || s[3] != ':') return false;
  std::string_view h = s.substr(1, 2), m = s.substr(4, 2);
  int hh, mm;
  if (!num(h, true, hh) || !num(m, true, mm) || hh > 24 || mm > 60)
    return false;
  s.remove_prefix(6);
  return true;
}

Resolved make(ScalarKind kind, std::string_view tag) {
  Resolved r;
  r.kind = kind;
  r.tag = tag;
  return r;
}

// What the first character of a scalar allows it to be, so that most texts
// are told to be strings without trying each form.
enum class Start {
  kEmpty,         // nothing: null
  kSign,          // "+" or "-": a number or an infinity
  kDigit,         // a number or a timestamp
  kDot,           // a float or ".inf" / ".nan"
  kKeywordStart,  // a letter or "~" that may begin null, true or false
  kOther,         // only a string
};

Start startOf(std::string_view in) {
  if (in.empty()) return Start::kEmpty;
  char c = in[0];
  if (c == '+' || c == '-') return Start::kSign;
  if (isDigit(c)) return Start::kDigit;
  if (c == '.') return Start::kDot;
  if (std::string_view("yYnNtTfFoO~").find(c) != std::string_view::npos) {
    return Start::kKeywordStart;
  }
  return Start::kOther;
}

// What a scalar reads as under a resolvable tag ("" for a plain one).
Resolved resolveText(std::string_view tag, std::string_view in) {
  const Start start = startOf(in);
  if (start == Start::kOther || tag == kStrTag) {
    return make(ScalarKind::kString, kStrTag);
  }

  if (in.empty() || in == "~" || in == "null" || in == "Null" || in == "NULL") {
    return make(ScalarKind::kNull, kNullTag);
  }
  if (in == "true" || in == "True" || in == "TRUE" || in == "false" ||
      in == "False" || in == "FALSE") {
    Resolved r = make(ScalarKind::kBool, kBoolTag);
    r.i = in[0] == 't' || in[0] == 'T';
    return r;
  }
  for (std::string_view inf : {".inf", ".Inf", ".INF", "+.inf", "+.Inf",
                               "+.INF", "-.inf", "-.Inf", "-.INF"}) {
    if (in == inf) {
      Resolved r = make(ScalarKind::kFloat, kFloatTag);
      r.f = in[0] == '-' ? -HUGE_VAL : HUGE_VAL;
      return r;
    }
  }
  if (in == ".nan" || in == ".NaN" || in == ".NAN") {
    Resolved r = make(ScalarKind::kFloat, kFloatTag);
    r.f = std::nan("");
    return r;
  }

  if (start == Start::kDot) {
    if (floatSyntax(in)) {
      if (auto f = parseFloat(in)) {
        Resolved r = make(ScalarKind::kFloat, kFloatTag);
        r.f = *f;
        return r;
      }
    }
  } else if (start == Start::kDigit || start == Start::kSign) {
    if ((tag.empty() || tag == kTimestampTag) && IsTimestamp(in)) {
      return make(ScalarKind::kTimestamp, kTimestampTag);
    }
    std::string plain;
    plain.reserve(in.size());
    for (char c : in) {
      if (c != '_') plain.push_back(c);
    }
    Resolved r = make(ScalarKind::kInt, kIntTag);
    if (parseSigned(plain, r.i) == IntParse::kOk) return r;
    if (plain[0] != '+' && plain[0] != '-' &&
        parseUnsigned(plain, r.u) == IntParse::kOk) {
      r.kind = ScalarKind::kUint;
      return r;
    }
    if (floatSyntax(plain)) {
      if (auto f = parseFloat(plain)) {
        r = make(ScalarKind::kFloat, kFloatTag);
        r.f = *f;
        return r;
      }
    }
  }
  return make(ScalarKind::kString, kStrTag);
}

}  // namespace

bool IsTimestamp(std::string_view s) {
  // "2006-1-2", "2006-1-2T15:4:5.9Z07:00" (or "t"), "2006-1-2 15:4:5.9".
  if (s.size() < 5) return false;
  for (int i = 0; i < 4; ++i) {
    if (!isDigit(s[static_cast<size_t>(i)])) return false;
  }
  int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 +
             (s[3] - '0');
  s.remove_prefix(4);
  int month, day;
  if (!take(s, '-') || !num(s, false, month) || month < 1 || month > 12 ||
      !take(s, '-') || !num(s, false, day) || day < 1 ||
      day > daysIn(month, year)) {
    return false;
  }
  if (s.empty()) return true;
  if (s[0] == 'T' || s[0] == 't') {
    s.remove_prefix(1);
    return clock(s) && zone(s) && s.empty();
  }
  if (s[0] != ' ') return false;
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return clock(s) && s.empty();
}

std::string_view PlainTag(std::string_view text) {
  return resolveText("", text).tag;
}

base::Result<Resolved> ResolveScalar(const Node& node) {
  std::string_view tag = node.tag;
  if (tag == kStrTag) return make(ScalarKind::kString, kStrTag);
  if (tag == kBinaryTag) {
    auto bytes = Base64Decode(node.value);
    if (!bytes)
      return base::Error("yaml: !!binary value contains invalid base64 data");
    Resolved r = make(ScalarKind::kString, kBinaryTag);
    r.binary = true;
    r.bytes = std::move(*bytes);
    return r;
  }
  if (!resolvable(tag)) return make(ScalarKind::kString, tag);

  Resolved r = resolveText(tag, node.value);
  if (tag.empty() || tag == r.tag) return r;
  if (tag == kFloatTag && r.kind == ScalarKind::kInt) {
    Resolved f = make(ScalarKind::kFloat, kFloatTag);
    f.f = static_cast<double>(r.i);
    return f;
  }
  std::string msg = "yaml: cannot decode ";
  msg.append(r.tag).append(" `").append(node.value).append("` as a ");
  msg.append(tag);
  return base::Error(std::move(msg));
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v =
        static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
        static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
        static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]))
                 << 16;
    if (rest == 2)
      v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  if (s.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (isDigit(c)) return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = 0;
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = k >= 4 - static_cast<size_t>(pad) ? 0 : value(s[i + k]);
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace yaml
