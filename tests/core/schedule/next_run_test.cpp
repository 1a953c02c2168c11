// Next-run computation at fixed instants: every kind of schedule, the time-of-day reading and
// the odd values only a hand-edited file can hold.
#include "core/schedule/next_run.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/common/date_time.h"
#include "core/config/config.h"
#include "schedule_builders.h"

namespace trovalen {
namespace {

using namespace test;

// Checks compute_next_run and parse_time_of_day against tables of fixed inputs, so no result
// depends on the day the tests run. A row takes its schedule from daily(), weekly(), monthly() or
// interval(), or from of_type() when the type's text is itself under test, and at() turns its
// start text into an instant. The result is compared in its to_iso() form, and an empty one means
// the schedule never comes due. The second table tests the time-of-day reading alone, which passes
// on values such as 25:00 that the first table shows leading to no run.
Schedule of_type(std::string type) {
    Schedule s = Schedule::make_default();
    s.type = Choice<ScheduleType>::from_text(std::move(type));
    return s;
}

struct NextCase {
    const char* name;
    // Weekdays count from Monday as 0, so 6 is Sunday and 7 matches no day. The order of a list
    // does not matter: {4, 2} seen from a Monday gives Wednesday first.
    Schedule schedule;
    // Seconds do not count when a time is compared: 02:00:59 is still the minute 02:00, so a daily
    // 02:00 schedule moves on to the next day.
    const char* from;
    const char* expected;  // nullptr: no next run
};

// An interval drops the seconds of the start and then adds: 10:37:45 becomes 10:37, and 90 minutes
// later is 12:07. A value that is absent or 0 counts as 1, and a unit that is absent, empty or
// unknown counts as hours, so 2 "weeks" from 10:37 gives 12:37. A negative value or a result past
// the year 9999 gives no run. For the 31st, seen from 31 January at 10:00, that day's 09:00 is
// over and February has no such date, so 31 March is next.
TEST(ComputeNextRun, GivesTheNextAllowedMinuteAtFixedInstants) {
    const NextCase cases[] = {
        // Daily: a time equal to the current minute goes to the next day.
        {"daily just before", daily("02:00"), "2025-03-14T01:59:59", "2025-03-14T02:00:00"},
        {"daily at the minute", daily("02:00"), "2025-03-14T02:00:00", "2025-03-15T02:00:00"},
        {"daily within the minute", daily("02:00"), "2025-03-14T02:00:59", "2025-03-15T02:00:00"},
        {"daily over a year end", daily("02:00"), "2025-12-31T23:30:00", "2026-01-01T02:00:00"},
        {"daily over a leap day", daily("02:00"), "2024-02-28T03:00:00", "2024-02-29T02:00:00"},
        // Weekly, Monday only, around Monday 10 March 2025.
        {"weekly before the time", weekly({{0}}), "2025-03-10T08:59:00", "2025-03-10T09:00:00"},
        {"weekly at the time", weekly({{0}}), "2025-03-10T09:00:00", "2025-03-17T09:00:00"},
        {"weekly later that day", weekly({{0}}), "2025-03-10T17:45:00", "2025-03-17T09:00:00"},
        {"weekly from Sunday", weekly({{0}}), "2025-03-16T23:59:00", "2025-03-17T09:00:00"},
        {"weekly two days", weekly({{4, 2}}), "2025-03-10T10:00:00", "2025-03-12T09:00:00"},
        {"weekly no days", weekly(std::vector<int>{}), "2025-03-10T08:00:00", nullptr},
        {"weekly absent days", weekly(std::nullopt), "2025-03-10T08:00:00", nullptr},
        {"weekly only 7", weekly({{7}}), "2025-03-10T08:00:00", nullptr},
        {"weekly 7 beside 6", weekly({{7, 6}}), "2025-03-10T08:00:00", "2025-03-16T09:00:00"},
        // Monthly: dates a month lacks are skipped, never moved to its last day.
        {"monthly 31st", monthly({{31}}), "2025-01-31T10:00:00", "2025-03-31T09:00:00"},
        {"monthly 29th leap", monthly({{29}}), "2024-02-01T00:00:00", "2024-02-29T09:00:00"},
        {"monthly 29th common", monthly({{29}}), "2025-02-01T00:00:00", "2025-03-29T09:00:00"},
        {"monthly [15, 1] early", monthly({{15, 1}}), "2025-01-10T00:00:00", "2025-01-15T09:00:00"},
        {"monthly [15, 1] late", monthly({{15, 1}}), "2025-01-20T00:00:00", "2025-02-01T09:00:00"},
        {"monthly over a year end", monthly({{30}}), "2025-12-30T09:00:00", "2026-01-30T09:00:00"},
        {"monthly only impossible dates", monthly({{0, 32, -3}}), "2025-01-01T00:00:00", nullptr},
        {"monthly no dates", monthly(std::vector<int>{}), "2025-01-01T00:00:00", nullptr},
        {"monthly absent dates", monthly(std::nullopt), "2025-01-01T00:00:00", nullptr},
        // Interval: counted from the computation's minute, not aligned to anything.
        {"interval 90 minutes", interval(90, "minutes"), "2025-03-10T10:37:45",
         "2025-03-10T12:07:00"},
        {"interval absent value", interval(std::nullopt, "minutes"), "2025-03-10T10:37:45",
         "2025-03-10T10:38:00"},
        {"interval value 0", interval(0, "hours"), "2025-03-10T10:37:45", "2025-03-10T11:37:00"},
        {"interval absent unit", interval(2, std::nullopt), "2025-03-10T10:37:45",
         "2025-03-10T12:37:00"},
        {"interval empty unit", interval(2, ""), "2025-03-10T10:37:45", "2025-03-10T12:37:00"},
        {"interval unknown unit", interval(2, "weeks"), "2025-03-10T10:37:45",
         "2025-03-10T12:37:00"},
        {"interval days", interval(3, "days"), "2025-03-30T01:30:00", "2025-04-02T01:30:00"},
        {"interval hours over midnight", interval(5, "hours"), "2025-12-31T22:10:00",
         "2026-01-01T03:10:00"},
        {"interval negative", interval(-5, "minutes"), "2025-03-10T10:37:45", nullptr},
        {"interval past year 9999", interval(2147483647, "days"), "2025-03-10T10:37:45", nullptr},
        // Times of day as read by parse_time_of_day.
        {"time without colon", daily("2"), "2025-03-10T08:00:00", "2025-03-11T00:00:00"},
        {"time not numbers", daily("ab:cd"), "2025-03-10T08:00:00", "2025-03-11T00:00:00"},
        {"time absent", daily(std::nullopt), "2025-03-10T08:00:00", "2025-03-11T00:00:00"},
        {"time with seconds", daily("02:00:30"), "2025-03-10T01:00:00", "2025-03-10T02:00:00"},
        {"time short pieces", daily("7:5"), "2025-03-10T01:00:00", "2025-03-10T07:05:00"},
        // Out-of-range times never come, for every kind alike.
        {"daily hour 25", daily("25:00"), "2025-03-10T08:00:00", nullptr},
        {"daily hour -1", daily("-1:30"), "2025-03-10T08:00:00", nullptr},
        {"daily minute 60", daily("12:60"), "2025-03-10T08:00:00", nullptr},
        {"weekly hour 24", weekly({{0, 1, 2, 3, 4, 5, 6}}, "24:00"), "2025-03-10T08:00:00",
         nullptr},
        {"monthly hour 25", monthly({{1, 15}}, "25:00"), "2025-03-10T08:00:00", nullptr},
        {"daily huge hour", daily("99999999999:00"), "2025-03-10T08:00:00", nullptr},
        // Types other than the four.
        {"unknown type", of_type("yearly"), "2025-03-10T08:00:00", nullptr},
        {"type in capitals", of_type("Daily"), "2025-03-10T08:00:00", nullptr},
    };
    for (const NextCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto next = compute_next_run(c.schedule, at(c.from));
        if (c.expected == nullptr) {
            // The message dereferences next only when the check fails, which is just when next
            // holds a value.
            EXPECT_FALSE(next) << "got " << to_iso(*next);
        } else {
            // ASSERT rather than EXPECT: it leaves the test before the next line could dereference
            // an empty result. The rows after a failing one are then not run.
            ASSERT_TRUE(next);
            EXPECT_EQ(to_iso(*next), c.expected);
        }
    }
}

// The hour and minute stand or fall together: "08:3x" gives 0:00, not 8:00, and so does "2", which
// has no colon. Spaces around a number and a leading plus are accepted, but a space inside one, as
// in "1 2:00", is not. Anything after a second colon is ignored, so "23:59:xx" still reads as
// 23:59.
TEST(ParseTimeOfDay, ReadsHourAndMinuteLeniently) {
    const struct {
        std::optional<std::string> text;
        // Not limited to 0 to 23: "-1:30" gives -1 and "25:00" gives 25. Callers must do the range
        // check themselves.
        int hour;
        int minute;
    } cases[] = {
        {"02:00", 2, 0},   {"7:5", 7, 5},    {"02:00:30", 2, 0},   {"2", 0, 0},
        {"ab:cd", 0, 0},   {"", 0, 0},       {std::nullopt, 0, 0}, {" 7 : +5 ", 7, 5},
        {"-1:30", -1, 30}, {"25:00", 25, 0}, {"12:", 0, 0},        {":30", 0, 0},
        {"1 2:00", 0, 0},  {"+:00", 0, 0},   {"08:3x", 0, 0},      {"23:59:xx", 23, 59},
    };
    for (const auto& c : cases) {
        // Keeps the absent text apart from the empty one in a failure report, as both read as
        // 0:00.
        SCOPED_TRACE(c.text.value_or("<absent>"));
        EXPECT_EQ(parse_time_of_day(c.text), std::make_pair(c.hour, c.minute));
    }
}

}  // namespace
}  // namespace trovalen
