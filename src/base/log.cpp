#include "base/log.h"

#include <cstdio>

namespace base::log {
namespace {

Sink& currentSink() {
  static Sink sink;
  return sink;
}

void emit(std::string message) {
  std::time_t now = std::time(nullptr);
  // The program is single-threaded; std::localtime's shared buffer is safe.
  std::tm local = *std::localtime(&now);
  std::string line = FormatLine(local, message);
  if (currentSink()) {
    currentSink()(line);
    return;
  }
  // Standard error is unbuffered: one fwrite is one write of the whole line.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string FormatLine(const std::tm& t, std::string_view message) {
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                t.tm_sec);
  std::string line(stamp);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

std::string FormatMessage(std::string_view format,
                          std::initializer_list<Arg> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
    } else if (next != args.end()) {
      out.append((next++)->text());
    } else {
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
    }
  }
  return out;
}

void PrintlnArgs(std::initializer_list<Arg> operands) {
  std::string message;
  for (const Arg& a : operands) {
    if (!message.empty() || &a != operands.begin()) message.push_back(' ');
    message.append(a.text());
  }
  message.push_back('\n');
  emit(std::move(message));
}

void PrintfArgs(std::string_view format, std::initializer_list<Arg> args) {
  emit(FormatMessage(format, args));
}

void SetSink(Sink sink) { currentSink() = std::move(sink); }

}  // namespace base::log
