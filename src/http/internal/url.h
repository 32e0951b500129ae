// Addresses for the HTTP client (internal to http): checking and
// normalising a request address, resolving a Location, the Referer form and
// the quoted, password-free form that errors show.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text.h"

namespace http {

// A request address that passed the checks, normalised by libcurl's parser.
struct Address {
  std::string url;     // what is requested: no user name or password
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case, IPv6 without brackets
  int port = 0;        // explicit or the scheme's default
};

// Checks an address, in this order: a parse error
// ("parse \"<url>\": missing protocol scheme"), a scheme other than http or
// https ("unsupported protocol scheme \"ftp\""), no host ("http: no Host in
// request URL"), then libcurl's parser. The error is the cause alone.
base::Result<Address> ParseAddress(std::string_view url);

// Resolves a Location header against the address it came from. The error is
// the parser's reason.
base::Result<std::string> ResolveLocation(std::string_view base,
                                          std::string_view location);

// The Referer a follow-up request of `from` to `to` carries: `from` without
// user information or fragment; empty from HTTPS to HTTP.
std::string RefererFor(std::string_view from, std::string_view to);

// The address as errors show it: any password replaced by "***".
std::string Redact(std::string_view url);

// The quoted form of a text in error texts (see base/text.h).
using base::text::Quote;

}  // namespace http
