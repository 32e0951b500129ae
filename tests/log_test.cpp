#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

namespace {

using base::Error;
namespace log = base::log;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink([this](std::string_view line) { lines.emplace_back(line); });
  }
  void TearDown() override { log::SetSink(nullptr); }
  // The line without its time stamp, after checking the stamp's form.
  std::string message(size_t i) {
    const std::string& line = lines.at(i);
    EXPECT_TRUE(std::regex_search(
        line, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
        << line;
    return line.substr(20);
  }
  std::vector<std::string> lines;
};

TEST(LogFormat, StampIsZeroPaddedLocalDateAndTime) {
  std::tm t{};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  EXPECT_EQ(log::FormatLine(t, "You have the latest version.\n"),
            "2025/01/07 09:05:03 You have the latest version.\n");
  EXPECT_EQ(log::FormatLine(t, "no newline"),
            "2025/01/07 09:05:03 no newline\n");
}

TEST_F(LogTest, PrintlnJoinsOperandsWithOneBlank) {
  log::Println("Error:", Error("open x: denied"));
  log::Println("A", "B", 42, -7);
  log::Println(Error("alone"));
  log::Println("", "x");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(message(0), "Error: open x: denied\n");
  EXPECT_EQ(message(1), "A B 42 -7\n");
  EXPECT_EQ(message(2), "alone\n");
  EXPECT_EQ(message(3), " x\n");
}

TEST_F(LogTest, PrintfAddsANewlineOnlyWhenMissing) {
  log::Printf("Using %s as path to folder.\n", "");
  log::Printf("A new version (%d) is available!\n", int64_t{-3});
  log::Printf("Error: %v", Error("Get \"\": boom"));
  log::Printf("100%% done");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(message(0), "Using  as path to folder.\n");
  EXPECT_EQ(message(1), "A new version (-3) is available!\n");
  EXPECT_EQ(message(2), "Error: Get \"\": boom\n");
  EXPECT_EQ(message(3), "100% done\n");
}

}  // namespace
