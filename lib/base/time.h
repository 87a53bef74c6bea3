// Time values and their text forms: RFC 3339 with up to nine fractional digits (trailing zeros
// dropped) and the zone as "Z" or a signed hours:minutes offset, and the local offset of an
// instant. Pure functions apart from the system's time-zone database; thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantor {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;
// A source of the current time; tests substitute their own.
using Clock = std::function<SysTime()>;

SysTime Now();
// Whole seconds since the Unix epoch (fractions dropped towards the past).
int64_t UnixSeconds(SysTime t);
SysTime FromUnixSeconds(int64_t s);

// An instant together with the zone offset it was written in (seconds east of UTC).
struct ZonedTime {
  SysTime t{};
  int offset = 0;
  bool operator==(const ZonedTime&) const = default;
};

// The local zone's offset at t.
int LocalOffset(SysTime t);
// t in the local zone.
ZonedTime InLocal(SysTime t);

std::string FormatRFC3339Nano(const ZonedTime& zt);
// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"; nullopt when it does not fit or the
// year lies outside 1678..2261 (what 64-bit nanoseconds since 1970 can hold).
std::optional<ZonedTime> ParseRFC3339(std::string_view text);
// "YYYY-MM-DD" of the instant in its own zone.
std::string DateOf(const ZonedTime& zt);

}  // namespace vantor
