// Names and limits that the engine's parts share: the one-way run, the destination index and
// the two-way sync must agree on them, or one would copy what another leaves out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace trovalen {

// The destination index cache inside each destination of an incremental run.
inline constexpr const char* CACHE_FILENAME = ".trovalen_index.bin";
// 3: each folder's own time is kept, and trusted only while the folder still has it.
inline constexpr int CACHE_VERSION = 3;

// Every copy the engine writes (one-way and sync) goes to "{name}.{16 hex digits}" and this
// ending beside its target, then is renamed over it: a name no user file is likely to have, so
// that the engine tells its own leftovers (left out of walks, and removed) from a user's file
// that happens to end in ".~part" (backed up and synced like any other).
inline constexpr const char* SYNC_PART_SUFFIX = ".trovalen.~part";

// The run lock beside the cache: held by the run that uses the destination.
inline constexpr const char* RUN_LOCK_FILENAME = ".trovalen_run.lock";

namespace engine_name_detail {

// True when text ends in "." followed by 16 lower-case hex digits, the unique part of the
// engine's temporary names.
constexpr bool ends_with_unique_part(std::string_view text) {
    constexpr std::size_t DIGITS = 16;
    if (text.size() < DIGITS + 1 || text[text.size() - DIGITS - 1] != '.') {
        return false;
    }
    for (std::size_t i = text.size() - DIGITS; i < text.size(); ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace engine_name_detail

// The files the engine writes for itself inside a destination: the index cache, its temporary
// files "{cache}.{16 hex}.tmp", the run lock, and the copies in progress
// "{name}.{16 hex}.trovalen.~part". A source that is itself a destination must not carry them
// into another destination (its cache would replace that destination's own on every run).
// Nothing else is the engine's: a user's own "notes.~part" or "x.trovalen_index.bin.bak" is an
// ordinary file and is backed up like any other.
constexpr bool is_engine_file_name(std::string_view name) {
    constexpr std::string_view cache = CACHE_FILENAME;
    constexpr std::string_view lock = RUN_LOCK_FILENAME;
    constexpr std::string_view part = SYNC_PART_SUFFIX;
    constexpr std::string_view tmp = ".tmp";
    if (name == cache || name == lock) {
        return true;
    }
    if (name.ends_with(part)) {
        return engine_name_detail::ends_with_unique_part(name.substr(0, name.size() - part.size()));
    }
    if (name.starts_with(cache) && name.ends_with(tmp)) {
        const std::string_view middle = name.substr(0, name.size() - tmp.size());
        return middle.size() == cache.size() + 1 + 16 &&
               engine_name_detail::ends_with_unique_part(middle);
    }
    return false;
}

inline constexpr std::int64_t NS_PER_SECOND = 1'000'000'000;
// Slack in every comparison of modification times, in nanoseconds: file systems store times
// coarsely (FAT in two-second steps), so a copied file can read back up to that much off.
inline constexpr std::int64_t MTIME_TOLERANCE_NS = 2 * NS_PER_SECOND;

}  // namespace trovalen
