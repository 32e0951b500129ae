// One request's transfer on libcurl (internal to http): the shared
// connection pool, the exchange libcurl's callbacks feed, the waiting
// limits, and the redirect loop. Get runs one transfer at a time on it;
// GetRanges and GetPieces run several at once on the same multi handle.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "http/http.h"
#include "http/internal/url.h"
#include "http/testing.h"

namespace http {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// libcurl's global state and one multi handle, whose connection cache lets a
// request reuse the connection of an earlier one. Requests take turns.
struct Pool {
  Pool();
  ~Pool();
  CURLM* multi;
  std::mutex mutex;
  Limits limits;
};
Pool& SharedPool();

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// "30 s", or "1500 ms" when not whole seconds.
std::string Describe(milliseconds d);
// "Get \"<address>\": <cause>", the password shown as "***".
base::Error GetError(std::string_view address, const std::string& cause);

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

  void endOfHead();
  void headerLine(std::string_view line);
  bool body(std::string_view data);
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  static int onConnected(void* self, char*, char*, int, int);
};

// Sets up a transfer of address with the updater's fixed settings.
void Configure(CURL* e, const Address& address, const std::string& referer,
               const std::string& proxy, curl_slist* headers, Exchange& ex,
               const Limits& limits);

// The request headers a Request asks for; nullptr when memory runs out.
std::unique_ptr<curl_slist, ListFree> RequestHeaders(const Request& request);

// One transfer's handle with everything libcurl points into while it runs.
struct Transfer {
  Transfer(BodyHandler& handler, Request r)
      : request(std::move(r)),
        easy(curl_easy_init()),
        headers(RequestHeaders(request)),
        ex(easy.get(), handler, request) {}
  const Request request;
  std::unique_ptr<CURL, EasyFree> easy;
  std::unique_ptr<curl_slist, ListFree> headers;
  Exchange ex;
};

// One more transfer on the pool's multi handle, of request to address (no
// redirects followed), its answer to handler; with pipeWait it waits for a
// connection in use to take it as a stream rather than open another. The
// error is the cause.
base::Result<std::unique_ptr<Transfer>> AddTransfer(
    Pool& p, const Address& address, const std::string& proxy,
    BodyHandler& handler, Request request, const Limits& limits,
    bool pipeWait = false);

// Takes an answer that is exactly the range asked for (OnRange, then its
// bytes to OnRangeBytes); a whole file (200) goes to whole instead when
// given; any other answer stops the transfer, noted as refused.
class ExactRangeHandler : public BodyHandler {
 public:
  explicit ExactRangeHandler(BodyHandler* whole) : whole_(whole) {}
  base::Status OnHead(const ResponseHead& head) final;
  base::Status OnChunk(std::string_view chunk) final;
  bool refused() const { return refused_; }
  bool tookWhole() const { return tookWhole_; }

 protected:
  virtual base::Status OnRange(const ResponseHead& head) = 0;
  virtual base::Status OnRangeBytes(std::string_view bytes) = 0;

 private:
  BodyHandler* whole_;
  bool refused_ = false;
  bool tookWhole_ = false;
};

struct Outcome {
  enum Kind { kFinal, kRedirect, kFailedBeforeHead, kFailed };
  Outcome(Kind k, std::string t, std::optional<base::Error> e = std::nullopt)
      : kind(k), text(std::move(t)), error(std::move(e)) {}
  Kind kind;
  std::string text;                  // the Location, or the cause or error text
  std::optional<base::Error> error;  // the handler's error, passed on unchanged
};
// What an ended transfer amounts to (result nullopt: a waiting limit passed,
// failure says which). The handler's error comes first; a failure counts as
// before the head until the handler has the head.
Outcome OutcomeOf(const Exchange& ex, std::optional<CURLcode> result,
                  const std::string& failure);

struct Deadline {
  Clock::time_point at;
  std::string failure;  // the cause when the deadline passes
};
Deadline Earlier(Deadline a, Deadline b);

// The pace a request must keep once it is under way: the whole call within
// the deadline, or enough bytes in every window of lowSpeedTime.
class PaceCheck {
 public:
  PaceCheck(Pace pace, const Limits& limits, Clock::time_point callStart)
      : pace_(pace), limits_(limits), callStart_(callStart) {}
  // The next time the pace must be checked, given the bytes received so
  // far (a count that only grows); at or before now when it was not kept.
  Deadline Next(Clock::time_point now, uint64_t received);

 private:
  const Pace pace_;
  const Limits limits_;
  const Clock::time_point callStart_;
  bool windowStarted_ = false;
  Clock::time_point windowStart_;
  uint64_t windowBytes_ = 0;
};

// The waiting limits through a transfer's phases: the TCP connect, then the
// TLS handshake (and proxy tunnel), then the exchange, where the stall limit
// counts from the last byte received and the pace applies.
class Watchdog {
 public:
  Watchdog(const Limits& limits, Clock::time_point start, PaceCheck& pace)
      : limits_(limits), start_(start), pace_(pace) {}
  // The deadline of the phase the transfer is in, after noting the progress
  // made since the last call.
  Deadline Next(CURL* easy, Exchange& ex);

 private:
  const Limits limits_;
  const Clock::time_point start_;
  PaceCheck& pace_;
  bool tcpDone_ = false;
  Clock::time_point tcpConnected_;  // when tcpDone_
  curl_off_t lastReceived_ = 0;
};

// libcurl's results for transfers the multi handle reports done.
void CollectDone(CURLM* multi, std::vector<std::pair<CURL*, CURLcode>>& done);
// Sleeps until something happens on the multi handle's sockets or the
// deadline (at most 1 s).
void WaitFor(CURLM* multi, Clock::time_point deadline);

// Get with the pool locked, redirects followed; finalUrl (when given) gets
// the address that answered.
base::Status GetLocked(Pool& p, std::string_view url, BodyHandler& handler,
                       const Request& request, std::string* finalUrl);

}  // namespace http
