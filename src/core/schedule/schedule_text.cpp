#include "core/schedule/schedule_text.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/schedule/next_run.h"

namespace trovalen {

namespace {

std::string day_name_or_number(int day) {
    return day >= 0 && day <= 6 ? DAY_NAMES[static_cast<std::size_t>(day)] : std::to_string(day);
}

template <class Format>
std::string join(const std::vector<int>& numbers, Format format) {
    std::string out;
    for (const int n : numbers) {
        if (!out.empty()) {
            out += ", ";
        }
        out += format(n);
    }
    return out;
}

std::string trim_blanks(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The stored time as the scheduler reads it, so a hand-edited "7:5" shows as 07:05 and an
// unreadable one as the 00:00 it counts as.
std::string time_as_read(const Schedule& schedule) {
    const auto [hour, minute] = parse_time_of_day(schedule.time);
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) {
        return "\"" + schedule.time.value_or("") + "\" (no such time of day: never comes)";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d", hour, minute);
    return text;
}

std::string card_text(const Schedule& s) {
    const std::string at = s.time ? " at " + *s.time : "";
    if (s.type == "daily") {
        return "Daily" + at;
    }
    if (s.type == "weekly") {
        std::vector<int> days;
        for (const int day : s.days.value_or(std::vector<int>{})) {
            if (day >= 0 && day <= 6) {
                days.push_back(day);
            }
        }
        std::sort(days.begin(), days.end());
        return "Weekly: " + join(days, day_name_or_number) + at;
    }
    if (s.type == "monthly") {
        std::vector<int> dates = s.monthly_dates.value_or(std::vector<int>{});
        std::sort(dates.begin(), dates.end());
        return "Monthly on " + join(dates, [](int date) { return std::to_string(date); }) + at;
    }
    if (s.type == "interval") {
        if (!s.interval_value || !s.interval_unit || s.interval_unit->empty()) {
            return "Interval";
        }
        return "Every " + std::to_string(*s.interval_value) + " " + *s.interval_unit;
    }
    return "Scheduled";
}

std::string as_read_text(const Schedule& s) {
    if (s.type == "interval") {
        const int value = s.interval_value.value_or(0) == 0 ? 1 : *s.interval_value;
        const std::string unit =
            s.interval_unit.value_or("").empty() ? std::string("hours") : *s.interval_unit;
        return "every " + std::to_string(value) + " " + unit;
    }
    if (s.type == "daily") {
        return "daily at " + time_as_read(s);
    }
    if (s.type == "weekly") {
        const std::string days =
            s.days && !s.days->empty() ? join(*s.days, day_name_or_number) : "no days";
        return "weekly on " + days + " at " + time_as_read(s);
    }
    if (s.type == "monthly") {
        const std::string dates =
            s.monthly_dates && !s.monthly_dates->empty()
                ? join(*s.monthly_dates, [](int date) { return std::to_string(date); })
                : "no dates";
        return "monthly on " + dates + " at " + time_as_read(s);
    }
    return "unknown type \"" + s.type + "\"";
}

}  // namespace

std::string describe_schedule(const Schedule& schedule, ScheduleWording wording) {
    return wording == ScheduleWording::card ? card_text(schedule) : as_read_text(schedule);
}

std::string schedule_summary(const BackupSet& set) {
    if (!set.enabled) {
        return "No schedule";
    }
    return describe_schedule(set.schedule, ScheduleWording::card);
}

std::string next_run_text(const BackupSet& set) {
    if (!set.enabled) {
        return {};
    }
    const auto next = parse_iso(set.next_run);
    if (!next) {
        return {};
    }
    return format_local(*next, "Next: %a %d %b  %H:%M");
}

std::string schedule_line(const BackupSet& set) {
    return trim_blanks(schedule_summary(set) + "   " + next_run_text(set));
}

}  // namespace trovalen
