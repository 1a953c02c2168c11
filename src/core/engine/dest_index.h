// The destination index of an incremental run: time and size of every regular file under the
// destination, grouped by folder. Kept between runs in a cache inside the destination
// (dest_cache.h) and built or refreshed by the indexing walk (dest_indexing.h).
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/file_time.h"

namespace trovalen {

// A file as a listing gives it, to put into the index.
struct NamedFile {
    std::string name;  // as the folder listing returns it
    platform::FileTime mtime = 0;
    std::uint64_t size = 0;

    static bool by_name(const NamedFile& a, const NamedFile& b) { return a.name < b.name; }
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

// The regular files in index (its symbolic links left out).
std::int64_t regular_file_count(const DestIndex& index);

}  // namespace trovalen
