#include "progress/progress.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace progress {
namespace {

using std::chrono::duration_cast;

constexpr double kSampleSeconds = 0.5;
constexpr size_t kRateSamples = 10;
// Unknown-length mode counts toward a total it never reaches.
constexpr int64_t kUnknownTotal = 10;
constexpr const char* kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                    "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr const char* kFilledCell = "█";

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

Display::Display(int64_t length, std::string description, Device device)
    : Display(length, 0, std::move(description), std::move(device)) {}

Display::Display(int64_t length, int64_t already, std::string description,
                 Device device)
    : device_(std::move(device)),
      description_(std::move(description)),
      unknownLength_(length < 0),
      total_(length < 0 ? kUnknownTotal : length) {
  if (!unknownLength_) totalText_ = FormatBytes(static_cast<double>(total_));
  if (already > 0) {
    already_ = static_cast<double>(already);
    if (!unknownLength_) count_ = std::min(already, total_);
  }
  startTime_ = device_.now();
  sampleTime_ = startTime_;
  draw(startTime_);
}

void Display::Add(int64_t n) {
  if (!unknownLength_ && total_ == 0) return;
  if (!unknownLength_ && count_ < total_) count_ += n;
  received_ += static_cast<double>(n);
  bytesSinceSample_ += static_cast<double>(n);

  Clock::time_point now = device_.now();
  double sinceSample = secondsBetween(sampleTime_, now);
  if (sinceSample > kSampleSeconds) {
    rateSamples_.push_back(bytesSinceSample_ / sinceSample);
    if (rateSamples_.size() > kRateSamples)
      rateSamples_.erase(rateSamples_.begin());
    sampleTime_ = now;
    bytesSinceSample_ = 0;
  }
  draw(now);
}

void Display::End() {
  if (finished_) return;
  // The line as it stands, throttle or not.
  lastLineTime_.reset();
  draw(device_.now());
  if (finished_) return;  // it completed just now, its line feed written
  finished_ = true;
  device_.write("\n");
}

void Display::StartOver(int64_t already) {
  if (finished_) return;
  already_ = static_cast<double>(std::max<int64_t>(already, 0));
  count_ = unknownLength_ ? 0 : std::clamp<int64_t>(already, 0, total_);
  received_ = 0;
  rateSamples_.clear();
  bytesSinceSample_ = 0;
  startTime_ = device_.now();
  sampleTime_ = startTime_;
  lastLineTime_.reset();
  draw(startTime_);
}

void Display::draw(Clock::time_point now) {
  if (lastLineTime_ && now - *lastLineTime_ < kRedrawInterval &&
      count_ < total_) {
    return;
  }
  if (widestLine_ > 0) {
    device_.write("\r" + std::string(static_cast<size_t>(widestLine_), ' ') +
                  "\r");
  }
  if (!finished_ && count_ >= total_) {
    finished_ = true;
    device_.write(line(now, true));
    device_.write("\n");
    return;
  }
  if (finished_) return;
  std::string text = line(now, false);
  widestLine_ = std::max(widestLine_, DisplayWidth(text));
  lastLineTime_ = now;
  device_.write(text);
}

std::string Display::line(Clock::time_point now, bool final) const {
  // The final line shows the rate over the whole transfer, not the recent one.
  double rate =
      rateSamples_.empty() || final
          ? overallRate(now)
          : std::accumulate(rateSamples_.begin(), rateSamples_.end(), 0.0) /
                static_cast<double>(rateSamples_.size());
  std::string counts = countsPart(rate);
  std::string elapsed = FormatDuration(
      duration_cast<std::chrono::seconds>(now - startTime_).count());

  if (unknownLength_) {
    auto tenths =
        duration_cast<std::chrono::milliseconds>(now - startTime_).count() /
        100;
    return std::string("\r") + kSpinner[tenths % 10] + " " + description_ +
           " " + counts + " [" + elapsed + "] ";
  }

  std::string remaining = FormatDuration(remainingSeconds(rate));
  int64_t percent =
      total_ > 0 ? static_cast<int64_t>(static_cast<double>(count_) /
                                        static_cast<double>(total_) * 100)
                 : 0;
  // The bar takes what the fixed parts leave of the terminal, the times
  // included even on the final line, which does not show them.
  int64_t barWidth =
      device_.columns() - DisplayWidth(description_) - 10 - 4 -
      static_cast<int64_t>(counts.size() + elapsed.size() + remaining.size());
  std::string bar = "|";
  if (barWidth > 0) {
    auto filled = static_cast<int64_t>(static_cast<double>(percent) / 100 *
                                       static_cast<double>(barWidth));
    for (int64_t i = 0; i < filled; ++i) bar += kFilledCell;
    bar.append(static_cast<size_t>(std::max<int64_t>(barWidth - filled, 0)),
               ' ');
  }
  bar += "|";

  char head[32];
  std::snprintf(head, sizeof head, "%4" PRId64 "%% ", percent);
  std::string text = "\r" + description_ + head + bar + " " + counts;
  if (percent < 100) text += " [" + elapsed + ":" + remaining + "]";
  return text;
}

std::string Display::countsPart(double rate) const {
  ByteText received = FormatBytes(already_ + received_);
  std::string text = "(" + received.number;
  if (unknownLength_) {
    text += received.unit;
  } else {
    if (received.unit != totalText_.unit) text += received.unit;
    text += "/" + totalText_.number + totalText_.unit;
  }
  if (rate > 0 && std::isfinite(rate)) {
    ByteText perSecond = FormatBytes(rate);
    text += ", " + perSecond.number + perSecond.unit + "/s";
  }
  return text + ")";
}

double Display::overallRate(Clock::time_point now) const {
  double seconds = secondsBetween(startTime_, now);
  return seconds > 0 ? received_ / seconds : 0;
}

int64_t Display::remainingSeconds(double rate) const {
  if (!(rate > 0)) return 0;
  double seconds = (1 / rate) * static_cast<double>(total_ - count_);
  if (!(seconds >= 0)) return 0;
  // Capped far beyond any real transfer so that the conversion stays defined.
  return static_cast<int64_t>(std::min(seconds, 1e15));
}

}  // namespace progress
