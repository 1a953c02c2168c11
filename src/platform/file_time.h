// The one type that files and local time share.
#pragma once

#include <cstdint>
#include <limits>

namespace trovalen::platform {

// File times are counted from the Unix epoch (UTC). Within FILE_TIME_EXACT_SECONDS of it (the
// years 1716 to 2223) one step of the count is a nanosecond, so every system's full precision
// fits and differences are nanoseconds. Beyond that, out to some 38,000 years either side (all
// that NTFS and every POSIX file system can hold), a step is a microsecond: such times keep
// their order and stay apart, and never wrap round to another century. The rare time further
// out still is held at the end of the range.
using FileTime = std::int64_t;

inline constexpr std::int64_t FILE_TIME_EXACT_SECONDS = 8'000'000'000;

namespace file_time_detail {

inline constexpr std::int64_t NS = 1'000'000'000;
inline constexpr std::int64_t EXACT_NS = FILE_TIME_EXACT_SECONDS * NS;
// Microseconds the count holds beyond the exact part, each side.
inline constexpr std::int64_t FAR_US = std::numeric_limits<std::int64_t>::max() - EXACT_NS;
inline constexpr std::int64_t FAR_SECONDS = FAR_US / 1'000'000;

}  // namespace file_time_detail

// The count for a time of seconds and nanoseconds (0 to 999,999,999) since the epoch.
constexpr FileTime file_time_from(std::int64_t seconds, std::int64_t nanoseconds) {
    using namespace file_time_detail;
    if (seconds >= -FILE_TIME_EXACT_SECONDS && seconds < FILE_TIME_EXACT_SECONDS) {
        return seconds * NS + nanoseconds;
    }
    if (seconds >= FILE_TIME_EXACT_SECONDS) {
        const std::int64_t beyond = seconds - FILE_TIME_EXACT_SECONDS;
        if (beyond >= FAR_SECONDS) {
            return std::numeric_limits<std::int64_t>::max();
        }
        return EXACT_NS + beyond * 1'000'000 + nanoseconds / 1000;
    }
    // Before the exact part: microseconds counted back from its start, rounded towards it.
    const std::int64_t before = -FILE_TIME_EXACT_SECONDS - seconds;  // whole seconds, at least 1
    if (before > FAR_SECONDS) {
        return -std::numeric_limits<std::int64_t>::max();
    }
    return -EXACT_NS - (before * 1'000'000 - nanoseconds / 1000);
}

// The seconds and nanoseconds (0 to 999,999,999) since the epoch of a count.
constexpr void file_time_parts(FileTime time, std::int64_t& seconds, std::int64_t& nanoseconds) {
    using namespace file_time_detail;
    if (time >= -EXACT_NS && time < EXACT_NS) {
        seconds = time / NS;
        nanoseconds = time % NS;
        if (nanoseconds < 0) {
            nanoseconds += NS;
            --seconds;
        }
        return;
    }
    if (time >= EXACT_NS) {
        const std::int64_t us = time - EXACT_NS;
        seconds = FILE_TIME_EXACT_SECONDS + us / 1'000'000;
        nanoseconds = (us % 1'000'000) * 1000;
        return;
    }
    const std::int64_t us = -EXACT_NS - time;  // microseconds before the exact part, at least 1
    const std::int64_t whole = (us + 999'999) / 1'000'000;
    seconds = -FILE_TIME_EXACT_SECONDS - whole;
    nanoseconds = (whole * 1'000'000 - us) * 1000;
}

}  // namespace trovalen::platform
