/*
 * Keeps each folder's files as one text of joined names plus an array of records, and answers
 * lookups by binary search over it. A lookup first hashes the folder path, then searches that
 * folder's names, so the entries must be in byte order of name. The set_folder taking a plain list
 * sorts it first; the one taking a FolderEntry stores it as given, so its caller must have it in
 * order.
 */
#include "core/engine/dest_index.h"

#include <algorithm>

#include "platform/paths.h"

namespace trovalen {

// Narrows to the first name not less than the one sought; low equals files.size() when the folder
// is empty or all its names are smaller, hence the bound check before the comparison.
const IndexedFile* DestIndex::FolderEntry::find(std::string_view name) const {
    std::size_t low = 0;
    std::size_t high = files.size();
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (this->name(mid) < name) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return low < files.size() && this->name(low) == name ? &files[low] : nullptr;
}

void DestIndex::FolderEntry::append(std::string_view name, platform::FileTime file_mtime,
                                    std::uint64_t size) {
    names.append(name.data(), name.size());
    // The end is taken after the name is added: "a.txt" then "bc" give ends 5 and 7, so the second
    // name is the 2 bytes from 5.
    files.push_back({file_mtime, size, static_cast<std::uint32_t>(names.size())});
}

void DestIndex::FolderEntry::sort() {
    Folder named;
    named.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Copied, because name(i) is a view into names, which is cleared and refilled below.
        named.push_back({std::string(name(i)), files[i].mtime, files[i].size});
    }
    std::sort(named.begin(), named.end(), NamedFile::by_name);
    names.clear();
    files.clear();
    for (const auto& file : named) {
        append(file.name, file.mtime, file.size);
    }
}

bool DestIndex::FolderEntry::operator==(const FolderEntry& other) const {
    if (mtime != other.mtime || names != other.names || files.size() != other.files.size()) {
        return false;
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& a = files[i];
        const auto& b = other.files[i];
        // Equal joined text is not enough: "ab", "c" and "a", "bc" both join to "abc" and differ
        // only in their ends.
        if (a.name_end != b.name_end || a.mtime != b.mtime || a.size != b.size) {
            return false;
        }
    }
    return true;
}

const IndexedFile* DestIndex::find(const std::string& folder, std::string_view name) const {
    auto it = _folders.find(folder);
    return it == _folders.end() ? nullptr : it->second.find(name);
}

const IndexedFile* DestIndex::find(std::string_view path) const {
    return find(platform::parent_path(path), platform::file_name(path));
}

const DestIndex::FolderEntry* DestIndex::folder(const std::string& path) const {
    auto it = _folders.find(path);
    return it == _folders.end() ? nullptr : &it->second;
}

void DestIndex::set_folder(const std::string& folder, Folder files, platform::FileTime mtime) {
    std::sort(files.begin(), files.end(), NamedFile::by_name);
    FolderEntry entry;
    entry.mtime = mtime;
    entry.files.reserve(files.size());
    for (const auto& file : files) {
        entry.append(file.name, file.mtime, file.size);
    }
    set_folder(folder, std::move(entry));
}

void DestIndex::set_folder(const std::string& folder, FolderEntry entry) {
    entry.names.shrink_to_fit();
    entry.files.shrink_to_fit();
    // Replacing an entry invalidates IndexedFile pointers found in it earlier.
    _folders.insert_or_assign(folder, std::move(entry));
}

std::size_t DestIndex::file_count() const {
    std::size_t count = 0;
    for (const auto& [path, folder] : _folders) {
        count += folder.files.size();
    }
    return count;
}

bool DestIndex::operator==(const DestIndex& other) const {
    // With equal counts and unique keys, finding each folder here in the other proves both sets
    // equal.
    if (_folders.size() != other._folders.size()) {
        return false;
    }
    for (const auto& [path, folder] : _folders) {
        auto it = other._folders.find(path);
        if (it == other._folders.end() || !(it->second == folder)) {
            return false;
        }
    }
    return true;
}

std::int64_t regular_file_count(const DestIndex& index) {
    std::int64_t count = 0;
    for (const auto& [path, folder] : index.folders()) {
        for (const IndexedFile& file : folder.files) {
            // Links carry the top bit in their size, so they count in file_count but not here.
            count += (file.size & LINK_SIZE_BIT) == 0 ? 1 : 0;
        }
    }
    return count;
}

}  // namespace trovalen
