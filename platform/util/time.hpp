#pragma once

#include <chrono>
#include <string>

namespace platform::util {

// The two texts of an instant, both in UTC, both exact to the nanosecond, both correct
// for instants before 1970 (the fraction always counts forward from the whole second).
// Every instant a system_clock::time_point can hold has a four-digit year.

// RFC 3339 with the offset written "+00:00" (never "Z") and the fraction in 0, 3, 6 or 9
// digits, the fewest that show it exactly: "2025-06-01T08:30:15.250+00:00",
// "2025-06-01T08:30:15+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// The log-entry form: date, blank, time of day with the hour not zero-padded and the
// fraction as nanoseconds without trailing zeros but at least one digit, blank, offset
// with seconds: "2025-01-09 7:04:05.5 +00:00:00", "2025-01-09 0:00:00.0 +00:00:00".
std::string log_timestamp(std::chrono::system_clock::time_point t);

}  // namespace platform::util
