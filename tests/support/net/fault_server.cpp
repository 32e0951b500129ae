#include "support/net/fault_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport::net {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A socket listening on 127.0.0.1:port; throws, naming what, when it cannot.
int listenOn(int port, int backlog, const std::string& what) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0) {
    std::string reason = std::strerror(errno);
    ::close(fd);
    throw std::runtime_error(what + ": port " + std::to_string(port) + ": " +
                             reason);
  }
  return fd;
}

}  // namespace

FaultServer::FaultServer(std::vector<Step> script, int port, bool readRequest)
    : script_(std::move(script)), port_(port), readRequest_(readRequest) {
  listenFd_ = listenOn(port, 16, "fault server");
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    std::string reason = std::strerror(errno);
    ::close(listenFd_);
    throw std::runtime_error("fault server: pipe: " + reason);
  }
  thread_ = std::thread([this] { serve(); });
}

FaultServer::FaultServer(Responder responder, int port, bool concurrent)
    : FaultServer(std::vector<Step>{}, port, true) {
  // Set before the first connection is read: serve() reads them only after
  // a connection arrived, and the constructor returns first.
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
  concurrent_ = concurrent;
}

FaultServer::~FaultServer() {
  ssize_t ignored = ::write(stopPipe_[1], "x", 1);
  (void)ignored;
  thread_.join();
  for (std::thread& t : connections_) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::string FaultServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> FaultServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Waits until the server stops (true), fd has input or EOF, or the timeout
// (-1: none) passes.
bool FaultServer::waitStop(int fd, int timeoutMs) {
  pollfd fds[2] = {{stopPipe_[0], POLLIN, 0}, {fd, POLLIN, 0}};
  int n = ::poll(fds, fd >= 0 ? 2 : 1, timeoutMs);
  return n > 0 && (fds[0].revents & POLLIN);
}

void FaultServer::ServeOnlyFirstConnection() {
  std::lock_guard lock(mutex_);
  onlyFirst_ = true;
  concurrent_ = true;
}

void FaultServer::serve() {
  for (;;) {
    if (waitStop(listenFd_, -1)) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    bool concurrent, onlyFirst;
    {
      std::lock_guard lock(mutex_);
      concurrent = concurrent_;
      onlyFirst = onlyFirst_;
    }
    if (concurrent) {
      connections_.emplace_back([this, fd, onlyFirst] {
        // Request after request on the one connection.
        while (handle(fd, onlyFirst)) {
        }
        ::close(fd);
      });
      if (onlyFirst) {
        // Later connections are refused.
        ::close(listenFd_);
        listenFd_ = -1;
        waitStop(-1, -1);
        return;
      }
      continue;
    }
    handle(fd);
    ::close(fd);
  }
}

bool FaultServer::handle(int fd, bool keepOpen) {
  char buffer[4096];
  std::vector<Step> script;
  Responder responder;
  if (readRequest_) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (waitStop(fd, -1)) return false;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      head.append(buffer, static_cast<size_t>(n));
    }
    head = head.substr(0, head.find("\r\n\r\n") + 4);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(head);
      responder = responder_;
    }
    if (responder) script = responder(head);
  }
  for (const Step& step : responder ? script : script_) {
    size_t sent = 0;
    while (sent < step.send.size()) {
      ssize_t n = ::send(fd, step.send.data() + sent, step.send.size() - sent,
                         MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    if (step.pauseMs > 0 && waitStop(-1, step.pauseMs)) return false;
    // Stall until stopped or until the client goes away.
    while (step.stall) {
      if (waitStop(fd, -1)) return false;
      if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return false;
    }
  }
  if (keepOpen) return true;
  // End with FIN: unread input at close() would turn it into a reset.
  ::shutdown(fd, SHUT_WR);
  while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
  return false;
}

HangingPort::HangingPort(int port) {
  listenFd_ = listenOn(port, 0, "hanging port");
  sockaddr_in addr = loopback(port);
  // Never accepted: these fill the queue (a backlog of 0 still holds one).
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers_.push_back(fd);
  }
  ::poll(nullptr, 0, 100);  // let the handshakes of the fillers settle
}

HangingPort::~HangingPort() {
  for (int fd : fillers_) ::close(fd);
  ::close(listenFd_);
}

}  // namespace testsupport::net
