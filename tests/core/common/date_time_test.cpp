/*
 * Checks wall-clock date and time values: how they are read from stored text and written back, how
 * days and seconds are added, how they are formatted, and how they become an instant.
 * LocalDateTime carries no zone, and the parser refuses text that has one. The arithmetic
 * therefore works on the calendar alone, and the machine's time zone matters only in the last
 * test. That test goes from fields to instant with local_instant and back with the platform's
 * conversion.
 */
#include "core/common/date_time.h"

#include <gtest/gtest.h>

#include "platform/local_time.h"

namespace trovalen {
namespace {

TEST(StoredDateTimes, ReadAndWrite) {
    struct Case {
        const char* text;
        std::optional<LocalDateTime> parsed;
        const char* written;  // nullptr: same as text
    };
    // Reading accepts one to six fraction digits, while writing has one form: none for a zero
    // fraction, otherwise six digits, so ".5" is read as 500000 microseconds and written
    // ".500000". Refused are an offset or Z, a space for the T, hour 24, seven fraction digits, a
    // date alone and a day the year does not have.
    const std::vector<Case> cases = {
        {"2025-03-07T02:00:00", LocalDateTime{2025, 3, 7, 2, 0, 0, 0}, nullptr},
        {"2025-03-07T02:14:09.604113", LocalDateTime{2025, 3, 7, 2, 14, 9, 604113}, nullptr},
        {"2025-03-07T02:14:09.5", LocalDateTime{2025, 3, 7, 2, 14, 9, 500000},
         "2025-03-07T02:14:09.500000"},
        {"2025-03-07T02:14:09.000000", LocalDateTime{2025, 3, 7, 2, 14, 9, 0},
         "2025-03-07T02:14:09"},
        {"2024-02-29T23:59:59", LocalDateTime{2024, 2, 29, 23, 59, 59, 0}, nullptr},
        {"2025-02-29T10:00:00", std::nullopt, nullptr},
        {"2025-03-07T02:00:00+01:00", std::nullopt, nullptr},
        {"2025-03-07T02:00:00Z", std::nullopt, nullptr},
        {"2025-03-07 02:00:00", std::nullopt, nullptr},
        {"2025-03-07T24:00:00", std::nullopt, nullptr},
        {"2025-03-07T02:00:00.1234567", std::nullopt, nullptr},
        {"2025-03-07", std::nullopt, nullptr},
        {"", std::nullopt, nullptr},
        {"yesterday", std::nullopt, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // parse_iso also takes an optional string, as the last check does; the string_view selects
        // the overload for plain text.
        const auto parsed = parse_iso(std::string_view(c.text));
        EXPECT_EQ(parsed, c.parsed);
        if (parsed) {
            EXPECT_EQ(to_iso(*parsed), c.written ? c.written : c.text);
        }
    }
    // An absent value gives no time, just as unreadable text does.
    EXPECT_EQ(parse_iso(std::optional<std::string>()), std::nullopt);
}

TEST(CivilArithmetic, KeepsTheWallClockTime) {
    // Where clocks go from 02:00 to 03:00 that night, 02:30 does not exist, yet adding a day must
    // still give 02:30 on the next date.
    const LocalDateTime t{2025, 3, 30, 2, 30, 0, 0};  // a daylight-saving night in Europe
    EXPECT_EQ(t.plus_days(1), (LocalDateTime{2025, 3, 31, 2, 30, 0, 0}));
    EXPECT_EQ((LocalDateTime{2024, 2, 28, 12, 0, 0, 0}).plus_days(1),
              (LocalDateTime{2024, 2, 29, 12, 0, 0, 0}));
    // 90 minutes past 23:30 is 01:00, which carries through day, month and year at once; the next
    // check borrows the same way with a negative amount.
    EXPECT_EQ((LocalDateTime{2025, 12, 31, 23, 30, 0, 0}).plus_seconds(90 * 60),
              (LocalDateTime{2026, 1, 1, 1, 0, 0, 0}));
    EXPECT_EQ((LocalDateTime{2025, 1, 1, 0, 0, 30, 0}).plus_seconds(-60),
              (LocalDateTime{2024, 12, 31, 23, 59, 30, 0}));
    // Weekdays count from Monday as 0 to Sunday as 6, so the Thursday of 1 January 1970 is 3.
    EXPECT_EQ((LocalDateTime{2025, 3, 10, 0, 0, 0, 0}).weekday(), 0);  // a Monday
    EXPECT_EQ((LocalDateTime{2025, 3, 9, 0, 0, 0, 0}).weekday(), 6);
    EXPECT_EQ((LocalDateTime{1970, 1, 1, 0, 0, 0, 0}).weekday(), 3);
    EXPECT_EQ((LocalDateTime{2025, 3, 7, 2, 14, 9, 604113}).truncated_to_minute(),
              (LocalDateTime{2025, 3, 7, 2, 14, 0, 0}));
    // One day of 86400 seconds plus one second.
    EXPECT_EQ((LocalDateTime{2025, 3, 8, 0, 0, 1, 0}).seconds_since({2025, 3, 7, 0, 0, 0, 0}),
              86401);
    EXPECT_EQ(days_in_month(2024, 2), 29);
    // A century year is a leap year only when 400 divides it: 2000 has 29 days in February, 2100
    // has 28.
    EXPECT_EQ(days_in_month(2100, 2), 28);
    EXPECT_EQ(days_in_month(2000, 2), 29);
}

TEST(CivilArithmetic, FormatsWithStampPatterns) {
    const LocalDateTime t{2025, 3, 7, 2, 0, 9, 0};
    EXPECT_EQ(format_local(t, "%Y-%m-%d_%H-%M-%S"), "2025-03-07_02-00-09");
    EXPECT_EQ(format_local(t, "[%Y-%m-%d %H:%M:%S] 100%%"), "[2025-03-07 02:00:09] 100%");
}

TEST(CivilArithmetic, NamesDaysAndMonthsInEnglish) {
    const struct {
        LocalDateTime t;
        const char* text;
    } cases[] = {
        {{2025, 12, 15, 2, 0, 0, 0}, "Mon 15 Dec  02:00"},
        {{2025, 12, 21, 23, 59, 0, 0}, "Sun 21 Dec  23:59"},
        {{2025, 3, 7, 2, 0, 9, 0}, "Fri 07 Mar  02:00"},
        {{2026, 1, 1, 0, 5, 0, 0}, "Thu 01 Jan  00:05"},
        {{2024, 2, 29, 12, 0, 0, 0}, "Thu 29 Feb  12:00"},
    };
    // The pattern has no seconds, and they are cut off, not rounded: 02:00:09 gives 02:00. The day
    // name is derived from the date, so these cases check the weekday as well.
    for (const auto& c : cases) {
        EXPECT_EQ(format_local(c.t, "%a %d %b  %H:%M"), c.text);
    }
}

// The instant of a stored local time reads back as the same wall-clock fields (midday in
// January and July exists in every zone, whatever its summer time).
TEST(LocalInstant, ReadsBackAsTheSameLocalTime) {
    for (const LocalDateTime t :
         {LocalDateTime{2025, 1, 15, 12, 30, 45, 250000}, LocalDateTime{2025, 7, 1, 12, 0, 0, 0}}) {
        const auto instant = local_instant(t);
        ASSERT_TRUE(instant) << to_iso(t);
        // The two types are separate, so the fields are copied over and compared as text; the
        // 250000 microseconds of the first time must survive too.
        const platform::CivilTime back = platform::to_local_time(*instant);
        EXPECT_EQ(to_iso(LocalDateTime{back.year, back.month, back.day, back.hour, back.minute,
                                       back.second, back.microsecond}),
                  to_iso(t));
    }
}

}  // namespace
}  // namespace trovalen
