// The local wall clock and conversions by the local time-zone rules.
#pragma once

#include <optional>

#include "platform/file_time.h"

namespace trovalen::platform {

struct CivilTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
};
// The local wall clock, and conversions by the local time-zone rules.
CivilTime local_now();
CivilTime to_local_time(FileTime unix_ns);
// nullopt when the local time does not exist; an ambiguous time takes the earlier instant.
std::optional<FileTime> from_local_time(const CivilTime& local);

}  // namespace trovalen::platform
