// Schedules in words: the card's wording, the diagnosis wording and the type captions, for the
// odd schedules only a hand-edited file holds.
#include "core/schedule/schedule_text.h"

#include <gtest/gtest.h>

#include <string>

namespace trovalen {
namespace {

// Checks the words made from a schedule: describe_schedule in its two wordings, the type captions
// in both directions, and the lines that add the next run. of() builds a schedule from the stored
// text of its type, so a type outside the known ones can be given too. The card wording stays
// close to the stored text, while as_read shows how the values are understood, with defaults
// filled in.
Schedule of(const std::string& type, std::optional<std::string> time = "02:00") {
    Schedule s;
    s.type = Choice<ScheduleType>::from_text(type);
    s.time = std::move(time);
    return s;
}

TEST(ScheduleText, BothWordingsOfOddSchedules) {
    Schedule no_unit = of("interval", std::nullopt);
    no_unit.interval_value = 3;
    // Copied after the value 3 is set, so the three unit cases differ in their unit alone.
    Schedule empty_unit = no_unit;
    // A unit that is present but empty, unlike no_unit, where none is set; both wordings treat the
    // two alike.
    empty_unit.interval_unit = Choice<IntervalUnit>::from_text("");
    Schedule weeks = no_unit;
    weeks.interval_unit = Choice<IntervalUnit>::from_text("weeks");
    Schedule no_value = of("interval", std::nullopt);
    no_value.interval_unit = IntervalUnit::days;
    Schedule odd_days = of("weekly", "7:5");
    // The card drops the 9 and sorts the rest into Mon, Wed; as_read keeps the stored order and
    // shows the 9.
    odd_days.days = std::vector<int>{9, 2, 0};
    const struct {
        const char* name;
        Schedule schedule;
        const char* card;
        const char* as_read;
    } cases[] = {
        {"daily without time", of("daily", std::nullopt), "Daily", "daily at 00:00"},
        {"daily out of range", of("daily", "25:00"), "Daily at 25:00",
         "daily at \"25:00\" (no such time of day: never comes)"},
        {"weekly odd days", odd_days, "Weekly: Mon, Wed at 7:5", "weekly on 9, Wed, Mon at 07:05"},
        {"interval no unit", no_unit, "Interval", "every 3 hours"},
        {"interval empty unit", empty_unit, "Interval", "every 3 hours"},
        {"interval unknown unit", weeks, "Every 3 weeks", "every 3 weeks"},
        {"interval no value", no_value, "Interval", "every 1 days"},
        {"unknown type", of("yearly"), "Scheduled", "unknown type \"yearly\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe_schedule(c.schedule, ScheduleWording::card), c.card);
        EXPECT_EQ(describe_schedule(c.schedule, ScheduleWording::as_read), c.as_read);
    }
}

TEST(ScheduleText, TypeCaptions) {
    const struct {
        const char* stored;
        const char* label;
    } cases[] = {
        {"daily", "Daily"},       {"weekly", "Weekly"},           {"monthly", "Monthly"},
        {"interval", "Interval"}, {"FORTNIGHTLY", "Fortnightly"}, {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(schedule_type_label(Choice<ScheduleType>::from_text(c.stored)), c.label);
    }
    EXPECT_EQ(schedule_type_of_label("Weekly"), ScheduleType::weekly);
    EXPECT_EQ(schedule_type_of_label("INTERVAL"), ScheduleType::interval);
    // An unknown type can be given a caption, but that caption does not lead back to a type.
    EXPECT_EQ(schedule_type_of_label("Fortnightly"), std::nullopt);
}

TEST(ScheduleText, NextRunLineOnlyForASwitchedOnScheduleWithAReadableTime) {
    BackupSet set = BackupSet::make_new();
    set.enabled = true;
    set.next_run = "2025-12-16T02:00:00";
    EXPECT_EQ(next_run_text(set), "Next: Tue 16 Dec  02:00");
    EXPECT_EQ(schedule_line(set), "Daily at 02:00   Next: Tue 16 Dec  02:00");
    // With a UTC offset the text no longer reads as a local date-time, so the next-run part
    // disappears together with the spaces before it.
    set.next_run = "2025-12-16T02:00:00+01:00";
    EXPECT_EQ(next_run_text(set), "");
    EXPECT_EQ(schedule_line(set), "Daily at 02:00");
    // The readable time is put back first, so that only the switch can account for "No schedule".
    set.next_run = "2025-12-16T02:00:00";
    set.enabled = false;
    EXPECT_EQ(schedule_line(set), "No schedule");
}

}  // namespace
}  // namespace trovalen
