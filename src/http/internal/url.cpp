#include "http/internal/url.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace http {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

struct StringFree {
  void operator()(char* s) const { curl_free(s); }
};

// Parsing flags: Location headers in the wild hold spaces, stored as %20.
constexpr unsigned kParseFlags =
    CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;

base::Result<std::string> getPart(CURLU* u, CURLUPart part,
                                  unsigned flags = 0) {
  char* raw = nullptr;
  CURLUcode rc = curl_url_get(u, part, &raw, flags);
  std::unique_ptr<char, StringFree> owned(raw);
  if (rc != CURLUE_OK) return base::Error(curl_url_strerror(rc));
  return std::string(raw);
}

// The scheme: letters, digits, "+", "-" and "." before the first ":",
// starting with a letter. Empty when there is none.
base::Result<std::string> schemeOf(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string();
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Error("missing protocol scheme");
      return base::text::Lower(url.substr(0, i));
    }
    return std::string();
  }
  return std::string();
}

// The authority of "scheme://authority/..." as text, or npos when none.
std::pair<size_t, size_t> authority(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return {std::string_view::npos, 0};
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  return {start, end};
}

}  // namespace

base::Result<Address> ParseAddress(std::string_view url) {
  auto scheme = schemeOf(url);
  if (!scheme) {
    return base::Error("parse " + Quote(url) + ": " + scheme.error().message());
  }
  if (*scheme != "http" && *scheme != "https") {
    return base::Error("unsupported protocol scheme " + Quote(*scheme));
  }
  auto [start, end] = authority(url);
  std::string_view auth = start == std::string_view::npos
                              ? std::string_view()
                              : url.substr(start, end - start);
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth.remove_prefix(at + 1);
  if (auth.empty() || auth.front() == ':') {
    return base::Error("http: no Host in request URL");
  }

  UrlHandle u(curl_url());
  std::string text(url);
  CURLUcode rc =
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), kParseFlags);
  if (rc != CURLUE_OK) {
    return base::Error("parse " + Quote(url) + ": " + curl_url_strerror(rc));
  }
  // Credentials in the address are never sent.
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);

  Address a;
  a.scheme = *scheme;
  auto full = getPart(u.get(), CURLUPART_URL);
  auto host = getPart(u.get(), CURLUPART_HOST);
  auto port = getPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!full || !host || !port) {
    const base::Error& e = !full   ? full.error()
                           : !host ? host.error()
                                   : port.error();
    return base::Error("parse " + Quote(url) + ": " + e.message());
  }
  a.url = *full;
  a.host = base::text::Lower(*host);
  if (a.host.size() >= 2 && a.host.front() == '[') {
    a.host = a.host.substr(1, a.host.find(']') - 1);  // zone id dropped too
  }
  a.port = std::atoi(port->c_str());
  return a;
}

base::Result<std::string> ResolveLocation(std::string_view base,
                                          std::string_view location) {
  UrlHandle u(curl_url());
  std::string b(base), loc(location);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, b.c_str(), kParseFlags);
  if (rc == CURLUE_OK) {
    rc = curl_url_set(u.get(), CURLUPART_URL, loc.c_str(), kParseFlags);
  }
  if (rc != CURLUE_OK) return base::Error(curl_url_strerror(rc));
  return getPart(u.get(), CURLUPART_URL);
}

std::string RefererFor(std::string_view from, std::string_view to) {
  if (base::text::Lower(from.substr(0, 8)) == "https://" &&
      base::text::Lower(to.substr(0, 7)) == "http://") {
    return "";
  }
  std::string referer(from);
  auto [start, end] = authority(referer);
  if (start != std::string::npos) {
    size_t at = referer.rfind('@', end - 1);
    if (at != std::string::npos && at >= start)
      referer.erase(start, at + 1 - start);
  }
  size_t hash = referer.find('#');
  if (hash != std::string::npos) referer.erase(hash);
  return referer;
}

std::string Redact(std::string_view url) {
  std::string out(url);
  auto [start, end] = authority(out);
  if (start == std::string::npos) return out;
  size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return out;
  size_t colon = out.find(':', start);
  if (colon == std::string::npos || colon > at) return out;
  return out.replace(colon + 1, at - colon - 1, "***");
}

}  // namespace http
