// A plain-HTTP server for the faults nginx cannot make: a response cut at a
// chosen byte, a stall before the head or inside the body, any raw response.
// It runs on its own thread, serves one connection at a time with the same
// script (or each on a thread of its own), and records the request heads it
// received.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/net/ports.h"

namespace testsupport::net {

class FaultServer {
 public:
  // One step of the script played on every connection.
  struct Step {
    std::string send;    // bytes written as they are
    int pauseMs = 0;     // then a pause
    bool stall = false;  // or: send nothing more until the client leaves or
                         // the server stops
  };
  static Step Send(std::string bytes) {
    Step s;
    s.send = std::move(bytes);
    return s;
  }
  static Step Pause(int ms) {
    Step s;
    s.pauseMs = ms;
    return s;
  }
  static Step Stall() {
    Step s;
    s.stall = true;
    return s;
  }

  // Listens on 127.0.0.1:port. For each connection: reads the request head
  // (unless readRequest is false), plays the script, then closes the
  // connection (FIN, never a reset). Throws std::runtime_error when the port
  // cannot be bound.
  explicit FaultServer(std::vector<Step> script, int port = kFaultPort,
                       bool readRequest = true);
  // A server that makes the script for each connection from the request
  // head it read (a server of its own rules: ranges, validators, cuts).
  // With concurrent, each connection is served on a thread of its own, so
  // that a client may hold several at once.
  using Responder = std::function<std::vector<Step>(const std::string& head)>;
  explicit FaultServer(Responder responder, int port = kFaultPort,
                       bool concurrent = false);
  // A server that answers every request with these raw bytes.
  explicit FaultServer(std::string rawResponse, int port = kFaultPort)
      : FaultServer(std::vector<Step>{Send(std::move(rawResponse))}, port) {}
  // Stops any stall, closes the connection and joins the thread.
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  // From now on the first connection is kept open for request after request
  // (the script must not close it: no "Connection: close") and every later
  // one is refused, the listening socket closed.
  void ServeOnlyFirstConnection();

  // "http://127.0.0.1:<port><path>".
  std::string Url(const std::string& path) const;
  // The request heads received so far, each up to and including its blank
  // line.
  std::vector<std::string> Requests() const;

 private:
  void serve();
  // Serves one request; true when the connection stays open for another.
  bool handle(int fd, bool keepOpen = false);
  bool waitStop(int fd, int timeoutMs);

  std::vector<Step> script_;
  Responder responder_;
  int port_;
  bool readRequest_;
  bool concurrent_ = false;
  bool onlyFirst_ = false;
  std::vector<std::thread> connections_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A port whose connections never complete: its listen queue is kept full,
// so the kernel drops further SYNs and a client's TCP connect hangs.
class HangingPort {
 public:
  // Throws std::runtime_error when the port cannot be bound.
  explicit HangingPort(int port = kSparePort);
  ~HangingPort();
  HangingPort(const HangingPort&) = delete;
  HangingPort& operator=(const HangingPort&) = delete;

 private:
  int listenFd_ = -1;
  std::vector<int> fillers_;
};

}  // namespace testsupport::net
