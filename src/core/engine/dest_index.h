// The destination index of an incremental run: time and size of every regular file under the
// destination, kept between runs in a cache file inside the destination so that a repeat run
// re-reads only the folders whose modification time has moved.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "platform/file_time.h"

namespace trovalen {

struct IndexedFile {
    std::string name;  // as the folder listing returns it
    platform::FileTime mtime = 0;
    std::uint64_t size = 0;
};

// Keyed by folder, each folder holding its files sorted by name: a file's key is its folder's
// path joined with its name, which is exactly the text a source walk builds for the same file.
// Grouping by folder lets a refresh replace one folder's entries at once and stores every
// folder path only once.
class DestIndex {
public:
    using Folder = std::vector<IndexedFile>;

    const IndexedFile* find(const std::string& folder, std::string_view name) const;
    // By full path (split at its last separator).
    const IndexedFile* find(std::string_view path) const;
    // Replaces one folder's files (sorted here).
    void set_folder(const std::string& folder, Folder files);
    void clear() { _folders.clear(); }

    std::size_t file_count() const;
    std::size_t folder_count() const { return _folders.size(); }
    std::unordered_map<std::string, Folder>& folders() { return _folders; }
    const std::unordered_map<std::string, Folder>& folders() const { return _folders; }

    bool operator==(const DestIndex& other) const;

private:
    std::unordered_map<std::string, Folder> _folders;
};

// The cache record: the index with the destination it was built for and the wall-clock time
// (seconds since the epoch) at which the indexing that produced it began.
struct DestCache {
    int version = 2;
    std::string dest_dir;
    double saved_at = 0.0;
    DestIndex files;
};

// Binary form: magic, version, destination text, saved_at, the folders and their files, and a
// checksum over everything before it, so a truncated or damaged file never decodes.
std::string encode_dest_cache(const DestCache& cache);
// False when the data are not a whole, undamaged record of this format.
bool decode_dest_cache(std::string_view data, DestCache& out);

std::string dest_cache_path(const std::string& dest);
// A cache that decodes, has version 2 and was built for dest exactly (letter case included).
std::optional<DestCache> load_dest_cache(const std::string& dest);
// Written through a temporary file and one replacing rename; failures are ignored.
void save_dest_cache(const DestCache& cache);

struct IndexContext {
    const std::atomic<bool>* cancel = nullptr;
    // Files gone through so far: 1 at the start of indexing, then every 500th.
    std::function<void(std::int64_t)> on_indexed;
    bool save = true;  // false for previews: nothing is written
    int read_ahead_threads = 4;
    // A folder that could not be listed or a file whose status could not be read, by path: the
    // index knows nothing of it, which is not the same as its being absent.
    std::function<void(const std::string& path, const std::error_code&)> on_unreadable;
};

DestIndex full_index_dest(const std::string& dest, const IndexContext& context);
DestIndex refresh_index_dest(const std::string& dest, DestIndex cached, double saved_at,
                             const IndexContext& context);
// The index of dest through its cache; an empty index when dest is not an existing folder.
DestIndex index_dest_fast(const std::string& dest, const IndexContext& context);

}  // namespace trovalen
