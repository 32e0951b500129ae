#include "http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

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

// "bytes first-last/complete" with first and last as asked (the last byte
// of the file for a range to the end); the complete length, -1 for "*".
std::optional<int64_t> matchingContentRange(std::string_view value,
                                            const ByteRange& asked) {
  std::string_view v = base::text::TrimSpace(value);
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  auto number = [&](char end) -> std::optional<uint64_t> {
    size_t at = v.find(end);
    std::string_view digits = v.substr(0, at);
    if (digits.empty() || digits.size() > 19 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    v.remove_prefix(at == std::string_view::npos ? v.size() : at + 1);
    return std::stoull(std::string(digits));
  };
  auto first = number('-');
  auto last = number('/');
  if (!first || !last || *first != asked.first) return std::nullopt;
  std::optional<uint64_t> complete;
  if (v != "*") {
    complete = number('\0');
    if (!complete || *last >= *complete) return std::nullopt;
  }
  if (asked.last == ByteRange::kToEnd) {
    if (!complete || *last + 1 != *complete) return std::nullopt;
  } else if (*last != asked.last) {
    return std::nullopt;
  }
  return complete ? static_cast<int64_t>(*complete) : -1;
}

// The validator If-Range may carry (RFC 9110, 13.1.5): a strong ETag; with
// no ETag at all, a Last-Modified date at least a second older than the
// answer's Date; else none.
std::string strongValidator(const std::optional<std::string>& etag,
                            const std::optional<std::string>& lastModified,
                            const std::optional<std::string>& date) {
  if (etag) return etag->starts_with("W/") ? "" : *etag;
  if (!lastModified || !date) return "";
  const time_t modified = curl_getdate(lastModified->c_str(), nullptr);
  const time_t sent = curl_getdate(date->c_str(), nullptr);
  if (modified < 0 || sent < 0 || sent - modified < 1) return "";
  return *lastModified;
}

// One request and its response, fed by libcurl's callbacks.
struct Exchange {
  Exchange(CURL* e, BodyHandler& h, const Request& r)
      : easy(e), handler(h), request(r) {}

  CURL* easy;
  BodyHandler& handler;
  const Request& request;
  std::string url;  // the address requested, for errors
  // The response whose head is being read (1xx heads are passed over).
  int status = 0;
  std::optional<std::string> location, contentEncoding, contentRange, etag,
      lastModified, date;
  uint64_t received = 0;  // bytes of heads and bodies, as they come
  // The body's length as a range answer announced it, and how much of the
  // body the handler got.
  std::optional<uint64_t> bodyLimit;
  uint64_t bodyDelivered = 0;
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
  std::string rangeText;  // CURLOPT_RANGE's, kept while the transfer runs

  void endOfHead() {
    if (status >= 100 && status < 200) return;  // an interim response
    headEnded = true;
    bool redirectStatus = status == 301 || status == 302 || status == 303 ||
                          status == 307 || status == 308;
    redirect = redirectStatus && location && !location->empty();
    if (redirect) return;
    if (!IsSuccess(status)) {
      refusedStatus = UnexpectedStatus(status);
      handler.OnRefused(status);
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
    head.etag = etag.value_or("");
    head.lastModified = lastModified.value_or("");
    // A compressed answer's validators are those of the compressed copy.
    if (!decoded) head.validator = strongValidator(etag, lastModified, date);
    if (request.range) {
      std::optional<int64_t> complete;
      if (status == 206 && contentRange)
        complete = matchingContentRange(*contentRange, *request.range);
      if (status == 200 && !decoded) {
        head.range = RangeAnswer::kWhole;
      } else if (complete && !decoded) {
        head.range = RangeAnswer::kPartial;
        head.completeLength = *complete;
        const ByteRange& asked = *request.range;
        bodyLimit = asked.last == ByteRange::kToEnd
                        ? static_cast<uint64_t>(*complete) - asked.first
                        : asked.last - asked.first + 1;
        if (length >= 0)
          bodyLimit = std::min(*bodyLimit, static_cast<uint64_t>(length));
      } else {
        head.range = RangeAnswer::kOther;
      }
    }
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
      contentRange.reset();
      etag.reset();
      lastModified.reset();
      date.reset();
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
    if (equalsIgnoreCase(name, "content-range") && !contentRange)
      contentRange = value;
    if (equalsIgnoreCase(name, "etag") && !etag) etag = value;
    if (equalsIgnoreCase(name, "last-modified") && !lastModified)
      lastModified = value;
    if (equalsIgnoreCase(name, "date") && !date) date = value;
  }

  bool body(std::string_view data) {
    if (!delivered) {
      discarded += data.size();
      return discarded <= kMaxRedirectBody;
    }
    // A range answer ends at its length: a server that sends on is not
    // believed, and nothing past the length is taken.
    if (bodyLimit && data.size() > *bodyLimit - bodyDelivered) {
      handlerError = getError(url, "body runs past its announced length of " +
                                       std::to_string(*bodyLimit) + " bytes");
      return false;
    }
    bodyDelivered += data.size();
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
    ex->received += size * count;
    ex->headerLine(std::string_view(data, size * count));
    return ex->handlerError || ex->refusedStatus ? 0 : size * count;
  }
  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    ex->lastByte = Clock::now();
    ex->received += size * count;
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
  ex.url = address.url;
  // A range is asked of the file as stored: no encoding, none decoded.
  curl_easy_setopt(
      e, CURLOPT_ACCEPT_ENCODING,
      ex.request.range || ex.request.asStored ? "identity" : "gzip");
  if (ex.request.range) {
    const ByteRange& r = *ex.request.range;
    ex.rangeText = std::to_string(r.first) + "-" +
                   (r.last == ByteRange::kToEnd ? "" : std::to_string(r.last));
    curl_easy_setopt(e, CURLOPT_RANGE, ex.rangeText.c_str());
  }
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
// header; no Proxy-Connection in requests sent through a proxy. And an
// If-Range and a Cache-Control the request asks for. nullptr when memory
// runs out.
std::unique_ptr<curl_slist, ListFree> requestHeaders(const Request& request) {
  std::unique_ptr<curl_slist, ListFree> headers;
  std::vector<std::string> lines = {"Accept:", "Proxy-Connection:"};
  // A validator with a line break would add headers of its own.
  if (request.range && !request.ifRange.empty() &&
      request.ifRange.find_first_of("\r\n") == std::string::npos) {
    lines.push_back("If-Range: " + request.ifRange);
  }
  if (request.revalidate) lines.push_back("Cache-Control: no-cache");
  for (const std::string& h : lines) {
    curl_slist* l = curl_slist_append(headers.get(), h.c_str());
    if (l == nullptr) return nullptr;
    headers.release();
    headers.reset(l);
  }
  return headers;
}

struct Deadline {
  Clock::time_point at;
  std::string failure;  // the cause when the deadline passes
};

// The pace a request must keep once it is under way: the whole call within
// the deadline, or enough bytes in every window of lowSpeedTime.
class PaceCheck {
 public:
  PaceCheck(Pace pace, const Limits& limits, Clock::time_point callStart)
      : pace_(pace), limits_(limits), callStart_(callStart) {}

  // The next time the pace must be checked, given the bytes received so
  // far (a count that only grows); at or before now when it was not kept.
  Deadline Next(Clock::time_point now, uint64_t received) {
    if (pace_ == Pace::kDeadline) {
      return {callStart_ + limits_.deadline,
              "timed out after " + describe(limits_.deadline)};
    }
    if (!windowStarted_) {
      windowStarted_ = true;
      windowStart_ = now;
      windowBytes_ = received;
    }
    const auto window = limits_.lowSpeedTime;
    std::string failure = "too slow: fewer than " +
                          std::to_string(limits_.lowSpeedBytes) +
                          " bytes a second over " + describe(window);
    if (now - windowStart_ >= window) {
      const uint64_t wanted =
          static_cast<uint64_t>(limits_.lowSpeedBytes * window.count() / 1000);
      if (received - windowBytes_ < wanted) return {now, std::move(failure)};
      windowStart_ = now;
      windowBytes_ = received;
    }
    return {windowStart_ + window, std::move(failure)};
  }

 private:
  const Pace pace_;
  const Limits limits_;
  const Clock::time_point callStart_;
  bool windowStarted_ = false;
  Clock::time_point windowStart_;
  uint64_t windowBytes_ = 0;
};

Deadline earlier(Deadline a, Deadline b) { return b.at < a.at ? b : a; }

// The waiting limits through a transfer's phases: the TCP connect, then the
// TLS handshake (and proxy tunnel), then the exchange, where the stall limit
// counts from the last byte received and the pace applies.
class Watchdog {
 public:
  Watchdog(const Limits& limits, Clock::time_point start, PaceCheck& pace)
      : limits_(limits), start_(start), pace_(pace) {}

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
      return earlier(
          {ex.lastByte + limits_.stall,
           "stalled: no data received for " + describe(limits_.stall)},
          pace_.Next(Clock::now(), ex.received));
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
  PaceCheck& pace_;
  bool tcpDone_ = false;
  Clock::time_point tcpConnected_;  // when tcpDone_
  curl_off_t lastReceived_ = 0;
};

// libcurl's results for transfers the multi handle reports done.
void collectDone(CURLM* multi, std::vector<std::pair<CURL*, CURLcode>>& done) {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg == CURLMSG_DONE)
      done.emplace_back(m->easy_handle, m->data.result);
  }
}

// Sleeps until something happens on the multi handle's sockets or the
// deadline (at most 1 s).
void waitFor(CURLM* multi, Clock::time_point deadline) {
  auto wait =
      std::min(milliseconds(1000),
               std::chrono::ceil<milliseconds>(deadline - Clock::now()) +
                   milliseconds(1));
  wait = std::max(wait, milliseconds(0));
  curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
}

// Drives the transfer, added to the multi handle at start, until it ends
// (libcurl's result) or a waiting limit passes or the multi handle fails
// (nullopt, with the cause in failure).
std::optional<CURLcode> drive(CURLM* multi, CURL* easy, Exchange& ex,
                              const Limits& limits, Clock::time_point start,
                              PaceCheck& pace, std::string& failure) {
  Watchdog watchdog(limits, start, pace);
  std::vector<std::pair<CURL*, CURLcode>> done;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      failure = curl_multi_strerror(mc);
      return std::nullopt;
    }
    collectDone(multi, done);
    for (auto [handle, result] : done) {
      if (handle == easy) return result;
    }

    Deadline deadline = watchdog.Next(easy, ex);
    if (Clock::now() >= deadline.at) {
      failure = std::move(deadline.failure);
      return std::nullopt;
    }
    waitFor(multi, deadline.at);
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

// One transfer's handle with everything libcurl points into while it runs.
struct Transfer {
  Transfer(BodyHandler& handler, const Request& request)
      : easy(curl_easy_init()),
        headers(requestHeaders(request)),
        ex(easy.get(), handler, request) {}
  std::unique_ptr<CURL, EasyFree> easy;
  std::unique_ptr<curl_slist, ListFree> headers;
  Exchange ex;
};

// Runs one request on the shared multi handle, applying the waiting limits.
Outcome perform(Pool& p, const Address& address, const std::string& referer,
                const std::string& proxy, BodyHandler& handler,
                const Request& request, PaceCheck& pace) {
  Transfer t(handler, request);
  if (!t.easy || p.multi == nullptr) {
    return {Outcome::kFailedBeforeHead, "cannot set up libcurl"};
  }
  if (!t.headers) return {Outcome::kFailedBeforeHead, "out of memory"};
  const Limits limits = p.limits;
  configure(t.easy.get(), address, referer, proxy, t.headers.get(), t.ex,
            limits);

  const Clock::time_point start = Clock::now();
  t.ex.lastByte = start;
  if (CURLMcode mc = curl_multi_add_handle(p.multi, t.easy.get());
      mc != CURLM_OK) {
    return {Outcome::kFailedBeforeHead, curl_multi_strerror(mc)};
  }
  std::string failure;
  std::optional<CURLcode> result =
      drive(p.multi, t.easy.get(), t.ex, limits, start, pace, failure);
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(p.multi, t.easy.get());
  return outcomeOf(t.ex, result, failure);
}

// Get with the pool locked; finalUrl gets the address that answered.
base::Status getLocked(Pool& p, std::string_view url, BodyHandler& handler,
                       const Request& request, std::string* finalUrl) {
  PaceCheck pace(request.pace, p.limits, Clock::now());
  std::string current(url);
  std::string referer;
  for (int request_ = 1;; ++request_) {
    auto address = ParseAddress(current);
    if (!address) return getError(current, address.error().message());
    // The environment is read for every request.
    std::string proxy = ProxyFor(ProxyEnvFromEnvironment(), address->scheme,
                                 address->host, address->port);
    Outcome outcome =
        perform(p, *address, referer, proxy, handler, request, pace);
    switch (outcome.kind) {
      case Outcome::kFinal:
        if (finalUrl != nullptr) *finalUrl = current;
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
    if (request_ == kMaxRequests) {
      return getError(*next, "stopped after 10 redirects");
    }
    referer = RefererFor(address->url, *next);
    current = *next;
  }
}

// Hands one range's body to the sink; any answer but the exact range stops
// the transfer and is noted, except a whole file (200) that whole, when
// given, takes instead.
class RangeHandler : public BodyHandler {
 public:
  RangeHandler(RangeSink& sink, size_t index, BodyHandler* whole = nullptr)
      : sink_(sink), index_(index), whole_(whole) {}
  base::Status OnHead(const ResponseHead& head) override {
    if (head.range == RangeAnswer::kPartial) {
      sink_.OnRangeHead(index_, head);
      return base::Ok();
    }
    if (head.range == RangeAnswer::kWhole && whole_ != nullptr) {
      tookWhole_ = true;
      return whole_->OnHead(head);
    }
    refused_ = true;
    return base::Error("no range support");
  }
  base::Status OnChunk(std::string_view chunk) override {
    if (tookWhole_) return whole_->OnChunk(chunk);
    return sink_.OnRangeBytes(index_, chunk);
  }
  bool refused() const { return refused_; }
  bool tookWhole() const { return tookWhole_; }

 private:
  RangeSink& sink_;
  size_t index_;
  BodyHandler* whole_;
  bool refused_ = false;
  bool tookWhole_ = false;
};

constexpr size_t kMaxStreams = 8;

// The ranges after the first, at most kMaxStreams in flight on the multi
// handle, which keeps to one connection to the host.
base::Result<RangesOutcome> fetchRest(Pool& p, const std::string& url,
                                      const std::vector<ByteRange>& ranges,
                                      RangeSink& sink, PaceCheck& pace,
                                      Pace speed, const std::string& ifRange) {
  auto address = ParseAddress(url);
  if (!address) return getError(url, address.error().message());
  const std::string proxy = ProxyFor(ProxyEnvFromEnvironment(), address->scheme,
                                     address->host, address->port);
  const Limits limits = p.limits;
  struct Slot {
    std::unique_ptr<Request> request;
    std::unique_ptr<RangeHandler> handler;
    std::unique_ptr<Transfer> transfer;
  };
  std::vector<Slot> active;
  uint64_t receivedDone = 0;  // by transfers already removed
  Clock::time_point lastByte = Clock::now();
  uint64_t lastReceived = 0;
  size_t next = 1;
  auto removeAll = [&] {
    for (Slot& s : active)
      curl_multi_remove_handle(p.multi, s.transfer->easy.get());
    active.clear();
  };
  std::vector<std::pair<CURL*, CURLcode>> done;
  for (;;) {
    while (next < ranges.size() && active.size() < kMaxStreams) {
      Slot s;
      s.request = std::make_unique<Request>();
      s.request->pace = speed;
      s.request->range = ranges[next];
      s.request->ifRange = ifRange;
      s.handler = std::make_unique<RangeHandler>(sink, next);
      s.transfer = std::make_unique<Transfer>(*s.handler, *s.request);
      CURL* e = s.transfer->easy.get();
      if (!e || !s.transfer->headers) {
        removeAll();
        return getError(url, "cannot set up libcurl");
      }
      configure(e, *address, "", proxy, s.transfer->headers.get(),
                s.transfer->ex, limits);
      // Wait for the connection in use rather than open another.
      curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
      if (CURLMcode mc = curl_multi_add_handle(p.multi, e); mc != CURLM_OK) {
        removeAll();
        return getError(url, curl_multi_strerror(mc));
      }
      active.push_back(std::move(s));
      ++next;
    }
    if (active.empty()) return RangesOutcome::kFetched;

    int running = 0;
    if (CURLMcode mc = curl_multi_perform(p.multi, &running); mc != CURLM_OK) {
      removeAll();
      return getError(url, curl_multi_strerror(mc));
    }
    done.clear();
    collectDone(p.multi, done);
    for (const auto& [doneHandle, result] : done) {
      CURL* handle = doneHandle;  // a plain name the lambda can capture
      auto it = std::find_if(active.begin(), active.end(), [&](Slot& s) {
        return s.transfer->easy.get() == handle;
      });
      if (it == active.end()) continue;
      Exchange& ex = it->transfer->ex;
      if (it->handler->refused() || ex.redirect) {
        removeAll();
        return RangesOutcome::kNoRangeSupport;
      }
      Outcome outcome = outcomeOf(ex, result, "");
      if (outcome.kind == Outcome::kFailed) {
        base::Error error =
            outcome.error ? *outcome.error : base::Error(outcome.text);
        removeAll();
        return error;
      }
      if (outcome.kind == Outcome::kFailedBeforeHead) {
        removeAll();
        return getError(url, outcome.text);
      }
      receivedDone += ex.received;
      curl_multi_remove_handle(p.multi, handle);
      active.erase(it);
    }
    if (active.empty() && next >= ranges.size()) return RangesOutcome::kFetched;
    // Ranges that ended make room for more at once.
    if (!done.empty() && next < ranges.size()) continue;

    // One stall limit and one pace for all of the ranges together.
    uint64_t received = receivedDone;
    for (const Slot& s : active) received += s.transfer->ex.received;
    const Clock::time_point now = Clock::now();
    if (received != lastReceived) {
      lastReceived = received;
      lastByte = now;
    }
    Deadline deadline =
        earlier({lastByte + limits.stall,
                 "stalled: no data received for " + describe(limits.stall)},
                pace.Next(now, received));
    if (now >= deadline.at) {
      removeAll();
      return base::Error(deadline.failure);
    }
    waitFor(p.multi, deadline.at);
  }
}

// Hands one piece's body to a PieceSink at its offsets; any answer but the
// exact range stops the transfer and is noted, except a whole file (200)
// that whole, when given, takes instead. The first answer's head also goes
// to the sink, with the validator later pieces are to carry.
class PieceHandler : public BodyHandler {
 public:
  PieceHandler(PieceSink& sink, const ByteRange& piece, bool first,
               BodyHandler* whole)
      : sink_(sink),
        piece_(piece),
        at_(piece.first),
        first_(first),
        whole_(whole) {}
  base::Status OnHead(const ResponseHead& head) override {
    if (head.range == RangeAnswer::kPartial) {
      validator_ = head.validator;
      if (first_) return sink_.OnFirstHead(head);
      return base::Ok();
    }
    if (head.range == RangeAnswer::kWhole && whole_ != nullptr) {
      tookWhole_ = true;
      return whole_->OnHead(head);
    }
    refused_ = true;
    return base::Error("no range support");
  }
  base::Status OnChunk(std::string_view chunk) override {
    if (tookWhole_) return whole_->OnChunk(chunk);
    base::Status s = sink_.OnPieceBytes(at_, chunk);
    if (!s) {
      sinkFailed_ = true;
      return s;
    }
    at_ += chunk.size();
    return s;
  }
  void OnRefused(int status) override { status_ = status; }

  const ByteRange& piece() const { return piece_; }
  // Where the bytes the sink took end.
  uint64_t reached() const { return at_; }
  // The sink refused bytes (it could not write them): not to be retried.
  bool sinkFailed() const { return sinkFailed_; }
  const std::string& validator() const { return validator_; }
  bool refused() const { return refused_; }
  bool tookWhole() const { return tookWhole_; }
  int refusedStatus() const { return status_; }

 private:
  PieceSink& sink_;
  const ByteRange piece_;
  uint64_t at_;
  const bool first_;
  BodyHandler* whole_;
  bool refused_ = false;
  bool tookWhole_ = false;
  bool sinkFailed_ = false;
  int status_ = 0;
  std::string validator_;
};

// How many connections a GetPieces call keeps busy: two at first, then
// twice as many each time the total rate, measured over a window after the
// last ones settled, grew by at least half of what the added connections
// would add if each carried as much as the others; never more than the
// ceiling, and fewer once a server refuses an extra one.
class ConnectionTarget {
 public:
  static constexpr auto kWindow = milliseconds(1000);

  ConnectionTarget(size_t ceiling, Clock::time_point now)
      : ceiling_(std::max<size_t>(1, ceiling)),
        target_(std::min<size_t>(2, ceiling_)),
        windowStart_(now) {}

  size_t target() const { return target_; }
  size_t most() const { return most_; }
  void Used(size_t active) { most_ = std::max(most_, active); }

  // Notes the bytes received so far; grows the target when the last window
  // shows that it pays.
  void Sample(Clock::time_point now, uint64_t received) {
    if (!growing_ || now - windowStart_ < kWindow) return;
    const double seconds =
        std::chrono::duration<double>(now - windowStart_).count();
    const double rate = static_cast<double>(received - windowBytes_) / seconds;
    windowStart_ = now;
    windowBytes_ = received;
    // The window right after new connections holds their handshakes.
    if (settling_) {
      settling_ = false;
      return;
    }
    const double added = static_cast<double>(target_ - before_) /
                         static_cast<double>(std::max<size_t>(1, before_));
    if (best_ > 0 && rate < best_ * (1.0 + 0.5 * added)) {
      growing_ = false;
      return;
    }
    best_ = std::max(best_, rate);
    if (target_ >= ceiling_) {
      growing_ = false;
      return;
    }
    before_ = target_;
    target_ = std::min(ceiling_, target_ * 2);
    settling_ = true;
  }

  // A server refused one more connection: keep to those that work.
  void Refused(size_t others) {
    growing_ = false;
    target_ = std::max<size_t>(1, std::min(target_, others));
  }
  void SingleOnly() {
    growing_ = false;
    target_ = 1;
  }

 private:
  const size_t ceiling_;
  size_t target_;
  size_t most_ = 1;
  size_t before_ = 1;  // the target before the last growth
  bool growing_ = true;
  bool settling_ = true;
  double best_ = 0;
  Clock::time_point windowStart_;
  uint64_t windowBytes_ = 0;
};

// Failures in a row (no piece completed between them) after which a
// GetPieces call gives up with the last one.
constexpr int kMaxPieceFailures = 4;

// The pieces after the first, each on a connection of its own (no HTTP/2
// multiplexing: streams of one connection share its congestion window).
base::Result<PiecesResult> fetchPieces(Pool& p, const std::string& url,
                                       PieceSink& sink,
                                       const PiecesOptions& options,
                                       const std::string& ifRange,
                                       ConnectionTarget& target) {
  auto address = ParseAddress(url);
  if (!address) return getError(url, address.error().message());
  const std::string proxy = ProxyFor(ProxyEnvFromEnvironment(), address->scheme,
                                     address->host, address->port);
  const Limits limits = p.limits;
  struct Slot {
    std::unique_ptr<Request> request;
    std::unique_ptr<PieceHandler> handler;
    std::unique_ptr<Transfer> transfer;
    std::unique_ptr<PaceCheck> pace;
    std::unique_ptr<Watchdog> watchdog;
  };
  std::vector<Slot> active;
  uint64_t receivedDone = 0;  // by transfers already removed
  int failures = 0;
  std::optional<base::Error> lastFailure;
  // Stops every transfer; what each piece got so far stays with the sink.
  auto removeAll = [&] {
    for (Slot& s : active) {
      curl_multi_remove_handle(p.multi, s.transfer->easy.get());
      (void)sink.OnPieceEnd(s.handler->piece(), s.handler->reached());
    }
    active.clear();
  };
  // The rest of a piece that broke off goes back; too many in a row fail
  // the call.
  auto failed = [&](Slot& s, base::Error error) -> std::optional<base::Error> {
    base::Status kept =
        sink.OnPieceEnd(s.handler->piece(), s.handler->reached());
    if (!kept) return kept.error();
    lastFailure = std::move(error);
    if (++failures >= kMaxPieceFailures) return lastFailure;
    return std::nullopt;
  };
  std::vector<std::pair<CURL*, CURLcode>> done;
  for (;;) {
    while (active.size() < target.target()) {
      std::optional<ByteRange> piece = sink.NextPiece(options.pieceSize);
      if (!piece) break;
      Slot s;
      s.request = std::make_unique<Request>();
      s.request->pace = options.pace;
      s.request->range = *piece;
      s.request->ifRange = ifRange;
      s.handler = std::make_unique<PieceHandler>(sink, *piece, false, nullptr);
      s.transfer = std::make_unique<Transfer>(*s.handler, *s.request);
      const Clock::time_point start = Clock::now();
      s.pace = std::make_unique<PaceCheck>(options.pace, limits, start);
      s.watchdog = std::make_unique<Watchdog>(limits, start, *s.pace);
      CURL* e = s.transfer->easy.get();
      if (!e || !s.transfer->headers) {
        removeAll();
        return getError(url, "cannot set up libcurl");
      }
      configure(e, *address, "", proxy, s.transfer->headers.get(),
                s.transfer->ex, limits);
      s.transfer->ex.lastByte = start;
      if (CURLMcode mc = curl_multi_add_handle(p.multi, e); mc != CURLM_OK) {
        removeAll();
        return getError(url, curl_multi_strerror(mc));
      }
      active.push_back(std::move(s));
      target.Used(active.size());
    }
    if (active.empty()) {
      // Every piece was handed out and came back: none is left, or every
      // connection was refused.
      if (std::optional<ByteRange> left = sink.NextPiece(options.pieceSize)) {
        (void)sink.OnPieceEnd(*left, left->first);
        return lastFailure ? *lastFailure : getError(url, "no connection");
      }
      return PiecesResult{RangesOutcome::kFetched, target.most()};
    }

    int running = 0;
    if (CURLMcode mc = curl_multi_perform(p.multi, &running); mc != CURLM_OK) {
      removeAll();
      return getError(url, curl_multi_strerror(mc));
    }
    done.clear();
    collectDone(p.multi, done);
    // Transfers past a waiting limit end as failures too.
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + milliseconds(1000);
    std::vector<std::pair<CURL*, std::string>> late;
    for (Slot& s : active) {
      CURL* e = s.transfer->easy.get();
      if (std::any_of(done.begin(), done.end(),
                      [&](const auto& d) { return d.first == e; }))
        continue;
      Deadline d = s.watchdog->Next(e, s.transfer->ex);
      if (now >= d.at)
        late.emplace_back(e, std::move(d.failure));
      else
        next = std::min(next, d.at);
    }
    std::vector<std::tuple<CURL*, std::optional<CURLcode>, std::string>> ended;
    for (const auto& [e, rc] : done) ended.emplace_back(e, rc, "");
    for (auto& [e, why] : late) ended.emplace_back(e, std::nullopt, why);

    for (auto& [handle, result, why] : ended) {
      CURL* h = handle;
      auto it = std::find_if(active.begin(), active.end(), [&](Slot& s) {
        return s.transfer->easy.get() == h;
      });
      if (it == active.end()) continue;
      Exchange& ex = it->transfer->ex;
      PieceHandler& ph = *it->handler;
      receivedDone += ex.received;
      curl_multi_remove_handle(p.multi, h);
      if (ph.refused() || (result && ex.redirect)) {
        // Not the range asked for: the caller goes on with one connection.
        removeAll();
        return PiecesResult{RangesOutcome::kNoRangeSupport, target.most()};
      }
      Outcome outcome = outcomeOf(ex, result, why);
      const size_t others = active.size() - 1;
      // A body that ended short of its range without an error is as broken
      // off as one cut.
      if (outcome.kind == Outcome::kFinal && ph.reached() <= ph.piece().last)
        outcome = {Outcome::kFailed, "unexpected EOF"};
      if (outcome.kind == Outcome::kFinal) {
        failures = 0;
        base::Status s = sink.OnPieceEnd(ph.piece(), ph.reached());
        active.erase(it);
        if (!s) {
          removeAll();
          return s.error();
        }
        continue;
      }
      if (ph.sinkFailed()) {
        base::Error error = *ex.handlerError;
        (void)sink.OnPieceEnd(ph.piece(), ph.reached());
        active.erase(it);
        removeAll();
        return error;
      }
      if (outcome.kind == Outcome::kFailedBeforeHead) {
        const int status = ph.refusedStatus();
        const bool busy = status == 503 || status == 429;
        // A server that turns an extra connection away (busy, or not
        // taking it at all) is kept to fewer; other answers fail, and so
        // does the one connection left.
        const bool extra = others > 0 || target.target() > 1;
        if (!extra || (status != 0 && !busy)) {
          (void)sink.OnPieceEnd(ph.piece(), ph.reached());
          active.erase(it);
          removeAll();
          return getError(url, outcome.text);
        }
        target.Refused(others);
        auto error = failed(*it, getError(url, outcome.text));
        active.erase(it);
        if (error) {
          removeAll();
          return *error;
        }
        continue;
      }
      // Broken off inside the body (cut short, stalled, or running past
      // its range): its rest is asked again.
      base::Error error =
          outcome.error ? *outcome.error : base::Error(outcome.text);
      auto giveUp = failed(*it, error);
      active.erase(it);
      if (giveUp) {
        removeAll();
        return *giveUp;
      }
    }
    uint64_t received = receivedDone;
    for (const Slot& s : active) received += s.transfer->ex.received;
    target.Sample(Clock::now(), received);
    if (!ended.empty()) continue;
    waitFor(p.multi, next);
  }
}

}  // namespace

base::Status Get(std::string_view url, BodyHandler& handler,
                 const Request& request) {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return getLocked(p, url, handler, request, nullptr);
}

base::Result<RangesOutcome> GetRanges(std::string_view url,
                                      const std::vector<ByteRange>& ranges,
                                      RangeSink& sink, Pace speed,
                                      BodyHandler* whole,
                                      const std::string& ifRange) {
  if (ranges.empty()) return RangesOutcome::kFetched;
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  PaceCheck pace(speed, p.limits, Clock::now());
  Request first;
  first.pace = speed;
  first.range = ranges[0];
  first.ifRange = ifRange;
  RangeHandler handler(sink, 0, whole);
  std::string finalUrl;
  base::Status got = getLocked(p, url, handler, first, &finalUrl);
  if (handler.refused()) return RangesOutcome::kNoRangeSupport;
  if (!got) return got.error();
  if (handler.tookWhole()) return RangesOutcome::kWhole;
  // One connection, as many HTTP/2 streams on it as allowed; restored for
  // the requests after these.
  curl_multi_setopt(p.multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
  curl_multi_setopt(p.multi, CURLMOPT_MAX_CONCURRENT_STREAMS,
                    static_cast<long>(kMaxStreams));
  auto rest = fetchRest(p, finalUrl, ranges, sink, pace, speed, ifRange);
  curl_multi_setopt(p.multi, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
  return rest;
}

base::Result<PiecesResult> GetPieces(std::string_view url, PieceSink& sink,
                                     const PiecesOptions& options) {
  // The first piece is fetched alone: a short one, so that the others
  // start soon.
  std::optional<ByteRange> first =
      sink.NextPiece(std::max<uint64_t>(1, options.pieceSize / 8));
  if (!first) return PiecesResult{RangesOutcome::kFetched, 0};
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  Request request;
  request.pace = options.pace;
  request.range = *first;
  request.ifRange = options.ifRange;
  PieceHandler handler(sink, *first, true, options.whole);
  std::string finalUrl;
  base::Status got = getLocked(p, url, handler, request, &finalUrl);
  if (handler.refused()) return PiecesResult{RangesOutcome::kNoRangeSupport, 1};
  if (handler.tookWhole()) {
    if (!got) return got.error();
    return PiecesResult{RangesOutcome::kWhole, 1};
  }
  if (base::Status kept = sink.OnPieceEnd(*first, handler.reached());
      !kept && got) {
    return kept.error();
  }
  if (!got) return got.error();
  // Without a strong validator no piece may be asked of a file that could
  // have changed meanwhile on another connection: one connection, in order.
  const std::string ifRange =
      options.ifRange.empty() ? handler.validator() : options.ifRange;
  ConnectionTarget target(ifRange.empty() ? 1 : options.maxConnections,
                          Clock::now());
  curl_multi_setopt(p.multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  auto rest = fetchPieces(p, finalUrl, sink, options, ifRange, target);
  curl_multi_setopt(p.multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  return rest;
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
