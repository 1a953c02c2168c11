/*
 * Calendar arithmetic on wall-clock times, and their conversion to and from text. Dates are turned
 * into a count of days since 1970-01-01 and back by days_from_civil and civil_from_days, and
 * weekday, plus_days, plus_seconds and seconds_since build on that count. None of this knows a
 * time zone, so every day has 86400 seconds, even one on which the clocks change. Only local_now
 * and local_instant ask the platform, and parse_iso lets through only what is_valid accepts.
 */
#include "core/common/date_time.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "platform/local_time.h"

namespace trovalen {

// 2024 and 2000 are leap years, 1900 is not.
bool is_leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// A month outside 1 to 12 has 0 days, so no day fits it and the table is not read out of bounds.
int days_in_month(int year, int month) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) {
        return 0;
    }
    return month == 2 && is_leap_year(year) ? 29 : DAYS[month - 1];
}

// Howard Hinnant's civil-date algorithms: exact for the whole proleptic Gregorian calendar.
std::int64_t days_from_civil(int year, int month, int day) {
    // The year is counted from March, which puts the leap day at its very end: 2024-02-29 belongs
    // to year 2023 here.
    const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
    // Division truncates toward zero, so negative years are shifted first to round down: y = -1
    // gives era -1 and yoe 399, keeping yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Day of the year from March 1, which is 0. The fraction yields the days before each month: 31
    // for April, 61 for May, 306 for January.
    const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01: era 4, doe 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// The inverse of days_from_civil, with the same March-based years and the same rounding down for
// negative counts.
void civil_from_days(std::int64_t days, int& year, int& month, int& day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    // Takes the leap days out before dividing by 365. The last term matters on the final day of an
    // era: doe 146096 becomes 145999 and gives year 399, where 146000 would give 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts from March as 0, so 10 and 11 are January and February. The next line reads month
    // to move these two into the following calendar year, so it must come after.
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// The month is tested before the day that depends on it. Second 60 is refused, and the year has no
// limit of its own.
bool is_valid(const LocalDateTime& t) {
    return t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= days_in_month(t.year, t.month) &&
           t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 &&
           t.second < 60 && t.microsecond >= 0 && t.microsecond < 1000000;
}

namespace {

// Whole seconds since 1970-01-01T00:00:00 on the same wall clock (fraction dropped).
std::int64_t whole_seconds(const LocalDateTime& t) {
    return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 +
           t.second;
}

}  // namespace

int LocalDateTime::weekday() const {
    // 1970-01-01 was a Thursday (3 when Monday is 0).
    const std::int64_t days = days_from_civil(year, month, day);
    // The remainder is negative for days before 1970, hence the added 7: day -1 gives (-1 + 10) %
    // 7 = 2, a Wednesday.
    return static_cast<int>(((days % 7) + 7 + 3) % 7);
}

LocalDateTime LocalDateTime::truncated_to_minute() const {
    LocalDateTime t = *this;
    t.second = 0;
    t.microsecond = 0;
    return t;
}

// Keeps the time of day and carries over months and years: January 31 plus 1 is February 1. A
// negative count goes back.
LocalDateTime LocalDateTime::plus_days(std::int64_t days) const {
    LocalDateTime t = *this;
    civil_from_days(days_from_civil(year, month, day) + days, t.year, t.month, t.day);
    return t;
}

LocalDateTime LocalDateTime::plus_seconds(std::int64_t seconds) const {
    const std::int64_t total = whole_seconds(*this) + seconds;
    // Rounds down, so that rest stays within 0 to 86399: a total of -1 gives day -1 and rest
    // 86399, which is 23:59:59. The microseconds stay as they were.
    const std::int64_t days = total >= 0 ? total / 86400 : (total - 86399) / 86400;
    const std::int64_t rest = total - days * 86400;
    LocalDateTime t = *this;
    civil_from_days(days, t.year, t.month, t.day);
    t.hour = static_cast<int>(rest / 3600);
    t.minute = static_cast<int>(rest % 3600 / 60);
    t.second = static_cast<int>(rest % 60);
    return t;
}

// Fractions are dropped before subtracting: from 10:00:00.9 to 10:00:01.0 counts as 1 second.
// Negative when other is later.
std::int64_t LocalDateTime::seconds_since(const LocalDateTime& other) const {
    return whole_seconds(*this) - whole_seconds(other);
}

std::string to_iso(const LocalDateTime& t) {
    char text[40];
    // The fraction is written only when there is one, always with six digits; parse_iso reads both
    // forms back for years 0 to 9999.
    if (t.microsecond != 0) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", t.year, t.month,
                      t.day, t.hour, t.minute, t.second, t.microsecond);
    } else {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day,
                      t.hour, t.minute, t.second);
    }
    return text;
}

namespace {

// Reads exactly `width` digits at text[pos].
bool read_digits(std::string_view text, std::size_t pos, std::size_t width, int& out) {
    if (pos + width > text.size()) {
        return false;
    }
    int value = 0;
    for (std::size_t i = pos; i < pos + width; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    // Set only on success, so a failed read leaves out untouched.
    out = value;
    return true;
}

void append_padded(std::string& out, int value, int width) {
    char field[16];
    std::snprintf(field, sizeof field, "%0*d", width, value);
    out += field;
}

}  // namespace

std::optional<LocalDateTime> parse_iso(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SS[.f{1,6}]
    LocalDateTime t;
    // The length is tested first, as the separators are read by index. 19 is the length without a
    // fraction.
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    if (!read_digits(text, 0, 4, t.year) || !read_digits(text, 5, 2, t.month) ||
        !read_digits(text, 8, 2, t.day) || !read_digits(text, 11, 2, t.hour) ||
        !read_digits(text, 14, 2, t.minute) || !read_digits(text, 17, 2, t.second)) {
        return std::nullopt;
    }
    if (text.size() > 19) {
        // A bare trailing point leaves 0 digits and is refused, as is a zone suffix such as Z,
        // since only a point may follow the seconds.
        const std::size_t digits = text.size() - 20;
        if (text[19] != '.' || digits < 1 || digits > 6) {
            return std::nullopt;
        }
        int fraction = 0;
        if (!read_digits(text, 20, digits, fraction)) {
            return std::nullopt;
        }
        // Scales to microseconds by the number of digits written: ".5" reads as 5 and becomes
        // 500000.
        for (std::size_t i = digits; i < 6; ++i) {
            fraction *= 10;
        }
        t.microsecond = fraction;
    }
    // So far only the shape was checked: 2023-02-29 and hour 24 get this far and are refused here.
    if (!is_valid(t)) {
        return std::nullopt;
    }
    return t;
}

std::optional<LocalDateTime> parse_iso(const std::optional<std::string>& text) {
    if (!text) {
        return std::nullopt;
    }
    // The explicit string_view selects the other overload; a plain std::string would convert to
    // either parameter type and make the call ambiguous.
    return parse_iso(std::string_view(*text));
}

std::string format_local(const LocalDateTime& t, std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size() + 16);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A percent sign at the very end has no code after it and is copied as it is.
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            out += pattern[i];
            continue;
        }
        const char code = pattern[++i];
        switch (code) {
            case 'Y':
                append_padded(out, t.year, 4);
                break;
            case 'm':
                append_padded(out, t.month, 2);
                break;
            case 'd':
                append_padded(out, t.day, 2);
                break;
            case 'H':
                append_padded(out, t.hour, 2);
                break;
            case 'M':
                append_padded(out, t.minute, 2);
                break;
            case 'S':
                append_padded(out, t.second, 2);
                break;
            case 'a':
                // weekday() counts from Monday as 0, so DAY_NAMES has to start with Monday.
                out += DAY_NAMES[static_cast<std::size_t>(t.weekday())];
                break;
            case 'b':
                // The clamp keeps the index inside the table for a value that was not validated:
                // month 0 takes the first name, 13 the last.
                out += MONTH_NAMES[static_cast<std::size_t>(std::clamp(t.month, 1, 12) - 1)];
                break;
            case '%':
                out += '%';
                break;
            default:
                // An unknown code stays as it was written.
                out += '%';
                out += code;
                break;
        }
    }
    return out;
}

LocalDateTime local_now() {
    const platform::CivilTime c = platform::local_now();
    return LocalDateTime{c.year, c.month, c.day, c.hour, c.minute, c.second, c.microsecond};
}

// Here the wall-clock time becomes an instant. The fields are passed on without an is_valid check,
// and an empty result of the platform is returned as such.
std::optional<platform::FileTime> local_instant(const LocalDateTime& t) {
    return platform::from_local_time(
        platform::CivilTime{t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond});
}

}  // namespace trovalen
