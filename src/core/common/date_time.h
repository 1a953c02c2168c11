// Local wall-clock date-times as Trovalen stores them: civil fields, no time zone.
//
// Arithmetic here is plain calendar arithmetic (adding a day keeps the wall-clock time), so no
// daylight-saving rule can shift a stored next run.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_time.h"

namespace trovalen {

struct LocalDateTime {
    int year = 1970;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;

    auto operator<=>(const LocalDateTime&) const = default;

    // 0 = Monday ... 6 = Sunday.
    int weekday() const;
    // Seconds and fraction dropped.
    LocalDateTime truncated_to_minute() const;
    LocalDateTime plus_days(std::int64_t days) const;
    LocalDateTime plus_seconds(std::int64_t seconds) const;
    // Whole seconds from other to this (fractions ignored).
    std::int64_t seconds_since(const LocalDateTime& other) const;
};

bool is_leap_year(int year);
int days_in_month(int year, int month);
// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t days_from_civil(int year, int month, int day);
void civil_from_days(std::int64_t days, int& year, int& month, int& day);
bool is_valid(const LocalDateTime& t);

// ISO 8601 extended form with "T": 2025-03-07T02:00:00, or with a six-digit fraction
// 2025-03-07T02:14:09.604113; the fraction is left out when the microseconds are zero.
std::string to_iso(const LocalDateTime& t);
// Reads the forms above (a fraction of 1 to 6 digits). Anything else, a zone offset included,
// is nullopt: stored texts that do not parse count as absent.
std::optional<LocalDateTime> parse_iso(std::string_view text);
std::optional<LocalDateTime> parse_iso(const std::optional<std::string>& text);

// English abbreviated names, whatever the system's language: index 0 is Monday (as weekday()
// counts) and January. The day names are also the captions of the schedule editors' day boxes.
inline constexpr std::array<const char*, 7> DAY_NAMES = {"Mon", "Tue", "Wed", "Thu",
                                                         "Fri", "Sat", "Sun"};
inline constexpr std::array<const char*, 12> MONTH_NAMES = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// strftime-style formatting of the few patterns Trovalen uses (%Y %m %d %H %M %S, literals, and
// %a %b as the English names above).
std::string format_local(const LocalDateTime& t, std::string_view pattern);

// The local wall clock now.
LocalDateTime local_now();
// The instant of a local time by the local time-zone rules; nullopt when that time does not
// exist there (skipped by a change to summer time). An ambiguous time takes the earlier instant.
std::optional<platform::FileTime> local_instant(const LocalDateTime& t);

}  // namespace trovalen
