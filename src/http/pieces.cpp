#include "http/pieces.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "http/internal/proxy.h"
#include "http/internal/transfer.h"
#include "http/internal/url.h"

namespace http {
namespace {

// Hands one piece's body to a PieceSink at its offsets (see
// ExactRangeHandler). The first answer's head also goes to the sink, with
// the validator later pieces are to carry.
class PieceHandler : public ExactRangeHandler {
 public:
  PieceHandler(PieceSink& sink, const ByteRange& piece, bool first,
               BodyHandler* whole)
      : ExactRangeHandler(whole),
        sink_(sink),
        piece_(piece),
        at_(piece.first),
        first_(first) {}
  void OnRefused(int status) override { status_ = status; }

  const ByteRange& piece() const { return piece_; }
  // Where the bytes the sink took end.
  uint64_t reached() const { return at_; }
  // The sink refused bytes (it could not write them): not to be retried.
  bool sinkFailed() const { return sinkFailed_; }
  const std::string& validator() const { return validator_; }
  int refusedStatus() const { return status_; }

 private:
  base::Status OnRange(const ResponseHead& head) override {
    validator_ = head.validator;
    if (first_) return sink_.OnFirstHead(head);
    return base::Ok();
  }
  base::Status OnRangeBytes(std::string_view bytes) override {
    base::Status s = sink_.OnPieceBytes(at_, bytes);
    if (!s) {
      sinkFailed_ = true;
      return s;
    }
    at_ += bytes.size();
    return s;
  }

  PieceSink& sink_;
  const ByteRange piece_;
  uint64_t at_;
  const bool first_;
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
  if (!address) return GetError(url, address.error().message());
  const std::string proxy = ProxyFor(ProxyEnvFromEnvironment(), address->scheme,
                                     address->host, address->port);
  const Limits limits = p.limits;
  struct Slot {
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
      Request request;
      request.pace = options.pace;
      request.range = *piece;
      request.ifRange = ifRange;
      s.handler = std::make_unique<PieceHandler>(sink, *piece, false, nullptr);
      const Clock::time_point start = Clock::now();
      s.pace = std::make_unique<PaceCheck>(options.pace, limits, start);
      s.watchdog = std::make_unique<Watchdog>(limits, start, *s.pace);
      auto added = AddTransfer(p, *address, proxy, *s.handler,
                               std::move(request), limits);
      if (!added) {
        removeAll();
        return GetError(url, added.error().message());
      }
      s.transfer = std::move(*added);
      active.push_back(std::move(s));
      target.Used(active.size());
    }
    if (active.empty()) {
      // Every piece was handed out and came back: none is left, or every
      // connection was refused.
      if (std::optional<ByteRange> left = sink.NextPiece(options.pieceSize)) {
        (void)sink.OnPieceEnd(*left, left->first);
        return lastFailure ? *lastFailure : GetError(url, "no connection");
      }
      return PiecesResult{RangesOutcome::kFetched, target.most()};
    }

    int running = 0;
    if (CURLMcode mc = curl_multi_perform(p.multi, &running); mc != CURLM_OK) {
      removeAll();
      return GetError(url, curl_multi_strerror(mc));
    }
    done.clear();
    CollectDone(p.multi, done);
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
      Outcome outcome = OutcomeOf(ex, result, why);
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
          return GetError(url, outcome.text);
        }
        target.Refused(others);
        auto error = failed(*it, GetError(url, outcome.text));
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
    WaitFor(p.multi, next);
  }
}

}  // namespace

base::Result<PiecesResult> GetPieces(std::string_view url, PieceSink& sink,
                                     const PiecesOptions& options) {
  // The first piece is fetched alone: a short one, so that the others
  // start soon.
  std::optional<ByteRange> first =
      sink.NextPiece(std::max<uint64_t>(1, options.pieceSize / 8));
  if (!first) return PiecesResult{RangesOutcome::kFetched, 0};
  Pool& p = SharedPool();
  std::lock_guard lock(p.mutex);
  Request request;
  request.pace = options.pace;
  request.range = *first;
  request.ifRange = options.ifRange;
  PieceHandler handler(sink, *first, true, options.whole);
  std::string finalUrl;
  base::Status got = GetLocked(p, url, handler, request, &finalUrl);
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

}  // namespace http
