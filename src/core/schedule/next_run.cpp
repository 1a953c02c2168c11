/*
 * Turns a schedule and a moment into the next moment the schedule allows, or none.
 * compute_next_run picks one calculation by schedule type: the daily, weekly and monthly kinds
 * read their time through parse_time_of_day and look for a candidate later than the given moment,
 * while the interval kind adds a span to it. Whatever is found passes a year check before it is
 * returned. write_next_run puts the outcome into the set as text and leaves storing the set to its
 * caller. No state is kept between calls.
 */
#include "core/schedule/next_run.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/common/whole_number.h"

namespace trovalen {

namespace {

// The stored form has four-digit years; a next run beyond them could not be read back.
constexpr int LAST_STORABLE_YEAR = 9999;

bool valid_time_of_day(int hour, int minute) {
    return hour >= 0 && hour < 24 && minute >= 0 && minute < 60;
}

// Clearing the seconds makes candidates comparable to the minute: seen from 02:00:30, a 02:00
// candidate is already past.
LocalDateTime at_time(LocalDateTime date, int hour, int minute) {
    date.hour = hour;
    date.minute = minute;
    date.second = 0;
    date.microsecond = 0;
    return date;
}

std::optional<LocalDateTime> storable(const LocalDateTime& t) {
    if (t.year < 1 || t.year > LAST_STORABLE_YEAR) {
        return std::nullopt;
    }
    return t;
}

std::optional<LocalDateTime> next_interval(const Schedule& schedule, const LocalDateTime& from) {
    // Held in 64 bits because the products below outgrow an int: 1,000,000 hours are 3,600,000,000
    // seconds.
    const std::int64_t value = interval_value_as_read(schedule);
    // A negative count would put the next run before now, and the set would fire on every pass
    // from then on; such a schedule can only come from a hand-edited file, so it never fires.
    if (value < 0) {
        return std::nullopt;
    }
    // Counting from the whole minute keeps seconds out of the result: 90 minutes from 10:17:42
    // gives 11:47:00.
    const LocalDateTime start = from.truncated_to_minute();
    switch (interval_unit_as_read(schedule)) {
        case IntervalUnit::minutes:
            return storable(start.plus_seconds(value * 60));
        case IntervalUnit::days:
            return storable(start.plus_days(value));
        case IntervalUnit::hours:
            break;
    }
    return storable(start.plus_seconds(value * 3600));
}

std::optional<LocalDateTime> next_daily(const Schedule& schedule, const LocalDateTime& from) {
    const auto [hour, minute] = parse_time_of_day(schedule.time);
    if (!valid_time_of_day(hour, minute)) {
        return std::nullopt;
    }
    LocalDateTime candidate = at_time(from, hour, minute);
    // Equality counts as past. A daily 02:00 schedule computed at exactly 02:00 moves to tomorrow;
    // otherwise a set just triggered would get the same moment again and be due on the next pass.
    if (candidate <= from) {
        candidate = candidate.plus_days(1);
    }
    return storable(candidate);
}

std::optional<LocalDateTime> next_weekly(const Schedule& schedule, const LocalDateTime& from) {
    if (!schedule.days || schedule.days->empty()) {
        return std::nullopt;
    }
    const auto [hour, minute] = parse_time_of_day(schedule.time);
    if (!valid_time_of_day(hour, minute)) {
        return std::nullopt;
    }
    const std::vector<int>& days = *schedule.days;
    // Eight offsets: the eighth reaches today's weekday a week on when today's time has passed.
    for (int offset = 0; offset <= 7; ++offset) {
        // Walking day by day finds the nearest match whatever the order of the stored days, and
        // duplicates do no harm. With only Wednesday chosen at 02:00, a Wednesday at 03:00 rejects
        // offset 0 as past and offsets 1 to 6 by weekday, then matches at offset 7.
        const LocalDateTime candidate = at_time(from.plus_days(offset), hour, minute);
        if (candidate > from &&
            std::find(days.begin(), days.end(), candidate.weekday()) != days.end()) {
            return storable(candidate);
        }
    }
    // Reached only when none of the stored numbers is a weekday number.
    return std::nullopt;
}

std::optional<LocalDateTime> next_monthly(const Schedule& schedule, const LocalDateTime& from) {
    if (!schedule.monthly_dates || schedule.monthly_dates->empty()) {
        return std::nullopt;
    }
    const auto [hour, minute] = parse_time_of_day(schedule.time);
    if (!valid_time_of_day(hour, minute)) {
        return std::nullopt;
    }
    std::vector<int> dates = *schedule.monthly_dates;
    // Sorted so that the first candidate later than `from` within a month is also the earliest
    // one. The schedule's own list keeps its order.
    std::sort(dates.begin(), dates.end());
    int year = from.year;
    int month = from.month;
    // The current month and the twelve after it. With only date 31, a start on 31 January after
    // the set time skips February and lands on 31 March; a list with no date from 1 to 31 runs
    // through every step and gives none.
    for (int step = 0; step < 13; ++step) {
        for (int date : dates) {
            // A date the month does not have is skipped, never moved to the month's last day.
            if (date < 1 || date > days_in_month(year, month)) {
                continue;
            }
            const LocalDateTime candidate{year, month, date, hour, minute, 0, 0};
            if (candidate > from) {
                return storable(candidate);
            }
        }
        if (++month > 12) {
            month = 1;
            ++year;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<LocalDateTime> compute_next_run(const Schedule& schedule, const LocalDateTime& from) {
    const auto type = schedule.type.known();
    if (!type) {
        return std::nullopt;
    }
    switch (*type) {
        case ScheduleType::interval:
            return next_interval(schedule, from);
        case ScheduleType::daily:
            return next_daily(schedule, from);
        case ScheduleType::weekly:
            return next_weekly(schedule, from);
        case ScheduleType::monthly:
            return next_monthly(schedule, from);
    }
    return std::nullopt;
}

std::optional<LocalDateTime> next_run_for(const BackupSet& set, const LocalDateTime& now) {
    return compute_next_run(set.schedule, now.truncated_to_minute());
}

std::optional<LocalDateTime> write_next_run(BackupSet& set, const LocalDateTime& now) {
    const auto next = next_run_for(set, now);
    // A schedule that yields nothing clears an earlier value, so the scheduler's pass skips the
    // set instead of acting on a stale time.
    set.next_run = next ? std::optional<std::string>(to_iso(*next)) : std::nullopt;
    return next;
}

int interval_value_as_read(const Schedule& schedule) {
    const int value = schedule.interval_value.value_or(0);
    // A count of 0 would make the next run the starting minute itself, not a later one. Negative
    // counts pass through unchanged for next_interval to reject.
    return value == 0 ? 1 : value;
}

IntervalUnit interval_unit_as_read(const Schedule& schedule) {
    if (!schedule.interval_unit) {
        return IntervalUnit::hours;
    }
    return schedule.interval_unit->value_or(IntervalUnit::hours);
}

std::pair<int, int> parse_time_of_day(const std::optional<std::string>& text) {
    if (!text || text->empty()) {
        return {0, 0};
    }
    const std::string_view value = *text;
    const std::size_t first = value.find(':');
    if (first == std::string_view::npos) {
        return {0, 0};
    }
    const std::size_t second = value.find(':', first + 1);
    const auto hour = parse_whole_number(value.substr(0, first), OutOfRange::saturate);
    // The minute ends at a second colon if there is one: in "02:30:15" the colons stand at 2 and
    // 5, so 5 - 2 - 1 = 2 characters are read and the seconds are ignored. Oversized numbers are
    // asked to saturate because a failed parse would count as midnight.
    const auto minute = parse_whole_number(
        value.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                 : second - first - 1),
        OutOfRange::saturate);
    // One unreadable half discards both, so "x:30" becomes 00:00 and not 00:30.
    if (!hour || !minute) {
        return {0, 0};
    }
    return {*hour, *minute};
}

}  // namespace trovalen
