// Names and limits that the engine's parts share: the one-way run, the destination index and
// the two-way sync must agree on them, or one would copy what another leaves out.
#pragma once

#include <cstdint>
#include <string_view>

namespace trovalen {

// The destination index cache inside each destination of an incremental run.
inline constexpr const char* CACHE_FILENAME = ".trovalen_index.bin";
inline constexpr int CACHE_VERSION = 2;

// A copy is written under its target's name with this ending, then renamed over the target.
inline constexpr const char* PART_SUFFIX = ".~part";
// Two-way sync's copies end in a name no user file is likely to have, so that sync can tell its
// own leftovers (ignored, and removed at the next run) from a user's file that happens to end
// in ".~part" (synced like any other).
inline constexpr const char* SYNC_PART_SUFFIX = ".trovalen.~part";

// Files the engine writes for itself inside a destination: the index cache, the temporary files
// of its atomic rewrite ("{cache}.{16 hex digits}.tmp") and the temporary copies a crash or a
// failed rename can leave behind. A source that is itself a destination must not carry them
// into another destination: its cache would replace that destination's own on every run.
inline bool is_own_file_name(std::string_view name) {
    const std::string_view cache = CACHE_FILENAME;
    if (name == cache || name.ends_with(PART_SUFFIX)) {
        return true;
    }
    return name.size() > cache.size() + 1 && name.starts_with(cache) && name[cache.size()] == '.' &&
           name.ends_with(".tmp");
}

inline constexpr std::int64_t NS_PER_SECOND = 1'000'000'000;
// Slack in every comparison of modification times, in nanoseconds: file systems store times
// coarsely (FAT in two-second steps), so a copied file can read back up to that much off.
inline constexpr std::int64_t MTIME_TOLERANCE_NS = 2 * NS_PER_SECOND;

}  // namespace trovalen
