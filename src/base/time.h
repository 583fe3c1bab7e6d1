// RFC 3339 date-times: written in UTC ("...Z") or with the local offset ("...+08:00"), and
// read back with any offset.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

using SystemTime = std::chrono::system_clock::time_point;

enum class TimeFraction { none, millis, micros, nanos };

// "2026-12-15T05:46:26.123Z"
std::string format_rfc3339_utc(SystemTime t, TimeFraction fraction = TimeFraction::millis);
// "2026-12-15T13:46:26.123+08:00" in the process's time zone (TZ); "+00:00" when it is UTC.
std::string format_rfc3339_local(SystemTime t, TimeFraction fraction = TimeFraction::millis);
// The local zone's offset from UTC at `t`, in seconds east.
int local_utc_offset_seconds(SystemTime t);

// Accepts "T" or "t" or a space between date and time, "Z"/"z" or ±hh:mm, and any number of
// fraction digits (beyond nanoseconds they are cut). Leap seconds are refused.
Result<SystemTime> parse_rfc3339(std::string_view text);

}  // namespace base
