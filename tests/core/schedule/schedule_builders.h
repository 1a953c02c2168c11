// Instants and schedules as the schedule tests write them: a local date-time from its stored
// text, and a schedule of each kind with only the fields that kind reads.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/common/date_time.h"
#include "core/config/config.h"

namespace trovalen::test {

// A malformed text fails the test.
inline LocalDateTime at(const std::string& text) {
    const auto t = parse_iso(std::string_view(text));
    EXPECT_TRUE(t) << "bad test instant " << text;
    return t.value_or(LocalDateTime{});
}

inline Schedule daily(std::optional<std::string> time) {
    Schedule s;
    s.type = ScheduleType::daily;
    s.time = std::move(time);
    s.days.reset();
    return s;
}

inline Schedule weekly(std::optional<std::vector<int>> days, std::string time = "09:00") {
    Schedule s;
    s.type = ScheduleType::weekly;
    s.time = std::move(time);
    s.days = std::move(days);
    return s;
}

inline Schedule monthly(std::optional<std::vector<int>> dates, std::string time = "09:00") {
    Schedule s;
    s.type = ScheduleType::monthly;
    s.time = std::move(time);
    s.days.reset();
    s.monthly_dates = std::move(dates);
    return s;
}

inline Schedule interval(std::optional<int> value, std::optional<std::string> unit) {
    Schedule s;
    s.type = ScheduleType::interval;
    s.time.reset();
    s.days.reset();
    s.interval_value = value;
    // Units as a file may hold them, unknown and empty ones included.
    if (unit) {
        s.interval_unit = Choice<IntervalUnit>::from_text(std::move(*unit));
    }
    return s;
}

}  // namespace trovalen::test
