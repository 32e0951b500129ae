// Hooks for tests only: the program never calls them. They let a test
// shorten the waits that http.h describes and force a fresh connection.
#pragma once

#include <chrono>
#include <cstdint>

namespace http {

// The waiting limits. Production uses the defaults.
struct Limits {
  std::chrono::milliseconds connect{30000};       // name lookup + TCP connect
  std::chrono::milliseconds tlsHandshake{10000};  // after TCP (and proxy)
  std::chrono::milliseconds stall{60000};         // no byte received
  std::chrono::milliseconds deadline{300000};     // Pace::kDeadline
  std::chrono::milliseconds lowSpeedTime{60000};  // Pace::kLowSpeed: over
  int64_t lowSpeedBytes = 1000;                   // this long, per second
};
// Applies to every later Get in the process.
void SetLimitsForTest(const Limits& limits);
// Closes the pooled connections (tests that must see a new connection).
void CloseIdleConnections();

}  // namespace http
