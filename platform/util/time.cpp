/*
 * Turns an instant into two UTC texts. Both functions first break it into calendar and clock
 * fields with one shared helper, then differ only in padding, fraction and offset.
 */
#include "platform/util/time.hpp"

#include <cstdint>
#include <cstdio>

namespace platform::util {
namespace {

using namespace std::chrono;

// Fields of one instant in UTC; hour, minute and second count from the start of the day and are
// not negative.
struct Parts {
    int year;
    unsigned month, day;
    long hour, minute, second;
    std::int64_t nanos;  // 0 .. 999'999'999
};

Parts split(system_clock::time_point t) {
    // floor, not a cast: before 1970 a cast would round toward zero and land on the
    // wrong day or second.
    const auto ns = time_point_cast<nanoseconds>(t);
    const auto day = floor<days>(ns);
    const year_month_day ymd{day};
    const auto in_day = ns - day;
    const auto secs = floor<seconds>(in_day);
    const auto s = secs.count();
    // Half a second before 1970 floors to 1969-12-31 with 86399.5 s into the day: s = 86399 gives
    // 23, 59 and 59, leaving 500000000 nanoseconds.
    return Parts{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                 static_cast<long>(s / 3600),  static_cast<long>(s / 60 % 60),     static_cast<long>(s % 60),
                 (in_day - secs).count()};
}

}  // namespace

std::string rfc3339_utc(system_clock::time_point t) {
    const Parts p = split(t);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld", p.year, p.month, p.day, p.hour, p.minute,
                          p.second);
    if (p.nanos != 0) {
        // The widest unit that divides evenly is tried first: 250 ms prints ".250", while 10 us
        // fails the first test and prints ".000010".
        if (p.nanos % 1'000'000 == 0) {
            n += std::snprintf(buf + n, sizeof buf - n, ".%03lld", static_cast<long long>(p.nanos / 1'000'000));
        } else if (p.nanos % 1'000 == 0) {
            n += std::snprintf(buf + n, sizeof buf - n, ".%06lld", static_cast<long long>(p.nanos / 1'000));
        } else {
            n += std::snprintf(buf + n, sizeof buf - n, ".%09lld", static_cast<long long>(p.nanos));
        }
    }
    std::string out(buf, static_cast<std::size_t>(n));
    out += "+00:00";
    return out;
}

std::string log_timestamp(system_clock::time_point t) {
    const Parts p = split(t);
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(p.nanos));
    // Cuts "040000000" to "04"; stopping at one digit leaves "0" for a whole second.
    int digits = 9;
    while (digits > 1 && frac[digits - 1] == '0') --digits;
    frac[digits] = '\0';
    char buf[80];
    const int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %ld:%02ld:%02ld.%s +00:00:00", p.year, p.month, p.day,
                                p.hour, p.minute, p.second, frac);
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace platform::util
