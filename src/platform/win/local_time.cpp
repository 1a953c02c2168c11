// Local time on Windows.
#include "platform/win/common.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "platform/local_time.h"

namespace trovalen::platform {

using win::to_filetime;
using win::to_unix_ns;

// Time, by the system's time-zone rules for each year, so that past and future dates get the
// daylight-saving rules of their own year, from 1601 on.

namespace {

// The current zone's rules for one year: its offsets and daylight-saving dates then.
bool zone_for_year(int year, TIME_ZONE_INFORMATION& zone) {
    return GetTimeZoneInformationForYear(static_cast<USHORT>(year), nullptr, &zone) != 0;
}

// Whole seconds since the Unix epoch -> the local wall clock, to the second. The count is built
// by file_time_from, which holds far years without overflow (and FILETIME's own range ends them).
bool local_from_seconds(std::int64_t seconds, SYSTEMTIME& local) {
    const FILETIME time = to_filetime(file_time_from(seconds, 0));
    SYSTEMTIME utc;
    TIME_ZONE_INFORMATION zone;
    return FileTimeToSystemTime(&time, &utc) && zone_for_year(utc.wYear, zone) &&
           SystemTimeToTzSpecificLocalTime(&zone, &utc, &local);
}

// FILETIME holds 1601 to 30828. Times beyond are shown a day inside those ends, where every
// zone's local time still exists, rather than not at all.
constexpr std::int64_t FIRST_LOCAL_SECONDS = -win::EPOCH_DIFFERENCE_SECONDS + 86400;
constexpr std::int64_t LAST_LOCAL_SECONDS =
    0x7FFFFFFFFFFFFFFFLL / 10'000'000 - win::EPOCH_DIFFERENCE_SECONDS - 86400;

bool same_wall_time(const SYSTEMTIME& time, const CivilTime& civil) {
    return time.wYear == civil.year && time.wMonth == civil.month && time.wDay == civil.day &&
           time.wHour == civil.hour && time.wMinute == civil.minute && time.wSecond == civil.second;
}

std::int64_t whole_seconds(FileTime time, std::int64_t& nanoseconds) {
    std::int64_t seconds = 0;
    file_time_parts(time, seconds, nanoseconds);
    return seconds;
}

}  // namespace

CivilTime to_local_time(FileTime unix_ns) {
    CivilTime civil;
    SYSTEMTIME local;
    std::int64_t nanoseconds = 0;
    const std::int64_t seconds =
        std::clamp(whole_seconds(unix_ns, nanoseconds), FIRST_LOCAL_SECONDS, LAST_LOCAL_SECONDS);
    if (!local_from_seconds(seconds, local)) {
        return civil;
    }
    civil.year = local.wYear;
    civil.month = local.wMonth;
    civil.day = local.wDay;
    civil.hour = local.wHour;
    civil.minute = local.wMinute;
    civil.second = local.wSecond;
    // Zone offsets are whole minutes, so the fraction of the second is the instant's own.
    civil.microsecond = static_cast<int>(nanoseconds / 1000);
    return civil;
}

CivilTime local_now() {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    return to_local_time(to_unix_ns(now));
}

std::optional<FileTime> from_local_time(const CivilTime& local) {
    if (local.year < 1601 || local.year > 30827 || local.month < 1 || local.month > 12 ||
        local.day < 1 || local.day > 31 || local.hour < 0 || local.hour > 23 || local.minute < 0 ||
        local.minute > 59 || local.second < 0 || local.second > 59 || local.microsecond < 0 ||
        local.microsecond > 999999) {
        return std::nullopt;
    }
    TIME_ZONE_INFORMATION zone;
    if (!zone_for_year(local.year, zone)) {
        return std::nullopt;
    }
    SYSTEMTIME wall{};
    wall.wYear = static_cast<WORD>(local.year);
    wall.wMonth = static_cast<WORD>(local.month);
    wall.wDay = static_cast<WORD>(local.day);
    wall.wHour = static_cast<WORD>(local.hour);
    wall.wMinute = static_cast<WORD>(local.minute);
    wall.wSecond = static_cast<WORD>(local.second);
    SYSTEMTIME utc;
    FILETIME guess_time;
    if (!TzSpecificLocalTimeToSystemTime(&zone, &wall, &utc) ||
        !SystemTimeToFileTime(&utc, &guess_time)) {
        return std::nullopt;  // also a day that the month does not have
    }
    // The system picks one reading of the wall time. The instants around it that show the same
    // wall time are every reading there is: none when the clock skipped the time, two when it
    // went back over it, of which the earlier is taken. Offsets change in steps of 15 minutes
    // or more, within a few hours.
    std::int64_t unused_nanoseconds = 0;
    const std::int64_t guess = whole_seconds(to_unix_ns(guess_time), unused_nanoseconds);
    std::optional<std::int64_t> best;
    for (int step = -12; step <= 12; ++step) {
        const std::int64_t candidate = guess + step * 15 * 60;
        SYSTEMTIME shown;
        if (local_from_seconds(candidate, shown) && same_wall_time(shown, local) &&
            (!best || candidate < *best)) {
            best = candidate;
        }
    }
    if (!best) {
        return std::nullopt;
    }
    return file_time_from(*best, static_cast<std::int64_t>(local.microsecond) * 1000);
}

}  // namespace trovalen::platform
