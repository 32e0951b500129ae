// The release times a version document carries: UTC, RFC 3339, whole
// seconds, as seconds since 1970-01-01T00:00:00Z.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace release {

// The seconds an RFC 3339 date-time names ("2026-12-16T13:59:33Z", a
// fraction of a second dropped, "+02:00" style offsets applied); nullopt for
// anything else, years 0000 to 9999.
std::optional<int64_t> ParseTime(std::string_view text);
// The time as "YYYY-MM-DDTHH:MM:SSZ". Defined for every value ParseTime
// gives.
std::string FormatTime(int64_t seconds);
// The system clock, in whole seconds.
int64_t Now();
// How far a computer's clock may be behind the one a release was stamped
// with: a release stamped later than this after the clock is in the future.
inline constexpr int64_t kClockSlackSeconds = 24 * 60 * 60;

}  // namespace release
