// The one-line progress display of a transfer, redrawn in place with
// carriage returns.
//
// Known-length mode (length >= 0): percent, a bar stretched to the terminal
// width, "(received/total, rate)", elapsed and remaining time; the display
// completes by itself when the count reaches the length, drawing a final line
// with the overall rate and a line feed. Unknown-length mode (length -1): a
// spinner, "(received, rate)" and the elapsed time; it never completes by
// itself: End ends its last line. Lines are drawn at most every
// kRedrawInterval (the final line aside); rate samples are taken at most every
// half second and the newest ten are averaged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace progress {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kRedrawInterval{65};

// What the display draws with. Each call of write is one erase, one line or
// the final line feed; it must not fail the caller (failures are dropped).
struct Device {
  std::function<Clock::time_point()> now;
  std::function<int()> columns;  // terminal width for the bar, read per line
  std::function<void(std::string_view)> write;
};

// Standard error (one write and one flush per call, failures ignored), the
// steady clock and the width of the terminal on standard output.
Device StandardError();

// A value in bytes (or bytes per second) as its number text and its decimal
// unit text: 512 -> {"512", " B"}, 1536 -> {"1.5", " kB"}, 5 -> {" 5", " B"}.
struct ByteText {
  std::string number;
  std::string unit;
};
ByteText FormatBytes(double value);

class Display {
 public:
  // Draws the first line at once; with length 0 that is already the final
  // line. length -1 selects unknown-length mode.
  Display(int64_t length, std::string description, Device device);
  // A transfer that continues where an earlier one stopped: the bar and
  // the byte counts start at already (of length), the rates count only
  // the bytes added here.
  Display(int64_t length, int64_t already, std::string description,
          Device device);

  // Counts n (> 0) received bytes and redraws unless throttled.
  void Add(int64_t n);
  // The transfer is over without the display having completed (a length
  // not announced, a transfer cut short): draws its line as it stands and
  // ends it with a line feed, so that the next console line starts on a
  // line of its own. Nothing is drawn after it.
  void End();
  // The transfer starts over at already (of the same length), as a new
  // request after one that broke off or was refused: the line is redrawn in
  // place and the rates count only what comes from now on, so the display
  // stays one line. Nothing happens once it is finished.
  void StartOver(int64_t already);
  bool finished() const { return finished_; }
  // The length it counts up to; -1 in unknown-length mode.
  int64_t length() const { return unknownLength_ ? -1 : total_; }

 private:
  void draw(Clock::time_point now);
  std::string line(Clock::time_point now, bool final) const;
  std::string countsPart(double averageRate) const;
  double overallRate(Clock::time_point now) const;
  int64_t remainingSeconds(double rate) const;

  Device device_;
  std::string description_;
  bool unknownLength_;
  int64_t total_;
  int64_t count_ = 0;
  ByteText totalText_;
  double received_ = 0;
  double already_ = 0;  // there before this transfer: shown, not timed
  std::vector<double> rateSamples_;  // newest ten, oldest first
  double bytesSinceSample_ = 0;
  Clock::time_point sampleTime_;
  Clock::time_point startTime_;
  std::optional<Clock::time_point> lastLineTime_;
  int widestLine_ = 0;
  bool finished_ = false;
};

// Whole seconds as hours, minutes and seconds from the first non-zero unit
// on: 0s, 45s, 1m0s, 1h0m5s.
std::string FormatDuration(int64_t seconds);

// Terminal columns of a UTF-8 text: East Asian wide characters count two,
// "\r" none, everything else one.
int DisplayWidth(std::string_view text);

}  // namespace progress
