// tinyproxy on loopback (an HTTP proxy that tunnels HTTPS with CONNECT),
// started by the test and stopped by PID when the Proxy object goes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/net/ports.h"
#include "support/net/process.h"
#include "support/tempdir.h"

namespace testsupport::net {

class Proxy {
 public:
  // Throws std::runtime_error (with tinyproxy's log) when it does not start.
  explicit Proxy(int port = kProxyPort);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // "127.0.0.1:<port>", without a scheme: the form users often set.
  std::string Address() const;
  // The request lines the proxy received, oldest first, such as
  // "CONNECT quelt.test:18500 HTTP/1.1" or "GET http://quelt.test:18501/a
  // HTTP/1.1". Waits up to 5 s until there are at least atLeast of them.
  std::vector<std::string> Requests(size_t atLeast = 0) const;

 private:
  int port_;
  TempDir dir_;
  std::unique_ptr<Process> process_;
};

}  // namespace testsupport::net
