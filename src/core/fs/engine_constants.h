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
// that happens to end in ".~part" or ".trovalen.~part" (backed up and synced like any other).
inline constexpr const char* COPY_TEMPORARY_SUFFIX = ".trovalen.~part";

// The run lock beside the cache: held by the run that uses the destination.
inline constexpr const char* RUN_LOCK_FILENAME = ".trovalen_run.lock";

// In each folder of a sync pair: the folder's own random id, which the pair's state records, so
// that another drive at the same path, or a copy put in the folder's place, is known for a new
// folder and not taken for the one the last sync left.
inline constexpr const char* SYNC_ID_FILENAME = ".trovalen_sync.id";

// A snapshot folder is written as "{stamp}" and this ending and takes its stamp alone only when
// its run has completed, so a killed run's snapshot never passes for a whole one.
inline constexpr const char* SNAPSHOT_IN_PROGRESS_SUFFIX = ".in-progress";

namespace engine_name_detail {

inline constexpr std::size_t UNIQUE_DIGITS = 16;

// True when text ends in "." followed by 16 lower-case hex digits, the unique part of the
// engine's temporary names.
constexpr bool ends_with_unique_part(std::string_view text) {
    if (text.size() < UNIQUE_DIGITS + 1 || text[text.size() - UNIQUE_DIGITS - 1] != '.') {
        return false;
    }
    for (std::size_t i = text.size() - UNIQUE_DIGITS; i < text.size(); ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// "YYYY-MM-DD_HH-MM-SS", optionally "-N" (a second run started in the same second).
constexpr bool is_stamp(std::string_view text) {
    constexpr std::string_view shape = "0000-00-00_00-00-00";
    if (text.size() < shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == '0' ? !is_digit(text[i]) : text[i] != shape[i]) {
            return false;
        }
    }
    const std::string_view rest = text.substr(shape.size());
    if (rest.empty()) {
        return true;
    }
    if (rest.size() < 2 || rest[0] != '-') {
        return false;
    }
    for (const char c : rest.substr(1)) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

}  // namespace engine_name_detail

// What the engine makes for itself, told by name alone.
enum class EngineFile {
    none,                  // a user's file, whatever it looks like
    index_cache,           // ".trovalen_index.bin"
    cache_temporary,       // ".trovalen_index.bin.{16 hex}.tmp", the cache being written
    run_lock,              // ".trovalen_run.lock"
    sync_id,               // ".trovalen_sync.id", a sync folder's id
    copy_temporary,        // "{name}.{16 hex}.trovalen.~part", a copy in progress
    snapshot_in_progress,  // "{stamp}.in-progress", a snapshot folder whose run has not completed
};

// The one rule for the engine's own names, used by the one-way run, the index and sync alike.
// Only names the engine itself makes are its own: a user's "notes.~part",
// "report.trovalen.~part" or "x.trovalen_index.bin.bak" is an ordinary file and is backed up and
// synced like any other.
constexpr EngineFile engine_file_kind(std::string_view name) {
    constexpr std::string_view cache = CACHE_FILENAME;
    constexpr std::string_view lock = RUN_LOCK_FILENAME;
    constexpr std::string_view part = COPY_TEMPORARY_SUFFIX;
    constexpr std::string_view in_progress = SNAPSHOT_IN_PROGRESS_SUFFIX;
    constexpr std::string_view tmp = ".tmp";
    if (name == cache) {
        return EngineFile::index_cache;
    }
    if (name == lock) {
        return EngineFile::run_lock;
    }
    if (name == std::string_view(SYNC_ID_FILENAME)) {
        return EngineFile::sync_id;
    }
    if (name.ends_with(part)) {
        return engine_name_detail::ends_with_unique_part(name.substr(0, name.size() - part.size()))
                   ? EngineFile::copy_temporary
                   : EngineFile::none;
    }
    if (name.starts_with(cache) && name.ends_with(tmp)) {
        const std::string_view middle = name.substr(0, name.size() - tmp.size());
        return middle.size() == cache.size() + 1 + engine_name_detail::UNIQUE_DIGITS &&
                       engine_name_detail::ends_with_unique_part(middle)
                   ? EngineFile::cache_temporary
                   : EngineFile::none;
    }
    if (name.ends_with(in_progress) &&
        engine_name_detail::is_stamp(name.substr(0, name.size() - in_progress.size()))) {
        return EngineFile::snapshot_in_progress;
    }
    return EngineFile::none;
}

// The files the engine writes for itself inside a destination: the index cache, its temporary
// files, the run lock and the copies in progress. A source that is itself a destination must
// not carry them into another destination (its cache would replace that destination's own on
// every run), and sync never carries them across.
constexpr bool is_engine_file_name(std::string_view name) {
    const EngineFile kind = engine_file_kind(name);
    return kind != EngineFile::none && kind != EngineFile::snapshot_in_progress;
}

// What a killed or failed run of the engine left half written, which a later run that holds
// the destination removes: copies in progress and cache files being written.
constexpr bool is_engine_leftover(std::string_view name) {
    const EngineFile kind = engine_file_kind(name);
    return kind == EngineFile::copy_temporary || kind == EngineFile::cache_temporary;
}

inline constexpr std::int64_t NS_PER_SECOND = 1'000'000'000;
// Slack in every comparison of modification times, in nanoseconds: file systems store times
// coarsely (FAT in two-second steps), so a copied file can read back up to that much off.
inline constexpr std::int64_t MTIME_TOLERANCE_NS = 2 * NS_PER_SECOND;

}  // namespace trovalen
