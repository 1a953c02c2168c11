// Whether a folder's file system can hold a name with a given character, asked of the file
// system itself: the same system mounts file systems that take every character but '/' (ext4)
// and ones that refuse a handful (exFAT, FAT and NTFS refuse " * : < > ? \ | and control
// characters).
#pragma once

#include <optional>
#include <string>

namespace trovalen::platform {

// Whether the file system holding folder takes a name containing c. POSIX asks it by making a
// probe file with c in its name and removing it at once (only when may_write); the probe's name
// has the shape of the engine's temporary copies, so one a crash leaves behind is swept like
// them. Windows refuses these characters on every file system it mounts, and answers without
// asking. A folder that does not exist is judged by the nearest folder above it that does.
// nullopt when it could not be told.
std::optional<bool> folder_takes_character(const std::string& folder, char c, bool may_write);

}  // namespace trovalen::platform
