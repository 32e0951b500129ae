#include "progress/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using progress::Clock;

const std::string kDesc = "Downloading update...";
constexpr int64_t kTenMiB = 10485760;

std::string cells(int filled, int blanks) {
  std::string s;
  for (int i = 0; i < filled; ++i) s += "█";
  return s + std::string(static_cast<size_t>(blanks), ' ');
}

std::string erase(int width) {
  return "\r" + std::string(static_cast<size_t>(width), ' ') + "\r";
}

// A terminal whose clock only moves when told to, recording every write.
struct FakeTerminal {
  Clock::time_point now{};
  int columns = 80;
  std::vector<std::string> writes;

  progress::Device device() {
    return {[this] { return now; }, [this] { return columns; },
            [this](std::string_view text) { writes.emplace_back(text); }};
  }
  void at(std::chrono::nanoseconds sinceStart) {
    now = Clock::time_point{} + sinceStart;
  }
  std::string joined() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
};

TEST(ProgressText, ByteTexts) {
  struct Case {
    double value;
    const char* number;
    const char* unit;
  } cases[] = {
      {0, " 0", " B"},         {9.6, "10", " B"},     {512, "512", " B"},
      {1000, "1.0", " kB"},    {1536, "1.5", " kB"},  {9999, "10", " kB"},
      {999949, "1000", " kB"}, {1e6, "1.0", " MB"},   {4404019, "4.4", " MB"},
      {10485760, "10", " MB"}, {1.3e6, "1.3", " MB"}, {9.2e18, "9.2", " EB"},
      {1e21, "1000", " EB"},  // beyond the last unit, still EB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    progress::ByteText text = progress::FormatBytes(c.value);
    EXPECT_EQ(text.number, c.number);
    EXPECT_EQ(text.unit, c.unit);
  }
}

TEST(ProgressText, Durations) {
  struct Case {
    int64_t seconds;
    const char* text;
  } cases[] = {{0, "0s"},         {45, "45s"},      {60, "1m0s"},
               {65, "1m5s"},      {3600, "1h0m0s"}, {3605, "1h0m5s"},
               {90061, "25h1m1s"}};
  for (const auto& c : cases) {
    EXPECT_EQ(progress::FormatDuration(c.seconds), c.text) << c.seconds;
  }
}

TEST(ProgressText, DisplayWidths) {
  struct Case {
    const char* text;
    int width;
  } cases[] = {
      {"", 0},
      {"\rDownloading update...", 21},
      {"█ ⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏", 12},
      {"日本語", 6},            // CJK ideographs
      {"한글 ｶ", 6},            // Hangul wide, halfwidth katakana narrow
      {"ＡＢ", 4},              // fullwidth forms
      {"\xF0\x9F\x98\x80", 2},  // an emoji
      {"\xE6\x97", 2},          // a cut-off sequence: one column a byte
      {"a\xC3(", 3},            // a bad continuation byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(progress::DisplayWidth(c.text), c.width) << c.text;
  }
}

TEST(ProgressDisplay, FirstLineAtCreation) {
  FakeTerminal term;
  term.columns = 120;
  progress::Display display(kTenMiB, kDesc, term.device());
  const std::string line =
      "\r" + kDesc + "   0% |" + cells(0, 69) + "| ( 0 B/10 MB) [0s:0s]";
  EXPECT_EQ(term.writes, std::vector<std::string>{line});
  EXPECT_EQ(progress::DisplayWidth(line), 119);
  EXPECT_FALSE(display.finished());
}

TEST(ProgressDisplay, MidTransferLineWithRateAndRemainingTime) {
  FakeTerminal term;
  term.columns = 120;
  progress::Display display(kTenMiB, kDesc, term.device());
  // Two samples of exactly 1.3 MB/s; the last chunk comes too soon after
  // the second sample to take a third.
  term.at(1300ms);
  display.Add(1690000);
  term.at(2600ms);
  display.Add(1690000);
  term.at(3000ms);
  term.writes.clear();
  display.Add(1030000);

  const std::string line = "\r" + kDesc + "  42% |" + cells(25, 35) +
                           "| (4.4/10 MB, 1.3 MB/s) [3s:4s]";
  EXPECT_EQ(term.writes, (std::vector<std::string>{erase(119), line}));
  EXPECT_EQ(progress::DisplayWidth(line), 119);
}

TEST(ProgressDisplay, FinalLineIsDrawnAtOnceWithOverallRate) {
  FakeTerminal term;
  term.columns = 120;
  progress::Display display(kTenMiB, kDesc, term.device());
  term.at(1s);
  display.Add(kTenMiB - 32768);  // a sample of ~10 MB/s
  term.at(5s);
  display.Add(16384);  // a sample of ~4 kB/s, the recent average ~5 MB/s
  term.at(5s + 10ms);  // well inside the throttle
  term.writes.clear();
  display.Add(16384);

  EXPECT_TRUE(display.finished());
  // 10485760 B over 5.01 s = 2.09 MB/s; times are not shown, yet the bar
  // leaves room for "[5s:0s]" plus the blank before it.
  const std::string line =
      "\r" + kDesc + " 100% |" + cells(61, 0) + "| (10/10 MB, 2.1 MB/s)";
  EXPECT_EQ(term.writes, (std::vector<std::string>{erase(119), line, "\n"}));

  // Bytes past the total draw no further line.
  term.writes.clear();
  term.at(6s);
  display.Add(1);
  EXPECT_EQ(term.writes.size(), 1u);
  EXPECT_EQ(term.writes.at(0), erase(119));
}

TEST(ProgressDisplay, ZeroLengthCompletesAtCreation) {
  FakeTerminal term;
  progress::Display display(0, kDesc, term.device());
  EXPECT_TRUE(display.finished());
  const std::string line =
      "\r" + kDesc + "   0% |" + cells(0, 32) + "| ( 0/ 0 B) [0s:0s]";
  EXPECT_EQ(term.writes, (std::vector<std::string>{line, "\n"}));
  term.at(1s);
  display.Add(5);
  EXPECT_EQ(term.writes.size(), 2u);
}

TEST(ProgressDisplay, NarrowTerminalGivesAnEmptyBar) {
  for (int columns : {10, 51, 52, 61}) {
    SCOPED_TRACE(columns);
    FakeTerminal term;
    term.columns = columns;
    progress::Display display(kTenMiB, kDesc, term.device());
    // 21 + 10 + 4 + 12 + 2 + 2 = 51 columns are fixed; 61 leaves a bar of 10.
    std::string bar = columns > 51 ? cells(0, columns - 51) : "";
    EXPECT_EQ(term.writes.at(0),
              "\r" + kDesc + "   0% |" + bar + "| ( 0 B/10 MB) [0s:0s]");
  }
}

TEST(ProgressDisplay, PercentAndCellsTruncate) {
  FakeTerminal term;
  term.columns = 157;  // a bar of 100 cells beside "(29/100 B, 29 B/s)"
  progress::Display display(100, kDesc, term.device());
  term.at(1s);
  display.Add(29);
  // 29/100*100 is 28.999...: 28 %, and 0.28*100 cells gives 28.
  EXPECT_EQ(term.writes.back(), "\r" + kDesc + "  28% |" + cells(28, 72) +
                                    "| (29/100 B, 29 B/s) [1s:2s]");
}

TEST(ProgressDisplay, ThrottleHoldsLinesBack65ms) {
  FakeTerminal term;
  progress::Display display(kTenMiB, kDesc, term.device());
  term.at(1000ms);
  display.Add(1000);
  size_t drawn = term.writes.size();
  term.at(1064ms);
  display.Add(1000);
  EXPECT_EQ(term.writes.size(), drawn) << "drawn 64 ms after the last line";
  term.at(1065ms);
  display.Add(1000);
  EXPECT_EQ(term.writes.size(), drawn + 2) << "an erase and a line at 65 ms";
  EXPECT_NE(term.writes.back().find("(3.0 kB/10 MB"), std::string::npos)
      << "held-back chunks still count";
}

TEST(ProgressDisplay, RateSamplesNeedMoreThanHalfASecond) {
  struct Case {
    std::chrono::nanoseconds secondAdd;
    const char* rate;
  } cases[] = {
      {1100ms, ", 1.0 MB/s)"},        // 0.5 s after the first sample: none
      {1100ms + 1ns, ", 2.5 MB/s)"},  // just over: (1 MB/s + 4 MB/s) / 2
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    FakeTerminal term;
    progress::Display display(int64_t{1} << 40, kDesc, term.device());
    term.at(600ms);
    display.Add(600000);
    term.at(c.secondAdd);
    display.Add(2000000);
    EXPECT_NE(term.writes.back().find(c.rate), std::string::npos)
        << term.writes.back();
  }
}

TEST(ProgressDisplay, RateIsTheMeanOfTheNewestTenSamples) {
  FakeTerminal term;
  progress::Display display(int64_t{1} << 40, kDesc, term.device());
  term.at(600ms);
  display.Add(600000000);  // 1 GB/s, pushed out by the ten below
  for (int i = 2; i <= 11; ++i) {
    term.at(600ms * i);
    display.Add(600000);  // 1 MB/s each
  }
  EXPECT_NE(term.writes.back().find(", 1.0 MB/s)"), std::string::npos)
      << term.writes.back();
}

TEST(ProgressDisplay, EraseCoversTheWidestLineSoFar) {
  FakeTerminal term;
  term.columns = 120;
  progress::Display display(kTenMiB, kDesc, term.device());
  term.columns = 70;
  term.at(1s);
  display.Add(1);
  EXPECT_EQ(term.writes.at(1), erase(119));
  EXPECT_EQ(progress::DisplayWidth(term.writes.at(2)), 69);
  term.at(2s);
  display.Add(1);
  EXPECT_EQ(term.writes.at(3), erase(119));
}

TEST(ProgressDisplay, WideDescriptionCountsTwoColumnsPerCharacter) {
  FakeTerminal term;
  const std::string wide = "更新をダウンロード中";  // 10 characters, 20 columns
  progress::Display display(kTenMiB, wide, term.device());
  term.at(1s);
  display.Add(1);
  EXPECT_EQ(progress::DisplayWidth(term.writes.at(0)), 79);
  EXPECT_EQ(term.writes.at(1), erase(79));
}

TEST(ProgressDisplay, UnknownLengthSpinsAndNeverCompletes) {
  FakeTerminal term;
  progress::Display display(-1, kDesc, term.device());
  const std::string first = "\r⠋ " + kDesc + " ( 0 B) [0s] ";
  EXPECT_EQ(term.writes, std::vector<std::string>{first});

  term.at(1250ms);
  display.Add(2000000);
  EXPECT_EQ(term.writes.at(1), erase(progress::DisplayWidth(first)));
  EXPECT_EQ(term.writes.at(2), "\r⠹ " + kDesc + " (2.0 MB, 1.6 MB/s) [1s] ");

  for (int i = 0; i < 100; ++i) {
    term.at(2s + 100ms * i);
    display.Add(1 << 20);
  }
  EXPECT_FALSE(display.finished());
  EXPECT_EQ(term.joined().find('\n'), std::string::npos);
}

TEST(ProgressDisplay, SpinnerFrameFollowsElapsedTenthsOfASecond) {
  struct Case {
    std::chrono::nanoseconds at;
    const char* frame;
  } cases[] = {
      {99ms, "⠋"}, {100ms, "⠙"}, {950ms, "⠏"}, {1000ms, "⠋"}, {1399ms, "⠸"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    FakeTerminal term;
    progress::Display display(-1, kDesc, term.device());
    term.at(c.at);
    display.Add(1);
    EXPECT_EQ(term.writes.back().substr(0, 4), std::string("\r") + c.frame);
  }
}

}  // namespace

namespace {

// End draws the line as it stands (throttled or not) and a line feed, once;
// a display that already completed is left as it is.
TEST(ProgressEnd, EndsAnUnfinishedLineOnce) {
  struct Case {
    const char* name;
    int64_t length, added;
    const char* lastLine;  // what the line drawn by End starts with
    size_t lineFeeds;
  } cases[] = {
      {"spinner", -1, 500, "\r⠹ Downloading update... (500 B", 1},
      {"cut short", 1000, 400, "\rDownloading update...  40% |", 1},
      {"completed", 1000, 1000, nullptr, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTerminal term;
    progress::Display display(c.length, kDesc, term.device());
    term.at(10ms);
    display.Add(c.added);  // throttled unless it completes
    term.at(250ms);
    const size_t before = term.writes.size();
    display.End();
    display.End();
    const std::string all = term.joined();
    EXPECT_EQ(static_cast<size_t>(std::count(all.begin(), all.end(), '\n')),
              c.lineFeeds)
        << all;
    EXPECT_EQ(term.writes.back(), "\n");
    if (c.lastLine == nullptr) {
      EXPECT_EQ(term.writes.size(), before) << all;
      continue;
    }
    ASSERT_GE(term.writes.size(), before + 2);
    EXPECT_EQ(term.writes[term.writes.size() - 2].rfind(c.lastLine, 0), 0u)
        << term.writes[term.writes.size() - 2];
  }
}

}  // namespace

namespace {

// A transfer that starts over redraws its line in place from where it
// starts again, with rates and times counted afresh; a finished display is
// left alone.
TEST(ProgressStartOver, RedrawsTheSameLineFromTheNewStart) {
  FakeTerminal term;
  term.columns = 120;
  progress::Display display(kTenMiB, kDesc, term.device());
  term.at(1300ms);
  display.Add(4000000);
  term.at(5000ms);
  term.writes.clear();
  display.StartOver(1048576);
  ASSERT_EQ(term.writes.size(), 2u);
  EXPECT_EQ(term.writes[0].find('\n'), std::string::npos);
  EXPECT_EQ(term.writes[1],
            "\r" + kDesc + "  10% |" + cells(7, 63) + "| (1.0/10 MB) [0s:0s]");
  // The rest completes the same line, at the rate from the new start.
  term.at(7000ms);
  display.Add(kTenMiB - 1048576);
  EXPECT_TRUE(display.finished());
  const std::string all = term.joined();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
  EXPECT_NE(term.writes[term.writes.size() - 2].find("4.7 MB/s"),
            std::string::npos)
      << term.writes[term.writes.size() - 2];
  term.writes.clear();
  display.StartOver(0);
  EXPECT_TRUE(term.writes.empty());
}

}  // namespace
