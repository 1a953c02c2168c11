// Local time on POSIX systems, by the C library's time-zone rules.
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>

#include "platform/local_time.h"
#include "platform/posix/common.h"

namespace trovalen::platform {

using posix::to_timespec;

CivilTime to_local_time(FileTime unix_ns) {
    const struct timespec ts = to_timespec(unix_ns);
    struct tm tm {};
    CivilTime out;
    if (::localtime_r(&ts.tv_sec, &tm) == nullptr) {
        return out;
    }
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    out.microsecond = static_cast<int>(ts.tv_nsec / 1000);
    return out;
}

CivilTime local_now() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return to_local_time(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

std::optional<FileTime> from_local_time(const CivilTime& local) {
    if (local.microsecond < 0 || local.microsecond > 999'999) {
        return std::nullopt;
    }
    // mktime normalises impossible fields and guesses at daylight saving time; trying both
    // settings and keeping only results that read back as the same wall clock finds every
    // instant the local time names, of which the earliest is taken.
    std::optional<time_t> best;
    for (const int dst : {-1, 0, 1}) {
        struct tm tm {};
        tm.tm_year = local.year - 1900;
        tm.tm_mon = local.month - 1;
        tm.tm_mday = local.day;
        tm.tm_hour = local.hour;
        tm.tm_min = local.minute;
        tm.tm_sec = local.second;
        tm.tm_isdst = dst;
        errno = 0;
        const time_t t = ::mktime(&tm);
        if (t == static_cast<time_t>(-1) && errno != 0) {
            continue;
        }
        struct tm back {};
        if (::localtime_r(&t, &back) == nullptr) {
            continue;
        }
        if (back.tm_year != local.year - 1900 || back.tm_mon != local.month - 1 ||
            back.tm_mday != local.day || back.tm_hour != local.hour ||
            back.tm_min != local.minute || back.tm_sec != local.second) {
            continue;
        }
        if (!best || t < *best) {
            best = t;
        }
    }
    if (!best) {
        return std::nullopt;
    }
    // Far years need the count's coarser steps, which file_time_from takes, not a product that
    // overflows past 2262.
    return file_time_from(static_cast<std::int64_t>(*best),
                          static_cast<std::int64_t>(local.microsecond) * 1000);
}

}  // namespace trovalen::platform
