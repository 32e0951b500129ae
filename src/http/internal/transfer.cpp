#include "http/internal/transfer.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chunk.h"
#include "base/text.h"
#include "http/internal/proxy.h"
#include "http/internal/trust.h"
#include "http/status.h"

namespace http {
namespace {

constexpr int kMaxRequests = 10;
// A redirect's body is read (so the connection can serve the next request)
// up to this size; beyond it the connection is dropped instead.
constexpr size_t kMaxRedirectBody = 64 * 1024;
constexpr const char* kUserAgent = "quelt-updater/" QUELT_VERSION;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::text::Lower(a) == base::text::Lower(b);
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

std::string curlText(CURLcode rc, const char* errorText) {
  return *errorText ? errorText : curl_easy_strerror(rc);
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
    CollectDone(multi, done);
    for (auto [handle, result] : done) {
      if (handle == easy) return result;
    }

    Deadline deadline = watchdog.Next(easy, ex);
    if (Clock::now() >= deadline.at) {
      failure = std::move(deadline.failure);
      return std::nullopt;
    }
    WaitFor(multi, deadline.at);
  }
}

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
  Configure(t.easy.get(), address, referer, proxy, t.headers.get(), t.ex,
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
  return OutcomeOf(t.ex, result, failure);
}

}  // namespace

Pool::Pool() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  multi = curl_multi_init();
}
Pool::~Pool() {
  curl_multi_cleanup(multi);
  curl_global_cleanup();
}

Pool& SharedPool() {
  static Pool p;
  return p;
}

std::string Describe(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

base::Error GetError(std::string_view address, const std::string& cause) {
  return base::Error("Get " + Quote(Redact(address)) + ": " + cause);
}

void Exchange::endOfHead() {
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

void Exchange::headerLine(std::string_view line) {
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

bool Exchange::body(std::string_view data) {
  if (!delivered) {
    discarded += data.size();
    return discarded <= kMaxRedirectBody;
  }
  // A range answer ends at its length: a server that sends on is not
  // believed, and nothing past the length is taken.
  if (bodyLimit && data.size() > *bodyLimit - bodyDelivered) {
    handlerError = GetError(url, "body runs past its announced length of " +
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

size_t Exchange::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  ex->lastByte = Clock::now();
  ex->received += size * count;
  ex->headerLine(std::string_view(data, size * count));
  return ex->handlerError || ex->refusedStatus ? 0 : size * count;
}
size_t Exchange::onBody(char* data, size_t size, size_t count, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  ex->lastByte = Clock::now();
  ex->received += size * count;
  return ex->body(std::string_view(data, size * count)) ? size * count : 0;
}
int Exchange::onConnected(void* self, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(self);
  ex->connected = true;
  ex->lastByte = Clock::now();
  return CURL_PREREQFUNC_OK;
}

void Configure(CURL* e, const Address& address, const std::string& referer,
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

// The request headers libcurl would add that we leave out: no Accept
// header; no Proxy-Connection in requests sent through a proxy. And an
// If-Range and a Cache-Control the request asks for. nullptr when memory
// runs out.
std::unique_ptr<curl_slist, ListFree> RequestHeaders(const Request& request) {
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

Deadline PaceCheck::Next(Clock::time_point now, uint64_t received) {
  if (pace_ == Pace::kDeadline) {
    return {callStart_ + limits_.deadline,
            "timed out after " + Describe(limits_.deadline)};
  }
  if (!windowStarted_) {
    windowStarted_ = true;
    windowStart_ = now;
    windowBytes_ = received;
  }
  const auto window = limits_.lowSpeedTime;
  std::string failure = "too slow: fewer than " +
                        std::to_string(limits_.lowSpeedBytes) +
                        " bytes a second over " + Describe(window);
  if (now - windowStart_ >= window) {
    const uint64_t wanted =
        static_cast<uint64_t>(limits_.lowSpeedBytes * window.count() / 1000);
    if (received - windowBytes_ < wanted) return {now, std::move(failure)};
    windowStart_ = now;
    windowBytes_ = received;
  }
  return {windowStart_ + window, std::move(failure)};
}

Deadline Earlier(Deadline a, Deadline b) { return b.at < a.at ? b : a; }

Deadline Watchdog::Next(CURL* easy, Exchange& ex) {
  if (ex.connected) {
    // Compressed bytes count too, even when they decode to nothing yet.
    curl_off_t received = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
    if (received != lastReceived_) {
      lastReceived_ = received;
      ex.lastByte = Clock::now();
    }
    return Earlier({ex.lastByte + limits_.stall,
                    "stalled: no data received for " + Describe(limits_.stall)},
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
            "timed out connecting after " + Describe(limits_.connect)};
  }
  return {tcpConnected_ + limits_.tlsHandshake,
          "TLS handshake timed out after " + Describe(limits_.tlsHandshake)};
}

// libcurl's results for transfers the multi handle reports done.
void CollectDone(CURLM* multi, std::vector<std::pair<CURL*, CURLcode>>& done) {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg == CURLMSG_DONE)
      done.emplace_back(m->easy_handle, m->data.result);
  }
}

// Sleeps until something happens on the multi handle's sockets or the
// deadline (at most 1 s).
void WaitFor(CURLM* multi, Clock::time_point deadline) {
  auto wait =
      std::min(milliseconds(1000),
               std::chrono::ceil<milliseconds>(deadline - Clock::now()) +
                   milliseconds(1));
  wait = std::max(wait, milliseconds(0));
  curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
}

base::Result<std::unique_ptr<Transfer>> AddTransfer(
    Pool& p, const Address& address, const std::string& proxy,
    BodyHandler& handler, Request request, const Limits& limits,
    bool pipeWait) {
  auto t = std::make_unique<Transfer>(handler, std::move(request));
  if (!t->easy || !t->headers) return base::Error("cannot set up libcurl");
  Configure(t->easy.get(), address, "", proxy, t->headers.get(), t->ex, limits);
  if (pipeWait) curl_easy_setopt(t->easy.get(), CURLOPT_PIPEWAIT, 1L);
  t->ex.lastByte = Clock::now();
  if (CURLMcode mc = curl_multi_add_handle(p.multi, t->easy.get());
      mc != CURLM_OK)
    return base::Error(curl_multi_strerror(mc));
  return t;
}

base::Status ExactRangeHandler::OnHead(const ResponseHead& head) {
  if (head.range == RangeAnswer::kPartial) return OnRange(head);
  if (head.range == RangeAnswer::kWhole && whole_ != nullptr) {
    tookWhole_ = true;
    return whole_->OnHead(head);
  }
  refused_ = true;
  return base::Error("no range support");
}

base::Status ExactRangeHandler::OnChunk(std::string_view chunk) {
  if (tookWhole_) return whole_->OnChunk(chunk);
  return OnRangeBytes(chunk);
}

Outcome OutcomeOf(const Exchange& ex, std::optional<CURLcode> result,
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

base::Status GetLocked(Pool& p, std::string_view url, BodyHandler& handler,
                       const Request& request, std::string* finalUrl) {
  PaceCheck pace(request.pace, p.limits, Clock::now());
  std::string current(url);
  std::string referer;
  for (int request_ = 1;; ++request_) {
    auto address = ParseAddress(current);
    if (!address) return GetError(current, address.error().message());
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
        return GetError(current, outcome.text);
      case Outcome::kRedirect:
        break;
    }
    auto next = ResolveLocation(address->url, outcome.text);
    if (!next) {
      return GetError(current, "failed to parse Location header " +
                                   Quote(outcome.text) + ": " +
                                   next.error().message());
    }
    if (request_ == kMaxRequests) {
      return GetError(*next, "stopped after 10 redirects");
    }
    referer = RefererFor(address->url, *next);
    current = *next;
  }
}

}  // namespace http
