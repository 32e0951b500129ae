#include "support/net/proxy.h"

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/net/nginx.h"

namespace testsupport::net {

Proxy::Proxy(int port) : port_(port) {
  const std::string conf = dir_ / "tinyproxy.conf";
  // No ConnectPort line: CONNECT is allowed to every port.
  WriteFile(conf, "Port " + std::to_string(port) +
                      "\n"
                      "Listen 127.0.0.1\n"
                      "Timeout 60\n"
                      "LogFile \"" +
                      (dir_ / "tinyproxy.log") +
                      "\"\n"
                      "LogLevel Info\n"
                      "PidFile \"" +
                      (dir_ / "tinyproxy.pid") +
                      "\"\n"
                      "MaxClients 20\n"
                      "Allow 127.0.0.1\n");
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"tinyproxy", "-d", "-c", conf},
      dir_ / "output.log");
  if (!WaitForPort(port) || !process_->Running()) {
    throw std::runtime_error(
        "tinyproxy did not start on port " + std::to_string(port) + ":\n" +
        ReadFile(dir_ / "tinyproxy.log") + ReadFile(dir_ / "output.log"));
  }
}

Proxy::~Proxy() = default;

std::string Proxy::Address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> Proxy::Requests(size_t atLeast) const {
  const std::string marker = "]: Request (file descriptor ";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::vector<std::string> requests;
    std::istringstream in(ReadFile(dir_ / "tinyproxy.log"));
    for (std::string line; std::getline(in, line);) {
      size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      size_t colon = line.find("): ", at);
      if (colon != std::string::npos)
        requests.push_back(line.substr(colon + 3));
    }
    if (requests.size() >= atLeast ||
        std::chrono::steady_clock::now() >= deadline) {
      return requests;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace testsupport::net
