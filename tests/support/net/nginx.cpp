#include "support/net/nginx.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/net/certs.h"

namespace testsupport::net {
namespace {

std::string port(int p) { return std::to_string(p); }

// The locations every server has.
std::string commonLocations(const std::string& dir) {
  return R"(
    location ~ ^/hops/-/(.*)$ { return 302 /hops/$1; }
    location ~ ^/hops/(.*)$ { rewrite ^/hops/(.*)$ /$1 last; }
    location = /status/404 { default_type text/plain; return 404 "Not Found"; }
    location = /status/500 { error_page 500 /.empty-page; return 500; }
    location = /.empty-page { internal; alias )" +
         dir + R"(/empty; }
    location /norange/ { max_ranges 0; rewrite ^/norange/(.*)$ /$1 break; }
    location /cached/ {
      slice 64k;
      proxy_cache quelt;
      proxy_cache_key $uri$slice_range;
      proxy_set_header Range $slice_range;
      proxy_cache_valid 200 206 1h;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_pass http://127.0.0.1:)" +
         std::to_string(kHttpPort) + R"(/;
    }
)";
}

std::string httpsServer(const std::string& dir, int p, const std::string& cert,
                        const std::string& key, const std::string& extra,
                        bool http2 = true) {
  return "  server {\n    listen 127.0.0.1:" + port(p) +
         (http2 ? " ssl http2" : " ssl") + ";\n    ssl_certificate " + cert +
         ";\n    ssl_certificate_key " + key + ";\n" + extra +
         commonLocations(dir) +
         "    location /to-http/ {\n"
         "      rewrite ^/to-http/(.*)$ http://quelt.test:" +
         port(kHttpPort) + "/$1 redirect;\n    }\n  }\n";
}

std::string config(const std::string& dir, const std::string& root,
                   const std::string& extra) {
  const Certs& c = TestCerts();
  std::string tls = "    ssl_protocols TLSv1.2 TLSv1.3;\n";
  return "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         "pid " +
         dir +
         "/nginx.pid;\n"
         "error_log " +
         dir +
         "/error.log info;\n"
         "events { worker_connections 256; }\n"
         "http {\n"
         "  client_body_temp_path " +
         dir +
         "/tmp/body;\n"
         "  proxy_temp_path " +
         dir +
         "/tmp/proxy;\n"
         "  proxy_cache_path " +
         dir +
         "/tmp/cache keys_zone=quelt:1m;\n"
         "  fastcgi_temp_path " +
         dir +
         "/tmp/fastcgi;\n"
         "  uwsgi_temp_path " +
         dir +
         "/tmp/uwsgi;\n"
         "  scgi_temp_path " +
         dir +
         "/tmp/scgi;\n"
         "  types { application/yaml yml yaml; text/plain txt; "
         "application/zip zip; }\n"
         "  default_type application/octet-stream;\n"
         "  log_format quelt escape=json '$server_port\\t$server_protocol\\t"
         "$request_method\\t$request_uri\\t$status\\t$http_host\\t"
         "$http_user_agent\\t$http_accept_encoding\\t$http_referer\\t"
         "$http_accept\\t$http_cookie\\t$http_authorization\\t$http_range\\t"
         "$connection\t$ssl_server_name\t$ssl_protocol\t$body_bytes_sent\t"
         "$http_if_range\t$http_cache_control';\n"
         "  access_log " +
         dir +
         "/access.log quelt;\n"
         "  root " +
         root +
         ";\n"
         "  absolute_redirect off;\n"
         "  gzip on;\n  gzip_types application/yaml text/plain;\n"
         "  gzip_min_length 1;\n"
         "  keepalive_timeout 65;\n" +
         httpsServer(dir, kHttpsPort, c.serverCert, c.serverKey,
                     tls + extra + "\n") +
         httpsServer(dir, kUnknownCaPort, c.unknownCaCert, c.unknownCaKey,
                     tls) +
         httpsServer(dir, kWrongHostPort, c.wrongHostCert, c.wrongHostKey,
                     tls) +
         httpsServer(dir, kOldTlsPort, c.serverCert, c.serverKey,
                     "    ssl_protocols TLSv1.1;\n"
                     "    ssl_ciphers DEFAULT:@SECLEVEL=0;\n") +
         httpsServer(dir, kHttp1TlsPort, c.serverCert, c.serverKey, tls,
                     false) +
         httpsServer(dir, kTls12Port, c.serverCert, c.serverKey,
                     "    ssl_protocols TLSv1.2;\n") +
         "  server {\n    listen 127.0.0.1:" + port(kHttpPort) + ";\n" +
         commonLocations(dir) +
         "    location /to-https/ {\n"
         "      rewrite ^/to-https/(.*)$ https://quelt.test:" +
         port(kHttpsPort) +
         "/$1 redirect;\n    }\n  }\n"
         "}\n";
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

int toInt(const std::string& s) {
  try {
    return std::stoi(s);
  } catch (...) {
    return 0;
  }
}

// The tests reach nginx as quelt.test, which scripts/hosts maps to 127.0.0.1.
void requireHostsEntry() {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  bool ok = ::getaddrinfo(kHost, nullptr, &hints, &found) == 0 &&
            reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr ==
                htonl(INADDR_LOOPBACK);
  if (found != nullptr) ::freeaddrinfo(found);
  if (!ok) {
    throw std::runtime_error(
        std::string(kHost) +
        " does not resolve to 127.0.0.1: run scripts/hosts");
  }
}

}  // namespace

bool WaitForPort(int p, int timeoutMs) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(p));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok =
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Nginx::Nginx(const std::string& extraConfig) : root_(dir_ / "www") {
  requireHostsEntry();
  WriteFile(dir_ / "tmp/.keep", "");
  WriteFile(dir_ / "empty", "");
  WriteFile(root_ + "/.keep", "");
  const std::string conf = dir_ / "nginx.conf";
  WriteFile(conf, config(dir_.path(), root_, extraConfig));
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"nginx", "-p", dir_.path(), "-e",
                               dir_ / "error.log", "-c", conf},
      dir_ / "output.log");
  for (int p : {kHttpsPort, kHttpPort, kUnknownCaPort, kWrongHostPort,
                kOldTlsPort, kHttp1TlsPort, kTls12Port}) {
    if (!WaitForPort(p) || !process_->Running()) {
      throw std::runtime_error("nginx did not start on port " + port(p) +
                               ":\n" + ReadFile(dir_ / "error.log") +
                               ReadFile(dir_ / "output.log"));
    }
  }
}

Nginx::~Nginx() = default;

void Nginx::Put(const std::string& path, const std::string& content) const {
  WriteFile(root_ + path, content);
}

std::string Nginx::Url(const std::string& path) {
  return "https://quelt.test:" + port(kHttpsPort) + path;
}
std::string Nginx::HttpUrl(const std::string& path) {
  return "http://quelt.test:" + port(kHttpPort) + path;
}
std::string Nginx::UnknownCaUrl(const std::string& path) {
  return "https://quelt.test:" + port(kUnknownCaPort) + path;
}
std::string Nginx::WrongHostUrl(const std::string& path) {
  return "https://quelt.test:" + port(kWrongHostPort) + path;
}
std::string Nginx::Tls12Url(const std::string& path) {
  return "https://quelt.test:" + port(kTls12Port) + path;
}
std::string Nginx::Http1TlsUrl(const std::string& path) {
  return "https://quelt.test:" + port(kHttp1TlsPort) + path;
}
std::string Nginx::OldTlsUrl(const std::string& path) {
  return "https://quelt.test:" + port(kOldTlsPort) + path;
}

std::string Nginx::HopsPath(int hops, const std::string& path) {
  std::string p = "/hops/";
  for (int i = 0; i < hops; ++i) p += "-/";
  return p + (path.starts_with("/") ? path.substr(1) : path);
}

std::vector<AccessEntry> Nginx::AccessLog(size_t atLeast) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::vector<AccessEntry> entries;
    std::istringstream in(ReadFile(dir_ / "access.log"));
    for (std::string line; std::getline(in, line);) {
      auto f = splitTabs(line);
      f.resize(19);
      entries.push_back({.port = toInt(f[0]),
                         .protocol = f[1],
                         .method = f[2],
                         .uri = f[3],
                         .status = toInt(f[4]),
                         .host = f[5],
                         .userAgent = f[6],
                         .acceptEncoding = f[7],
                         .referer = f[8],
                         .accept = f[9],
                         .cookie = f[10],
                         .authorization = f[11],
                         .range = f[12],
                         .ifRange = f[17],
                         .cacheControl = f[18],
                         .connection = toInt(f[13]),
                         .serverName = f[14],
                         .tlsVersion = f[15],
                         .bytesSent = std::atoll(f[16].c_str())});
    }
    if (entries.size() >= atLeast ||
        std::chrono::steady_clock::now() >= deadline) {
      return entries;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testsupport::net
