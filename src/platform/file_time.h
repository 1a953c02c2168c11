// The one type that files and local time share.
#pragma once

#include <cstdint>

namespace trovalen::platform {

// File times are nanoseconds since the Unix epoch (UTC), so every system's full precision fits.
using FileTime = std::int64_t;

}  // namespace trovalen::platform
