/*
 * Holds one table of instants against both time texts, so each row shows how the two forms differ
 * for the same moment. The rows cover fractions of each printed width, midnight, a leap day and
 * instants before 1970.
 */
#include "platform/util/time.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono;
using platform::util::log_timestamp;
using platform::util::rfc3339_utc;

namespace {

// The sum is in nanoseconds, and the cast brings it to the clock's own tick. The rows with a
// single nanosecond therefore need a clock that ticks in nanoseconds; a coarser one would drop the
// fraction here.
system_clock::time_point at(sys_days day, hours h, minutes m, seconds s, nanoseconds ns = {}) {
    return system_clock::time_point(duration_cast<system_clock::duration>(day.time_since_epoch() + h + m + s + ns));
}

// One instant with the exact text expected from each function.
struct Case {
    system_clock::time_point t;
    std::string rfc3339;
    std::string log;
};

}  // namespace

TEST(TimeTexts, write_both_forms) {
    const sys_days jan9 = 2025y / January / 9;
    const sys_days jun1 = 2025y / June / 1;
    const std::vector<Case> cases = {
        {at(jan9, 7h, 4min, 5s, 500ms), "2025-01-09T07:04:05.500+00:00", "2025-01-09 7:04:05.5 +00:00:00"},
        {at(jun1, 8h, 30min, 15s, 250ms), "2025-06-01T08:30:15.250+00:00", "2025-06-01 8:30:15.25 +00:00:00"},
        {at(jun1, 8h, 30min, 15s), "2025-06-01T08:30:15+00:00", "2025-06-01 8:30:15.0 +00:00:00"},
        {at(jun1, 0h, 0min, 0s), "2025-06-01T00:00:00+00:00", "2025-06-01 0:00:00.0 +00:00:00"},
        {at(jun1, 23h, 59min, 59s, 1ms), "2025-06-01T23:59:59.001+00:00", "2025-06-01 23:59:59.001 +00:00:00"},
        {at(jun1, 12h, 0min, 0s, 123456us), "2025-06-01T12:00:00.123456+00:00", "2025-06-01 12:00:00.123456 +00:00:00"},
        {at(jun1, 12h, 0min, 0s, 10us), "2025-06-01T12:00:00.000010+00:00", "2025-06-01 12:00:00.00001 +00:00:00"},
        {at(jun1, 12h, 0min, 0s, 1ns), "2025-06-01T12:00:00.000000001+00:00",
         "2025-06-01 12:00:00.000000001 +00:00:00"},
        {at(jun1, 12h, 0min, 0s, 999999999ns), "2025-06-01T12:00:00.999999999+00:00",
         "2025-06-01 12:00:00.999999999 +00:00:00"},
        {at(sys_days{2024y / February / 29}, 9h, 0min, 0s), "2024-02-29T09:00:00+00:00",
         "2024-02-29 9:00:00.0 +00:00:00"},
        // Before 1970 the fraction still counts forward from the whole second.
        {system_clock::time_point{} - 500ms, "1969-12-31T23:59:59.500+00:00", "1969-12-31 23:59:59.5 +00:00:00"},
        {system_clock::time_point{} - 1ns, "1969-12-31T23:59:59.999999999+00:00",
         "1969-12-31 23:59:59.999999999 +00:00:00"},
        {at(sys_days{1900y / March / 1}, 1h, 2min, 3s), "1900-03-01T01:02:03+00:00", "1900-03-01 1:02:03.0 +00:00:00"},
    };
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so a single run reports each
    // failing row along with both texts.
    for (const auto& c : cases) {
        EXPECT_EQ(rfc3339_utc(c.t), c.rfc3339);
        EXPECT_EQ(log_timestamp(c.t), c.log);
    }
}
