// Proxy choice for the HTTP client (internal to http), from the usual
// environment variables, read per request.
#pragma once

#include <string>
#include <string_view>

namespace http {

// The proxy settings: each upper-case variable, else its lower-case form
// when the first is unset or empty.
struct ProxyEnv {
  std::string httpsProxy;  // HTTPS_PROXY, https_proxy
  std::string httpProxy;   // HTTP_PROXY, http_proxy
  std::string noProxy;     // NO_PROXY, no_proxy
};
ProxyEnv ProxyEnvFromEnvironment();

// The proxy for a request to scheme://host:port (host in lower case, IPv6
// without brackets) as a URL libcurl takes, or "" for a direct connection.
// "localhost" and loopback addresses are always direct. NO_PROXY lists, by
// commas: "*" (all), IP addresses, CIDR ranges, and domains ("foo.com"
// matches it and its subdomains, ".foo.com" and "*.foo.com" only the
// subdomains), each optionally with ":port". A proxy value without the
// scheme http, https or socks5 is read as an http address.
std::string ProxyFor(const ProxyEnv& env, std::string_view scheme,
                     std::string_view host, int port);

}  // namespace http
