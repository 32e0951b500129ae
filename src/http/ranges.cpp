#include "http/ranges.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/internal/proxy.h"
#include "http/internal/transfer.h"
#include "http/internal/url.h"

namespace http {
namespace {

// Hands one range's body to the sink (see ExactRangeHandler).
class RangeHandler : public ExactRangeHandler {
 public:
  RangeHandler(RangeSink& sink, size_t index, BodyHandler* whole = nullptr)
      : ExactRangeHandler(whole), sink_(sink), index_(index) {}

 private:
  base::Status OnRange(const ResponseHead& head) override {
    sink_.OnRangeHead(index_, head);
    return base::Ok();
  }
  base::Status OnRangeBytes(std::string_view bytes) override {
    return sink_.OnRangeBytes(index_, bytes);
  }

  RangeSink& sink_;
  size_t index_;
};

constexpr size_t kMaxStreams = 8;

// The ranges after the first, at most kMaxStreams in flight on the multi
// handle, which keeps to one connection to the host.
base::Result<RangesOutcome> fetchRest(Pool& p, const std::string& url,
                                      const std::vector<ByteRange>& ranges,
                                      RangeSink& sink, PaceCheck& pace,
                                      Pace speed, const std::string& ifRange) {
  auto address = ParseAddress(url);
  if (!address) return GetError(url, address.error().message());
  const std::string proxy = ProxyFor(ProxyEnvFromEnvironment(), address->scheme,
                                     address->host, address->port);
  const Limits limits = p.limits;
  struct Slot {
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
      Request request;
      request.pace = speed;
      request.range = ranges[next];
      request.ifRange = ifRange;
      s.handler = std::make_unique<RangeHandler>(sink, next);
      // Each waits for the connection in use rather than open another.
      auto added = AddTransfer(p, *address, proxy, *s.handler,
                               std::move(request), limits, true);
      if (!added) {
        removeAll();
        return GetError(url, added.error().message());
      }
      s.transfer = std::move(*added);
      active.push_back(std::move(s));
      ++next;
    }
    if (active.empty()) return RangesOutcome::kFetched;

    int running = 0;
    if (CURLMcode mc = curl_multi_perform(p.multi, &running); mc != CURLM_OK) {
      removeAll();
      return GetError(url, curl_multi_strerror(mc));
    }
    done.clear();
    CollectDone(p.multi, done);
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
      Outcome outcome = OutcomeOf(ex, result, "");
      if (outcome.kind == Outcome::kFailed) {
        base::Error error =
            outcome.error ? *outcome.error : base::Error(outcome.text);
        removeAll();
        return error;
      }
      if (outcome.kind == Outcome::kFailedBeforeHead) {
        removeAll();
        return GetError(url, outcome.text);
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
        Earlier({lastByte + limits.stall,
                 "stalled: no data received for " + Describe(limits.stall)},
                pace.Next(now, received));
    if (now >= deadline.at) {
      removeAll();
      return base::Error(deadline.failure);
    }
    WaitFor(p.multi, deadline.at);
  }
}

}  // namespace

base::Result<RangesOutcome> GetRanges(std::string_view url,
                                      const std::vector<ByteRange>& ranges,
                                      RangeSink& sink, Pace speed,
                                      BodyHandler* whole,
                                      const std::string& ifRange) {
  if (ranges.empty()) return RangesOutcome::kFetched;
  Pool& p = SharedPool();
  std::lock_guard lock(p.mutex);
  PaceCheck pace(speed, p.limits, Clock::now());
  Request first;
  first.pace = speed;
  first.range = ranges[0];
  first.ifRange = ifRange;
  RangeHandler handler(sink, 0, whole);
  std::string finalUrl;
  base::Status got = GetLocked(p, url, handler, first, &finalUrl);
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

}  // namespace http
