/*
 * Puts schedules into words in two wordings. The card wording stays close to the stored values,
 * while the diagnostic one passes times and interval counts through the readers the scheduler
 * itself uses, so it shows what the scheduler acts on. schedule_line joins the card summary to the
 * next run already stored in the set, which is only formatted here, never computed. Type captions
 * and types are converted into each other by letter case alone.
 */
#include "core/schedule/schedule_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "core/schedule/next_run.h"

namespace trovalen {

namespace {

std::string day_name_or_number(int day) {
    // The range test guards the array index; a number outside the week, such as 7, is shown as
    // digits.
    return day >= 0 && day <= 6 ? DAY_NAMES[static_cast<std::size_t>(day)] : std::to_string(day);
}

template <class Format>
std::string join(const std::vector<int>& numbers, Format format) {
    std::string out;
    for (const int n : numbers) {
        // The separator goes in once something has been written, which relies on `format` never
        // returning an empty text for the first number.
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
    // The search from the end cannot fail here, since a non-blank character was found above. For
    // "ab   " the positions are 0 and 1, giving a length of 2.
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The stored time as the scheduler reads it, so a hand-edited "7:5" shows as 07:05 and an
// unreadable one as the 00:00 it counts as.
std::string time_as_read(const Schedule& schedule) {
    const auto [hour, minute] = parse_time_of_day(schedule.time);
    // These limits must match valid_time_of_day in next_run.cpp, or the text would promise a run
    // the scheduler never computes, or deny one it does.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) {
        return "\"" + schedule.time.value_or("") + "\" (no such time of day: never comes)";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d", hour, minute);
    return text;
}

std::string card_text(const Schedule& s) {
    const auto type = s.type.known();
    if (!type) {
        return "Scheduled";
    }
    // The time is taken as stored, so "7:5" appears as " at 7:5"; without a stored time the phrase
    // is dropped.
    const std::string at = s.time ? " at " + *s.time : "";
    switch (*type) {
        case ScheduleType::daily:
            return "Daily" + at;
        case ScheduleType::weekly: {
            std::vector<int> days;
            // Works on a filtered, sorted copy: stored days 4, 0, 9 are shown as 0 and 4 by name,
            // and the schedule keeps its own list.
            for (const int day : s.days.value_or(std::vector<int>{})) {
                if (day >= 0 && day <= 6) {
                    days.push_back(day);
                }
            }
            std::sort(days.begin(), days.end());
            return "Weekly: " + join(days, day_name_or_number) + at;
        }
        case ScheduleType::monthly: {
            std::vector<int> dates = s.monthly_dates.value_or(std::vector<int>{});
            std::sort(dates.begin(), dates.end());
            return "Monthly on " + join(dates, [](int date) { return std::to_string(date); }) + at;
        }
        case ScheduleType::interval: {
            // The unit word as stored: the card shows what the user (or the file) said.
            const std::string unit = s.interval_unit ? s.interval_unit->text() : "";
            if (!s.interval_value || unit.empty()) {
                return "Interval";
            }
            // The count is also the stored one: a 0 reads "Every 0 ..." here, while the diagnostic
            // wording shows the 1 it counts as.
            return "Every " + std::to_string(*s.interval_value) + " " + unit;
        }
    }
    return "Scheduled";
}

std::string as_read_text(const Schedule& s) {
    const auto type = s.type.known();
    if (!type) {
        return "unknown type \"" + s.type.text() + "\"";
    }
    switch (*type) {
        case ScheduleType::interval: {
            // An unknown unit word is shown as written, though it counts as hours.
            const std::string stored = s.interval_unit ? s.interval_unit->text() : "";
            const std::string unit =
                stored.empty() ? std::string(to_text(IntervalUnit::hours)) : stored;
            return "every " + std::to_string(interval_value_as_read(s)) + " " + unit;
        }
        case ScheduleType::daily:
            return "daily at " + time_as_read(s);
        case ScheduleType::weekly: {
            // Days keep their stored order, with duplicates and odd numbers left in, unlike on the
            // card. "no days" covers both an absent and an empty list, the two cases in which
            // next_weekly gives up at once.
            const std::string days =
                s.days && !s.days->empty() ? join(*s.days, day_name_or_number) : "no days";
            return "weekly on " + days + " at " + time_as_read(s);
        }
        case ScheduleType::monthly: {
            const std::string dates =
                s.monthly_dates && !s.monthly_dates->empty()
                    ? join(*s.monthly_dates, [](int date) { return std::to_string(date); })
                    : "no dates";
            return "monthly on " + dates + " at " + time_as_read(s);
        }
    }
    return {};
}

}  // namespace

std::string describe_schedule(const Schedule& schedule, ScheduleWording wording) {
    return wording == ScheduleWording::card ? card_text(schedule) : as_read_text(schedule);
}

std::string schedule_type_label(const Choice<ScheduleType>& type) {
    std::string text = type.text();
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cast is needed because std::toupper and std::tolower are undefined for negative
        // values, which a plain char can hold for bytes above 127.
        const auto c = static_cast<unsigned char>(text[i]);
        text[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    return text;
}

std::optional<ScheduleType> schedule_type_of_label(std::string_view label) {
    std::string text(label);
    // Lowering the whole label undoes the capital that schedule_type_label adds before the text is
    // matched against the known types.
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return parse_choice<ScheduleType>(text);
}

std::string schedule_summary(const BackupSet& set) {
    if (!set.enabled) {
        return "No schedule";
    }
    return describe_schedule(set.schedule, ScheduleWording::card);
}

std::string next_run_text(const BackupSet& set) {
    // A set that is switched off may still carry a next run from earlier; it is not shown.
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
    // When there is no next run the three joining blanks would be left at the end, so "No schedule
    // " is trimmed to "No schedule".
    return trim_blanks(schedule_summary(set) + "   " + next_run_text(set));
}

}  // namespace trovalen
