// The destination index of an incremental run: time and size of every regular file under the
// destination, kept between runs in a cache file inside the destination so that a repeat run
// re-reads only the folders whose modification time is not the one it had when the cache was
// saved (later or earlier: clocks differ, and copies with kept times set folders back).
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/fs/engine_constants.h"
#include "platform/file_time.h"
#include "platform/files.h"

namespace trovalen {

// A file as a listing gives it, to put into the index.
struct NamedFile {
    std::string name;  // as the folder listing returns it
    platform::FileTime mtime = 0;
    std::uint64_t size = 0;
};

// A file as the index holds it; its name is kept with its folder's names.
struct IndexedFile {
    platform::FileTime mtime = 0;
    std::uint64_t size = 0;
    std::uint32_t name_end = 0;  // where its name ends in the folder's names
};

// Marks the size of a symbolic link in the index and in the scan's change test: a link and a
// regular file of one name never compare equal, whatever their sizes.
inline constexpr std::uint64_t LINK_SIZE_BIT = 1ull << 63;

// A folder's time that the next refresh must not trust: the folder is read again.
inline constexpr platform::FileTime UNKNOWN_FOLDER_TIME = INT64_MIN;

// Keyed by folder, each folder holding its own modification time and its files sorted by name:
// a file's key is its folder's path joined with its name, which is exactly the text a source
// walk builds for the same file. Grouping by folder lets a refresh replace one folder's entries
// at once and stores every folder path only once; a folder's names lie back to back in one
// text, so that a million files take about 24 bytes each besides their names. Folders without
// files are kept too, so that their times are.
class DestIndex {
public:
    using Folder = std::vector<NamedFile>;
    struct FolderEntry {
        // As the walk read it, before it listed the folder; UNKNOWN_FOLDER_TIME when it could
        // not be read or was too recent to tell a later change by.
        platform::FileTime mtime = UNKNOWN_FOLDER_TIME;
        std::string names;
        std::vector<IndexedFile> files;  // sorted by name

        std::string_view name(std::size_t i) const {
            const std::uint32_t begin = i == 0 ? 0 : files[i - 1].name_end;
            return std::string_view(names).substr(begin, files[i].name_end - begin);
        }
        const IndexedFile* find(std::string_view name) const;
        // Adds a file after the last one (names must come in order).
        void append(std::string_view name, platform::FileTime mtime, std::uint64_t size);
        // Sorts files given in any order by name, dropping none.
        void sort();
        bool operator==(const FolderEntry& other) const;
    };

    const IndexedFile* find(const std::string& folder, std::string_view name) const;
    // By full path (split at its last separator).
    const IndexedFile* find(std::string_view path) const;
    const FolderEntry* folder(const std::string& path) const;
    // Replaces one folder's files (sorted here) and time.
    void set_folder(const std::string& folder, Folder files,
                    platform::FileTime mtime = UNKNOWN_FOLDER_TIME);
    void set_folder(const std::string& folder, FolderEntry entry);
    void clear() { _folders.clear(); }

    std::size_t file_count() const;
    std::size_t folder_count() const { return _folders.size(); }
    std::unordered_map<std::string, FolderEntry>& folders() { return _folders; }
    const std::unordered_map<std::string, FolderEntry>& folders() const { return _folders; }

    bool operator==(const DestIndex& other) const;

private:
    std::unordered_map<std::string, FolderEntry> _folders;
};

// The cache record: the index with the destination it was built for and the wall-clock time
// (seconds since the epoch) at which the indexing that produced it began.
struct DestCache {
    int version = CACHE_VERSION;
    std::string dest_dir;
    double saved_at = 0.0;
    DestIndex files;
};

// Largest cache file read: about forty million files. Anything bigger is not read at all.
inline constexpr std::uint64_t CACHE_MAX_BYTES = 1ull << 30;

// Binary form: magic, version, the record's own length, destination text, saved_at, the folders
// with their times and files, and a checksum over everything before it, so a truncated, damaged
// or lengthened file never decodes.
std::string encode_dest_cache(const DestCache& cache);
// The same record (of this version) piece by piece to sink, so that it is never whole in
// memory; the sink's first error ends it and is returned.
std::error_code write_dest_cache(const std::string& dest_dir, double saved_at,
                                 const DestIndex& files, const platform::WriteSink& sink);
// False when the data are not a whole, undamaged record of this format.
bool decode_dest_cache(std::string_view data, DestCache& out);
// The same from a file, read piece by piece so that its bytes are never all in memory at once:
// only as a regular file, never through a link, never blocking, and at most CACHE_MAX_BYTES.
bool read_dest_cache(const std::string& path, DestCache& out);

std::string dest_cache_path(const std::string& dest);
// A cache that decodes, has this version and was built for dest exactly (letter case
// included). Read only as a regular file, never through a link, never blocking, and at most
// CACHE_MAX_BYTES.
std::optional<DestCache> load_dest_cache(const std::string& dest);
// The cache of files for dest_dir, whose indexing began at saved_at: written as it is encoded
// through a temporary file and one replacing rename; failures are ignored, and leave the old
// cache as it was. The cache file then takes the destination folder's new time as its own,
// which tells the next refresh whether anything but this write has changed the destination
// folder since.
void save_dest_cache(const std::string& dest_dir, double saved_at, const DestIndex& files);

struct IndexContext {
    const std::atomic<bool>* cancel = nullptr;
    // Files gone through so far: 1 at the start of indexing, then every 500th.
    std::function<void(std::int64_t)> on_indexed;
    bool save = true;  // false for previews: nothing is written
    // Remove what killed runs left half written (is_engine_leftover) from every folder the walk
    // lists anyway: only for a run that holds the destination's lock, so no live run owns them.
    bool remove_leftovers = false;
    int read_ahead_threads = 4;
    // A folder that could not be listed or a file whose status could not be read, by path: the
    // index knows nothing of it, which is not the same as its being absent.
    std::function<void(const std::string& path, const std::error_code&)> on_unreadable;
    // When a trusted cache has been loaded: the regular files it holds, before it is refreshed.
    std::function<void(std::int64_t)> on_total;
    // The wall clock, in seconds since the epoch (tests set it). Read once, when indexing
    // begins: it only tells which folder times are too recent to trust.
    std::function<double()> clock;
    // A folder whose entry is final, handed over while the rest is still being read, so that
    // files can be tested against it before the index is complete. Called on the indexing
    // thread once the folder has been gone through, so everything unreadable in it has reached
    // on_unreadable. The path and entry are the index's own and stay unchanged where they are
    // until the index is destroyed (another thread reads them safely when the index is built
    // in storage of the caller's). A folder that could not be listed is never handed over, nor
    // one whose visit a cancellation cut short.
    std::function<void(const std::string& folder, const DestIndex::FolderEntry& entry)>
        on_folder_final;
};

// The regular files in index (its symbolic links left out).
std::int64_t regular_file_count(const DestIndex& index);

// started_at: the clock when indexing began.
DestIndex full_index_dest(const std::string& dest, const IndexContext& context, double started_at);
// root_unchanged: nothing but the cache's own write changed the destination folder itself
// since the cache was saved. modified, when given, tells whether the result differs from cached.
DestIndex refresh_index_dest(const std::string& dest, DestIndex cached, bool root_unchanged,
                             const IndexContext& context, double started_at,
                             bool* modified = nullptr);
// The index of dest through its cache; an empty index when dest is not an existing folder.
// The cache is written after a full walk and whenever the refresh changed the index.
DestIndex index_dest_fast(const std::string& dest, const IndexContext& context);
// The same, built in index itself (emptied first): the folders handed to on_folder_final stay
// where they are even when indexing ends in an exception.
void index_dest_fast(const std::string& dest, const IndexContext& context, DestIndex& index);

}  // namespace trovalen
