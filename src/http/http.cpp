#include "http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/chunk.h"
#include "base/text.h"
#include "http/internal/proxy.h"
#include "http/internal/trust.h"
#include "http/internal/url.h"
#include "http/status.h"
#include "http/testing.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kMaxRequests = 10;
// A redirect's body is read (so the connection can serve the next request)
// up to this size; beyond it the connection is dropped instead.
constexpr size_t kMaxRedirectBody = 64 * 1024;
constexpr const char* kUserAgent = "quelt-updater/" QUELT_VERSION;

// libcurl's global state and one multi handle, whose connection cache lets a
// request reuse the connection of an earlier one. Requests take turns.
struct Pool {
  Pool() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi = curl_multi_init();
  }
  ~Pool() {
    curl_multi_cleanup(multi);
    curl_global_cleanup();
  }
  CURLM* multi;
  std::mutex mutex;
  Limits limits;
};

Pool& pool() {
  static Pool p;
  return p;
}

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::text::Lower(a) == base::text::Lower(b);
}

std::string describe(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

base::Error getError(std::string_view address, const std::string& cause) {
  return base::Error("Get " + Quote(Redact(address)) + ": " + cause);
}

// One request and its response, fed by libcurl's callbacks.
struct Exchange {
  Exchange(CURL* e, BodyHandler& h) : easy(e), handler(h) {}

  CURL* easy;
  BodyHandler& handler;
  // The response whose head is being read (1xx heads are passed over).
  int status = 0;
  std::optional<std::string> location, contentEncoding;
  bool headEnded = false;  // the head of the final or a redirect response
  bool redirect = false;   // that head is a redirect to follow
  bool delivered = false;  // the handler has the head
  std::optional<base::Error> handlerError;
  // The final answer is not a success: the cause, and the transfer stops.
  std::optional<std::string> refusedStatus;
  size_t discarded = 0;
  // The connection is ready (connected, TLS and proxy tunnel done).
  bool connected = false;
  Clock::time_point lastByte;
  char errorText[CURL_ERROR_SIZE] = {};

  void endOfHead() {
    if (status >= 100 && status < 200) return;  // an interim response
    headEnded = true;
    bool redirectStatus = status == 301 || status == 302 || status == 303 ||
                          status == 307 || status == 308;
    redirect = redirectStatus && location && !location->empty();
    if (redirect) return;
    if (!IsSuccess(status)) {
      refusedStatus = UnexpectedStatus(status);
      return;
    }
    ResponseHead head;
    head.status = status;
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // libcurl decodes the body; its length is then unknown.
    bool decoded = contentEncoding && !contentEncoding->empty() &&
                   !equalsIgnoreCase(*contentEncoding, "identity");
    head.announcedLength = decoded ? -1 : static_cast<int64_t>(length);
    delivered = true;
    base::Status s = handler.OnHead(head);
    if (!s) handlerError = s.error();
  }

  void headerLine(std::string_view line) {
    if (headEnded) return;  // trailers
    if (line.starts_with("HTTP/")) {
      size_t space = line.find(' ');
      status = space == std::string_view::npos
                   ? 0
                   : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
      location.reset();
      contentEncoding.reset();
      return;
    }
    if (base::text::TrimSpace(line).empty()) return endOfHead();
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = line.substr(0, colon);
    std::string value(base::text::TrimSpace(line.substr(colon + 1)));
    // The first of repeated headers counts.
    if (equalsIgnoreCase(name, "location") && !location) location = value;
    if (equalsIgnoreCase(name, "content-encoding") && !contentEncoding) {
      contentEncoding = value;
    }
  }

  bool body(std::string_view data) {
    if (!delivered) {
      discarded += data.size();
      return discarded <= kMaxRedirectBody;
    }
    while (!data.empty()) {
      size_t n = std::min(data.size(), base::kChunkSize);
      base::Status s = handler.OnChunk(data.substr(0, n));
      if (!s) {
        handlerError = s.error();
        return false;
      }
      data.remove_prefix(n);
    }
    return true;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    ex->lastByte = Clock::now();
    ex->headerLine(std::string_view(data, size * count));
    return ex->handlerError || ex->refusedStatus ? 0 : size * count;
  }
  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    ex->lastByte = Clock::now();
    return ex->body(std::string_view(data, size * count)) ? size * count : 0;
  }
  static int onConnected(void* self, char*, char*, int, int) {
    auto* ex = static_cast<Exchange*>(self);
    ex->connected = true;
    ex->lastByte = Clock::now();
    return CURL_PREREQFUNC_OK;
  }
};

void configure(CURL* e, const Address& address, const std::string& referer,
               const std::string& proxy, curl_slist* headers, Exchange& ex,
               const Limits& limits) {
  curl_easy_setopt(e, CURLOPT_URL, address.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // our own loop follows
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // TLS 1.2 up to the newest version the TLS library has (1.3). No explicit
  // maximum: Schannel refuses a 1.3 maximum on Windows before 11.
  const long tls = static_cast<long>(CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, tls);
  curl_easy_setopt(e, CURLOPT_PROXY_SSLVERSION, tls);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  UseSystemTrustStore(e);
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (!referer.empty()) curl_easy_setopt(e, CURLOPT_REFERER, referer.c_str());
  // "" means a direct connection, whatever libcurl would read itself.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // A backstop only: the transfer loop applies the connect and TLS limits.
  curl_easy_setopt(
      e, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          (limits.connect + limits.tlsHandshake + milliseconds(1000)).count()));
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(base::kChunkSize));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex.errorText);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Exchange::onConnected);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &ex);
}

std::string curlText(CURLcode rc, const char* errorText) {
  return *errorText ? errorText : curl_easy_strerror(rc);
}

struct Outcome {
  enum Kind { kFinal, kRedirect, kFailedBeforeHead, kFailed };
  Outcome(Kind k, std::string t, std::optional<base::Error> e = std::nullopt)
      : kind(k), text(std::move(t)), error(std::move(e)) {}
  Kind kind;
  std::string text;                  // the Location, or the cause or error text
  std::optional<base::Error> error;  // the handler's error, passed on unchanged
};

// The request headers libcurl would add that we leave out: no Accept
// header; no Proxy-Connection in requests sent through a proxy. nullptr
// when memory runs out.
std::unique_ptr<curl_slist, ListFree> requestHeaders() {
  std::unique_ptr<curl_slist, ListFree> headers;
  for (const char* h : {"Accept:", "Proxy-Connection:"}) {
    curl_slist* l = curl_slist_append(headers.get(), h);
    if (l == nullptr) return nullptr;
    headers.release();
    headers.reset(l);
  }
  return headers;
}

// The waiting limits through a transfer's phases: the TCP connect, then the
// TLS handshake (and proxy tunnel), then the exchange, where the stall limit
// counts from the last byte received.
class Watchdog {
 public:
  struct Deadline {
    Clock::time_point at;
    std::string failure;  // the cause when the deadline passes
  };

  Watchdog(const Limits& limits, Clock::time_point start)
      : limits_(limits), start_(start) {}

  // The deadline of the phase the transfer is in, after noting the progress
  // made since the last call.
  Deadline Next(CURL* easy, Exchange& ex) {
    if (ex.connected) {
      // Compressed bytes count too, even when they decode to nothing yet.
      curl_off_t received = 0;
      curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
      if (received != lastReceived_) {
        lastReceived_ = received;
        ex.lastByte = Clock::now();
      }
      return {ex.lastByte + limits_.stall,
              "stalled: no data received for " + describe(limits_.stall)};
    }
    // libcurl reports the local port once TCP is connected (its connect
    // time only after TLS); from then on the handshake limit applies.
    long localPort = 0;
    curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &localPort);
    if (localPort != 0 && !tcpDone_) {
      tcpDone_ = true;
      tcpConnected_ = Clock::now();
    }
    if (!tcpDone_) {
      return {start_ + limits_.connect,
              "timed out connecting after " + describe(limits_.connect)};
    }
    return {tcpConnected_ + limits_.tlsHandshake,
            "TLS handshake timed out after " + describe(limits_.tlsHandshake)};
  }

 private:
  const Limits limits_;
  const Clock::time_point start_;
  bool tcpDone_ = false;
  Clock::time_point tcpConnected_;  // when tcpDone_
  curl_off_t lastReceived_ = 0;
};

// libcurl's result for the transfer once the multi handle reports it done.
std::optional<CURLcode> finished(CURLM* multi, CURL* easy) {
  std::optional<CURLcode> result;
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
      result = m->data.result;
    }
  }
  return result;
}

// Drives the transfer, added to the multi handle at start, until it ends
// (libcurl's result) or a waiting limit passes or the multi handle fails
// (nullopt, with the cause in failure).
std::optional<CURLcode> drive(CURLM* multi, CURL* easy, Exchange& ex,
                              const Limits& limits, Clock::time_point start,
                              std::string& failure) {
  Watchdog watchdog(limits, start);
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      failure = curl_multi_strerror(mc);
      return std::nullopt;
    }
    if (auto result = finished(multi, easy)) return result;

    Watchdog::Deadline deadline = watchdog.Next(easy, ex);
    Clock::time_point now = Clock::now();
    if (now >= deadline.at) {
      failure = std::move(deadline.failure);
      return std::nullopt;
    }
    auto wait = std::min(
        milliseconds(1000),
        std::chrono::ceil<milliseconds>(deadline.at - now) + milliseconds(1));
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

// What an ended transfer amounts to. The handler's error comes first; a
// failure counts as before the head until the handler has the head.
Outcome outcomeOf(const Exchange& ex, std::optional<CURLcode> result,
                  const std::string& failure) {
  if (ex.handlerError) return {Outcome::kFailed, "", ex.handlerError};
  if (ex.refusedStatus) return {Outcome::kFailedBeforeHead, *ex.refusedStatus};
  if (!result) {
    return {ex.delivered ? Outcome::kFailed : Outcome::kFailedBeforeHead,
            failure};
  }
  // A redirect is followed even when its discarded body broke off.
  if (ex.redirect) return {Outcome::kRedirect, *ex.location};
  if (*result == CURLE_OK) {
    if (ex.delivered) return {Outcome::kFinal, ""};
    return {Outcome::kFailedBeforeHead, "malformed HTTP response"};
  }
  if (ex.delivered) {
    // A body cut short of its Content-Length or its last chunk.
    if (*result == CURLE_PARTIAL_FILE)
      return {Outcome::kFailed, "unexpected EOF"};
    return {Outcome::kFailed, curlText(*result, ex.errorText)};
  }
  return {Outcome::kFailedBeforeHead, curlText(*result, ex.errorText)};
}

// Runs one request on the shared multi handle, applying the waiting limits.
Outcome perform(Pool& p, const Address& address, const std::string& referer,
                const std::string& proxy, BodyHandler& handler) {
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy || p.multi == nullptr) {
    return {Outcome::kFailedBeforeHead, "cannot set up libcurl"};
  }
  auto headers = requestHeaders();
  if (!headers) return {Outcome::kFailedBeforeHead, "out of memory"};
  Exchange ex(easy.get(), handler);
  const Limits limits = p.limits;
  configure(easy.get(), address, referer, proxy, headers.get(), ex, limits);

  const Clock::time_point start = Clock::now();
  ex.lastByte = start;
  if (CURLMcode mc = curl_multi_add_handle(p.multi, easy.get());
      mc != CURLM_OK) {
    return {Outcome::kFailedBeforeHead, curl_multi_strerror(mc)};
  }
  std::string failure;
  std::optional<CURLcode> result =
      drive(p.multi, easy.get(), ex, limits, start, failure);
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(p.multi, easy.get());
  return outcomeOf(ex, result, failure);
}

}  // namespace

base::Status Get(std::string_view url, BodyHandler& handler) {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  std::string current(url);
  std::string referer;
  for (int request = 1;; ++request) {
    auto address = ParseAddress(current);
    if (!address) return getError(current, address.error().message());
    // The environment is read for every request.
    std::string proxy = ProxyFor(ProxyEnvFromEnvironment(), address->scheme,
                                 address->host, address->port);
    Outcome outcome = perform(p, *address, referer, proxy, handler);
    switch (outcome.kind) {
      case Outcome::kFinal:
        return base::Ok();
      case Outcome::kFailed:
        return outcome.error ? *outcome.error : base::Error(outcome.text);
      case Outcome::kFailedBeforeHead:
        return getError(current, outcome.text);
      case Outcome::kRedirect:
        break;
    }
    auto next = ResolveLocation(address->url, outcome.text);
    if (!next) {
      return getError(current, "failed to parse Location header " +
                                   Quote(outcome.text) + ": " +
                                   next.error().message());
    }
    if (request == kMaxRequests) {
      return getError(*next, "stopped after 10 redirects");
    }
    referer = RefererFor(address->url, *next);
    current = *next;
  }
}

void ReleaseConnections() { CloseIdleConnections(); }

void CloseIdleConnections() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  curl_multi_cleanup(p.multi);
  p.multi = curl_multi_init();
}

void SetLimitsForTest(const Limits& limits) {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  p.limits = limits;
}

}  // namespace http
