// nginx on loopback, started by the test and stopped (by PID) when the
// Nginx object goes. One process serves:
//   kHttpsPort     https://quelt.test:<port>  HTTPS, HTTP/2 via ALPN, test CA
//   kHttpPort      http://quelt.test:<port>   plain HTTP/1.1
//   kUnknownCaPort HTTPS whose certificate comes from a CA nobody trusts
//   kWrongHostPort HTTPS whose certificate is valid only for other.test
//   kOldTlsPort    HTTPS offering TLS 1.1 only
//   kHttp1TlsPort  HTTPS without HTTP/2 (ALPN offers http/1.1 only)
//   kTls12Port     HTTPS offering TLS 1.2 and nothing newer
// All of them share one document root (Root(), filled with Put()) and these
// locations:
//   /hops/-/-/<path>   one relative 302 per "-/" segment, then /<path>
//                      (HopsPath(n, path) builds it)
//   /to-http/<path>    (HTTPS only) 302 to http://quelt.test:<kHttpPort>/<path>
//   /to-https/<path>   (HTTP only) 302 to
//   https://quelt.test:<kHttpsPort>/<path> /status/404        404 with the body
//   "Not Found" (text/plain) /status/500        500 with an empty body
//   /norange/<path>    /<path> from a server that ignores Range (max_ranges
//                      0: always the whole file, 200)
//   /cached/<path>     /<path> through a caching reverse proxy (proxy_cache
//                      in 64 KiB slices) in front of the plain HTTP server
// .yml and .txt files are served gzip-compressed to clients that accept it;
// everything else (.zip included) is sent as is, with Content-Length.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/net/ports.h"
#include "support/net/process.h"
#include "support/tempdir.h"

namespace testsupport::net {

// One request as the access log recorded it; "" where a header was absent.
struct AccessEntry {
  int port = 0;
  std::string protocol;  // "HTTP/1.1" or "HTTP/2.0"
  std::string method, uri;
  int status = 0;
  std::string host;  // the Host header (HTTP/1.1; HTTP/2 sends :authority)
  std::string userAgent, acceptEncoding, referer, accept, cookie, authorization,
      range, ifRange, cacheControl;
  int connection = 0;       // nginx's serial number of the connection
  std::string serverName;   // the TLS server name (SNI); "" for plain HTTP
  std::string tlsVersion;   // "TLSv1.3", "TLSv1.2"; "" for plain HTTP
  long long bytesSent = 0;  // of the body
};

class Nginx {
 public:
  // Starts nginx and waits until every port accepts connections. Throws
  // std::runtime_error (with nginx's error log) when it does not come up.
  // extraConfig is added to the kHttpsPort server, e.g.
  //   location = /latest-version.yml { return 404 "Not Found"; }
  explicit Nginx(const std::string& extraConfig = "");
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  const std::string& Root() const { return root_; }
  // Writes a file below the document root; path like "/latest-version.yml".
  void Put(const std::string& path, const std::string& content) const;

  // Addresses of a path ("/x") on each server.
  static std::string Url(const std::string& path);      // HTTPS, quelt.test
  static std::string HttpUrl(const std::string& path);  // HTTP, quelt.test
  static std::string UnknownCaUrl(const std::string& path);
  static std::string WrongHostUrl(const std::string& path);
  static std::string OldTlsUrl(const std::string& path);
  static std::string Http1TlsUrl(const std::string& path);
  static std::string Tls12Url(const std::string& path);
  // "/hops/" + "-/" * hops + path (path without its leading slash).
  static std::string HopsPath(int hops, const std::string& path);

  // The requests logged so far, oldest first. Waits up to 5 s until at least
  // atLeast entries are there (nginx logs a request after answering it).
  std::vector<AccessEntry> AccessLog(size_t atLeast = 0) const;

 private:
  TempDir dir_;
  std::string root_;
  std::unique_ptr<Process> process_;
};

// Waits up to timeoutMs until 127.0.0.1:port accepts a TCP connection.
bool WaitForPort(int port, int timeoutMs = 5000);

}  // namespace testsupport::net
