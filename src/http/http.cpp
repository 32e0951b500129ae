#include "http/http.h"

#include <curl/curl.h>

#include <mutex>

#include "http/internal/transfer.h"
#include "http/testing.h"

namespace http {

base::Status Get(std::string_view url, BodyHandler& handler,
                 const Request& request) {
  Pool& p = SharedPool();
  std::lock_guard lock(p.mutex);
  return GetLocked(p, url, handler, request, nullptr);
}

void ReleaseConnections() { CloseIdleConnections(); }

void CloseIdleConnections() {
  Pool& p = SharedPool();
  std::lock_guard lock(p.mutex);
  curl_multi_cleanup(p.multi);
  p.multi = curl_multi_init();
}

void SetLimitsForTest(const Limits& limits) {
  Pool& p = SharedPool();
  std::lock_guard lock(p.mutex);
  p.limits = limits;
}

}  // namespace http
