// The process-wide logger: one time-stamped line per message on standard
// error, each line written in one piece.
//
// A line is "YYYY/MM/DD hh:mm:ss <message>\n" in local time, read when the
// message is issued.
//   Println(a, b, ...)  operands in their plain form, one blank between each.
//   Printf(format, ...) "%s" text, "%d" whole number, "%v" an error's text,
//                       "%%" a percent sign; a newline is added only when the
//                       formatted text does not already end in one.
#pragma once

#include <concepts>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base::log {

// One operand of a message, in its plain form.
class Arg {
 public:
  Arg(std::string_view text) : text_(text) {}
  Arg(const char* text) : text_(text) {}
  Arg(const std::string& text) : text_(text) {}
  Arg(const Error& error) : text_(error.message()) {}
  template <std::integral N>
  Arg(N number) : text_(std::to_string(number)) {}

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

void PrintlnArgs(std::initializer_list<Arg> operands);
void PrintfArgs(std::string_view format, std::initializer_list<Arg> args);

template <class... Args>
void Println(const Args&... operands) {
  PrintlnArgs({Arg(operands)...});
}

template <class... Args>
void Printf(std::string_view format, const Args&... args) {
  PrintfArgs(format, {Arg(args)...});
}

// The whole line for a message at a given local time, newline included.
std::string FormatLine(const std::tm& localTime, std::string_view message);
// Fills a format as Printf does, without the time stamp or added newline.
std::string FormatMessage(std::string_view format,
                          std::initializer_list<Arg> args);

// Where finished lines go. The default writes to standard error; tests
// capture lines with their own sink. An empty sink restores the default.
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);

}  // namespace base::log
