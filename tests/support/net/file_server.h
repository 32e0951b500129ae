// A file served by the fault server with the rules of a plain file server,
// bent where a test needs it: one "Range: bytes=a-[b]" answered 206 (or 200
// when If-Range names another validator), each connection's body cut after
// a number of bytes, a status for every ranged request, a range answer
// that runs on past its length. Every answer closes its connection, unless
// asked not to.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "support/net/fault_server.h"

namespace testsupport::net {

struct ServedFile {
  std::string body;
  // Validators sent with every answer; "" leaves a header out.
  std::string etag = "\"file-1\"";
  std::string lastModified, date;
  bool ranges = true;  // false: every request gets the whole file (200)
  // Answers leave the connection open (no "Connection: close").
  bool keepAlive = false;
  // Each connection's body ends after this many bytes (the connection is
  // closed); 0: never.
  uint64_t cutAfter = 0;
  // Every ranged request is answered with this status and no body; 0: none.
  int rangeStatus = 0;
  // A 206 goes on for this many bytes beyond its range (noise), then closes.
  uint64_t runOn = 0;
  // The body goes out in pieces of this many bytes with pauseMs between
  // them (a slow line); 0: at once.
  uint64_t piece = 0;
  int pauseMs = 0;
  // Body bytes sent over all connections, and the requests that asked for
  // a range.
  std::shared_ptr<std::atomic<uint64_t>> bodyBytes =
      std::make_shared<std::atomic<uint64_t>>(0);
};

FaultServer::Responder ServeFile(ServedFile file);

}  // namespace testsupport::net
