// Hooks for tests only: the program never calls them. They let a test
// shorten the waits that http.h describes and force a fresh connection.
#pragma once

#include <chrono>

namespace http {

// The waiting limits. Production uses the defaults.
struct Limits {
  std::chrono::milliseconds connect{30000};       // name lookup + TCP connect
  std::chrono::milliseconds tlsHandshake{10000};  // after TCP (and proxy)
  std::chrono::milliseconds stall{60000};         // no byte received
};
// Applies to every later Get in the process.
void SetLimitsForTest(const Limits& limits);
// Closes the pooled connections (tests that must see a new connection).
void CloseIdleConnections();

}  // namespace http
