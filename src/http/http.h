// The HTTP(S) client, on libcurl, with the updater's fixed settings:
// HTTP/2 over ALPN when offered, else HTTP/1.1 with persistent connections;
// TLS 1.2+ verified against the system trust store; our own redirect loop
// (at most 10 requests); the proxy from the environment; gzip decoded
// transparently; 30 s to connect, 10 s for the TLS handshake, and a request
// that receives no byte for 60 s fails as stalled. One process-wide
// connection pool, so a later request can reuse an earlier connection.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace http {

struct ResponseHead {
  int status = 0;
  // Content-Length; -1 when absent or when the body is being decompressed.
  int64_t announcedLength = -1;
};

// Receives the final response of a request: OnHead once, before any byte of
// the body, then the body in chunks of at most 32 KiB. An error from either
// stops the transfer and becomes Get's result unchanged.
class BodyHandler {
 public:
  virtual ~BodyHandler() = default;
  virtual base::Status OnHead(const ResponseHead& head) = 0;
  virtual base::Status OnChunk(std::string_view chunk) = 0;
};

// GET url. Fails with:
//   "Get \"<url>\": <cause>" for every failure before the final response's
//   head (the url being requested, password shown as "***"), and for a
//   final status outside 200-299, whose cause is "unexpected status 404
//   Not Found" (the handler then gets nothing);
//   the read error (e.g. "unexpected EOF") when the body breaks off;
//   the handler's error when it returned one.
// Calls are serialized process-wide; a handler must not call Get.
base::Status Get(std::string_view url, BodyHandler& handler);
// Closes the pooled connections and frees what they hold (TLS and HTTP/2
// state): for a caller that makes no more requests for a while.
void ReleaseConnections();

}  // namespace http
