/*
 * Works out which proxy URL, if any, a request goes through. ProxyEnvFromEnvironment takes a
 * snapshot of the settings, and ProxyFor picks the value for the scheme, drops it for local hosts
 * and for hosts the exclusion list covers, then normalizes its scheme. Addresses are parsed by
 * hand into one 16-byte form, so IPv4 and IPv6 share the same equality and prefix comparisons. An
 * empty result means a direct connection at every exit. Nothing is cached or shared between calls.
 */
#include "http/internal/proxy.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/text.h"

namespace http {
namespace {

std::string getenvOr(const char* upper, const char* lowerName) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lowerName);
  // A std::string must not be built from a null pointer, so a variable missing in both spellings
  // becomes "".
  return v ? v : "";
}

// An IP address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form.
using Ip = std::array<unsigned char, 16>;

// Dotted-quad IPv4: four decimal parts of at most 255, no leading zeros.
bool parseV4(std::string_view s, unsigned char* out) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    size_t n = 0;
    unsigned value = 0;
    // Reading up to four digits lets an overlong part show as n == 4 below, while value stays at
    // most 9999 and cannot overflow.
    while (n < s.size() && n < 4 &&
           std::isdigit(static_cast<unsigned char>(s[n]))) {
      value = value * 10 + static_cast<unsigned>(s[n] - '0');
      ++n;
    }
    if (n == 0 || n > 3 || value > 255 || (n > 1 && s.front() == '0')) {
      return false;
    }
    out[part] = static_cast<unsigned char>(value);
    s.remove_prefix(n);
  }
  return s.empty();
}

// IPv6 with "::" and an optional IPv4 tail.
bool parseV6(std::string_view s, unsigned char* out) {
  std::array<unsigned char, 16> ip{};
  int filled = 0, gap = -1;
  if (s.starts_with("::")) {
    gap = 0;
    s.remove_prefix(2);
  }
  while (!s.empty()) {
    if (filled <= 12 && s.find('.') != std::string_view::npos &&
        s.find(':') == std::string_view::npos) {
      if (!parseV4(s, ip.data() + filled)) return false;
      filled += 4;
      s = {};
      break;
    }
    size_t n = 0;
    unsigned value = 0;
    while (n < s.size() && n < 5 &&
           std::isxdigit(static_cast<unsigned char>(s[n]))) {
      char c =
          static_cast<char>(std::tolower(static_cast<unsigned char>(s[n])));
      value =
          value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
      ++n;
    }
    // Each group writes two bytes, so filled may be at most 14 here or the write would run past
    // the array.
    if (n == 0 || n > 4 || filled > 14) return false;
    ip[static_cast<size_t>(filled)] = static_cast<unsigned char>(value >> 8);
    ip[static_cast<size_t>(filled) + 1] = static_cast<unsigned char>(value);
    filled += 2;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s.front() != ':') return false;
    s.remove_prefix(1);
    if (!s.empty() && s.front() == ':') {
      if (gap >= 0) return false;
      gap = filled;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return false;
    }
  }
  // Without "::" all 16 bytes must be given; with it at most 14, so the gap stands for at least
  // one zero group.
  if (gap < 0 ? filled != 16 : filled > 14) return false;
  if (gap >= 0) {
    int move = filled - gap;
    // Moves the groups after the gap to the end. For "fe80::1", filled is 4 and gap 2, so bytes
    // 2-3 go to 14-15 and the 12 bytes from 2 on are zeroed. The ranges can overlap, hence
    // memmove.
    std::memmove(ip.data() + 16 - move, ip.data() + gap,
                 static_cast<size_t>(move));
    std::memset(ip.data() + gap, 0, static_cast<size_t>(16 - move - gap));
  }
  std::memcpy(out, ip.data(), 16);
  return true;
}

std::optional<Ip> parseIp(std::string_view text) {
  Ip ip{};
  if (parseV4(text, ip.data() + 12)) {
    ip[10] = ip[11] = 0xff;
    return ip;
  }
  // A failed parseV4 may have left bytes in ip; parseV6 overwrites all 16 when it succeeds.
  if (text.find(':') != std::string_view::npos && parseV6(text, ip.data())) {
    return ip;
  }
  return std::nullopt;
}

bool isV4(const Ip& ip) {
  static const unsigned char kPrefix[12] = {0, 0, 0, 0, 0,    0,
                                            0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefix, 12) == 0;
}

bool isLoopback(const Ip& ip) {
  if (isV4(ip)) return ip[12] == 127;
  static const Ip kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kV6Loopback;
}

bool prefixMatches(const Ip& a, const Ip& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // With bits = 20 the first two bytes compare whole and the third under 0xf0. Zero bits match
    // every address.
    int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// "a.b.c.d/n" or "v6/n"; false when entry is no CIDR range.
bool cidrContains(std::string_view entry, const Ip& ip, bool* isCidr) {
  size_t slash = entry.find('/');
  *isCidr = false;
  if (slash == std::string_view::npos) return false;
  auto net = parseIp(entry.substr(0, slash));
  std::string bitsText(entry.substr(slash + 1));
  // At most three digits keeps atoi well within int.
  if (!net || bitsText.empty() || bitsText.size() > 3 ||
      bitsText.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int bits = std::atoi(bitsText.c_str());
  bool v4 = entry.substr(0, slash).find(':') == std::string_view::npos;
  if (bits > (v4 ? 32 : 128)) return false;
  *isCidr = true;
  if (v4 != isV4(ip)) return false;
  return prefixMatches(*net, ip, v4 ? bits + 96 : bits);
}

// Splits "host:port" or "[v6]:port"; a bare host (IPv6 included) has no port.
void splitHostPort(std::string_view entry, std::string_view* host,
                   std::string_view* port) {
  *host = entry;
  *port = {};
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close != std::string_view::npos) {
      *host = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':') {
        *port = entry.substr(close + 2);
      }
    }
    return;
  }
  size_t colon = entry.find(':');
  // Exactly one colon separates a port; two or more mean a bare IPv6 address, left whole.
  if (colon != std::string_view::npos &&
      entry.find(':', colon + 1) == std::string_view::npos) {
    *host = entry.substr(0, colon);
    *port = entry.substr(colon + 1);
  }
}

// True when NO_PROXY sends host:port directly.
bool bypassed(std::string_view noProxy, std::string_view host, int port) {
  const std::string portText = std::to_string(port);
  const auto ip = parseIp(host);
  while (!noProxy.empty()) {
    size_t comma = noProxy.find(',');
    std::string entry =
        base::text::Lower(base::text::TrimSpace(noProxy.substr(0, comma)));
    noProxy = comma == std::string_view::npos ? std::string_view()
                                              : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    bool isCidr = false;
    if (ip && cidrContains(entry, *ip, &isCidr)) return true;
    // A valid range that does not hold the address is finished with, and must not be tried as a
    // host name.
    if (isCidr) continue;
    std::string_view entryHost, entryPort;
    splitHostPort(entry, &entryHost, &entryPort);
    if (entryHost.empty()) continue;
    bool portOk = entryPort.empty() || entryPort == portText;
    if (auto entryIp = parseIp(entryHost)) {
      // Comparing bytes rather than text lets different spellings of one IPv6 address match.
      if (ip && *ip == *entryIp && portOk) return true;
      continue;
    }
    std::string domain(entryHost);
    if (domain.starts_with("*.")) domain.erase(0, 1);
    // The leading dot keeps matches on label boundaries: "foo.com" becomes ".foo.com", which fits
    // "a.foo.com" but not "barfoo.com". The host itself is then compared without the dot.
    bool matchItself = domain.front() != '.';
    if (matchItself) domain.insert(0, ".");
    if ((host.ends_with(domain) ||
         (matchItself && host == std::string_view(domain).substr(1))) &&
        portOk) {
      return true;
    }
  }
  return false;
}

}  // namespace

ProxyEnv ProxyEnvFromEnvironment() {
  return {getenvOr("HTTPS_PROXY", "https_proxy"),
          getenvOr("HTTP_PROXY", "http_proxy"),
          getenvOr("NO_PROXY", "no_proxy")};
}

std::string ProxyFor(const ProxyEnv& env, std::string_view scheme,
                     std::string_view host, int port) {
  std::string proxy(scheme == "https" ? env.httpsProxy : env.httpProxy);
  if (proxy.empty()) return "";
  if (host == "localhost") return "";
  if (auto ip = parseIp(host); ip && isLoopback(*ip)) return "";
  if (bypassed(env.noProxy, host, port)) return "";
  // The lowered copy only serves to recognize the scheme; the result is built from the original,
  // since a user name or password in it may be case-sensitive.
  std::string l = base::text::Lower(proxy);
  if (l.starts_with("socks5://")) {
    // The SOCKS5 proxy resolves the name, not this machine.
    return "socks5h://" + proxy.substr(9);
  }
  if (l.starts_with("http://") || l.starts_with("https://")) return proxy;
  return "http://" + proxy;
}

}  // namespace http
