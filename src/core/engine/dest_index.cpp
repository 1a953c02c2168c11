#include "core/engine/dest_index.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_set>

#include "core/engine/engine_constants.h"
#include "core/engine/tree_walk.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen {

namespace {

constexpr char CACHE_MAGIC[8] = {'T', 'R', 'V', 'L', 'I', 'D', 'X', '\x1a'};
constexpr std::int64_t PROGRESS_EVERY = 500;

// File systems stamp folder times from a coarse clock (Linux: the timer tick; FAT: two-second
// steps), which can lag the fine wall clock that gives saved_at. A folder changed just after
// saved_at could then carry an earlier time and be trusted wrongly. Folders stamped within this
// slack before saved_at are therefore re-read too; that costs a few status reads, never a miss.
constexpr platform::FileTime FOLDER_TIME_SLACK = MTIME_TOLERANCE_NS;

double wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

bool by_name(const IndexedFile& a, const IndexedFile& b) {
    return a.name < b.name;
}

// A 64-bit checksum that takes eight bytes a step: fast enough for tens of megabytes, and any
// changed, missing or extra byte changes it.
std::uint64_t checksum(std::string_view data) {
    constexpr std::uint64_t MULTIPLIER = 0x9E3779B97F4A7C15ull;
    std::uint64_t hash = 0x243F6A8885A308D3ull ^ data.size();
    std::size_t i = 0;
    for (; i + 8 <= data.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data.data() + i, 8);
        hash = (hash ^ word) * MULTIPLIER;
        hash ^= hash >> 31;
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, data.data() + i, data.size() - i);
    hash = (hash ^ tail ^ (static_cast<std::uint64_t>(data.size() - i) << 56)) * MULTIPLIER;
    hash ^= hash >> 29;
    hash *= MULTIPLIER;
    return hash ^ (hash >> 32);
}

class Writer {
public:
    explicit Writer(std::size_t capacity) { _data.reserve(capacity); }
    template <class T>
    void put(T value) {
        const char* bytes = reinterpret_cast<const char*>(&value);
        _data.append(bytes, sizeof(T));
    }
    void text(std::string_view value) {
        put(static_cast<std::uint32_t>(value.size()));
        _data.append(value.data(), value.size());
    }
    std::string& data() { return _data; }

private:
    std::string _data;
};

class Reader {
public:
    explicit Reader(std::string_view data) : _data(data) {}
    template <class T>
    bool get(T& value) {
        if (_data.size() - _pos < sizeof(T)) {
            return false;
        }
        std::memcpy(&value, _data.data() + _pos, sizeof(T));
        _pos += sizeof(T);
        return true;
    }
    bool text(std::string& value) {
        std::uint32_t size = 0;
        if (!get(size) || _data.size() - _pos < size) {
            return false;
        }
        value.assign(_data.data() + _pos, size);
        _pos += size;
        return true;
    }
    std::size_t remaining() const { return _data.size() - _pos; }

private:
    std::string_view _data;
    std::size_t _pos = 0;
};

// The files of one listing that belong in the index: regular files with a readable status,
// the cache file left out.
DestIndex::Folder files_of(const FolderListing& listing) {
    DestIndex::Folder files;
    files.reserve(listing.entries.size());
    for (const auto& entry : listing.entries) {
        if (entry.type == platform::EntryType::file && entry.has_status &&
            entry.name != CACHE_FILENAME) {
            files.push_back({entry.name, entry.mtime, entry.size});
        }
    }
    return files;
}

// Hands what a walk could not read to the index's caller, by path.
void report_unreadable(const IndexContext& context, const WalkFolder& folder,
                       const std::string& name, const std::error_code& error) {
    if (context.on_unreadable) {
        context.on_unreadable(name.empty() ? folder.path : platform::join_path(folder.path, name),
                              error);
    }
}

class IndexCounter {
public:
    explicit IndexCounter(const IndexContext& context) : _context(context) {}
    void add() {
        ++_count;
        if (_count % PROGRESS_EVERY == 0 && _context.on_indexed) {
            _context.on_indexed(_count);
        }
    }

private:
    const IndexContext& _context;
    std::int64_t _count = 0;
};

}  // namespace

const IndexedFile* DestIndex::find(const std::string& folder, std::string_view name) const {
    auto it = _folders.find(folder);
    if (it == _folders.end()) {
        return nullptr;
    }
    const Folder& files = it->second;
    auto pos = std::lower_bound(files.begin(), files.end(), name,
                                [](const IndexedFile& file, std::string_view key) {
                                    return std::string_view(file.name) < key;
                                });
    if (pos == files.end() || pos->name != name) {
        return nullptr;
    }
    return &*pos;
}

const IndexedFile* DestIndex::find(std::string_view path) const {
    return find(platform::parent_path(path), platform::file_name(path));
}

void DestIndex::set_folder(const std::string& folder, Folder files) {
    std::sort(files.begin(), files.end(), by_name);
    _folders.insert_or_assign(folder, std::move(files));
}

std::size_t DestIndex::file_count() const {
    std::size_t count = 0;
    for (const auto& [folder, files] : _folders) {
        count += files.size();
    }
    return count;
}

bool DestIndex::operator==(const DestIndex& other) const {
    if (_folders.size() != other._folders.size()) {
        return false;
    }
    for (const auto& [folder, files] : _folders) {
        auto it = other._folders.find(folder);
        if (it == other._folders.end() || it->second.size() != files.size()) {
            return false;
        }
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto& a = files[i];
            const auto& b = it->second[i];
            if (a.name != b.name || a.mtime != b.mtime || a.size != b.size) {
                return false;
            }
        }
    }
    return true;
}

std::string encode_dest_cache(const DestCache& cache) {
    std::size_t size = sizeof(CACHE_MAGIC) + 4 + 4 + cache.dest_dir.size() + 8 + 8 + 8;
    for (const auto& [folder, files] : cache.files.folders()) {
        size += 4 + folder.size() + 4;
        for (const auto& file : files) {
            size += 4 + file.name.size() + 8 + 8;
        }
    }
    Writer out(size);
    out.data().append(CACHE_MAGIC, sizeof(CACHE_MAGIC));
    out.put(static_cast<std::uint32_t>(cache.version));
    out.text(cache.dest_dir);
    out.put(cache.saved_at);
    out.put(static_cast<std::uint64_t>(cache.files.folder_count()));
    for (const auto& [folder, files] : cache.files.folders()) {
        out.text(folder);
        out.put(static_cast<std::uint32_t>(files.size()));
        for (const auto& file : files) {
            out.text(file.name);
            out.put(static_cast<std::int64_t>(file.mtime));
            out.put(static_cast<std::uint64_t>(file.size));
        }
    }
    out.put(checksum(out.data()));
    return std::move(out.data());
}

bool decode_dest_cache(std::string_view data, DestCache& out) {
    if (data.size() < sizeof(CACHE_MAGIC) + 8 ||
        std::memcmp(data.data(), CACHE_MAGIC, sizeof(CACHE_MAGIC)) != 0) {
        return false;
    }
    std::uint64_t stored = 0;
    std::memcpy(&stored, data.data() + data.size() - 8, 8);
    const std::string_view body = data.substr(0, data.size() - 8);
    if (checksum(body) != stored) {
        return false;
    }
    Reader in(body.substr(sizeof(CACHE_MAGIC)));
    std::uint32_t version = 0;
    std::uint64_t folder_count = 0;
    DestCache cache;
    if (!in.get(version) || !in.text(cache.dest_dir) || !in.get(cache.saved_at) ||
        !in.get(folder_count)) {
        return false;
    }
    cache.version = static_cast<int>(version);
    // Every folder takes at least eight bytes, so a count beyond that is damage, not a reason
    // to reserve gigabytes.
    if (folder_count > in.remaining() / 8) {
        return false;
    }
    auto& folders = cache.files.folders();
    folders.reserve(folder_count);
    for (std::uint64_t f = 0; f < folder_count; ++f) {
        std::string folder;
        std::uint32_t file_count = 0;
        if (!in.text(folder) || !in.get(file_count) || file_count > in.remaining() / 20) {
            return false;
        }
        DestIndex::Folder files(file_count);
        for (auto& file : files) {
            std::int64_t mtime = 0;
            if (!in.text(file.name) || !in.get(mtime) || !in.get(file.size)) {
                return false;
            }
            file.mtime = mtime;
        }
        if (!std::is_sorted(files.begin(), files.end(), by_name)) {
            std::sort(files.begin(), files.end(), by_name);
        }
        folders.insert_or_assign(std::move(folder), std::move(files));
    }
    if (in.remaining() != 0) {
        return false;
    }
    out = std::move(cache);
    return true;
}

std::string dest_cache_path(const std::string& dest) {
    return platform::join_path(dest, CACHE_FILENAME);
}

std::optional<DestCache> load_dest_cache(const std::string& dest) {
    std::string data;
    if (platform::read_file(dest_cache_path(dest), data)) {
        return std::nullopt;
    }
    DestCache cache;
    if (!decode_dest_cache(data, cache) || cache.version != CACHE_VERSION ||
        cache.dest_dir != dest) {
        return std::nullopt;
    }
    return cache;
}

void save_dest_cache(const DestCache& cache) {
    // The platform's atomic write goes through a temporary file of its own and one replacing
    // rename; a cache
    // that cannot be written only means a full walk next time.
    (void)platform::write_file_atomic(dest_cache_path(cache.dest_dir), encode_dest_cache(cache));
}

DestIndex full_index_dest(const std::string& dest, const IndexContext& context) {
    DestIndex index;
    IndexCounter counter(context);
    WalkOptions options;
    options.skip_data_folder = false;
    options.once_per_reparse_target = false;
    options.file_status = true;
    options.read_ahead_threads = context.read_ahead_threads;
    options.cancel = context.cancel;
    WalkHooks hooks;
    hooks.on_folder = [&](const WalkFolder& folder, const FolderListing& listing) {
        if (!listing.error) {
            DestIndex::Folder files = files_of(listing);
            if (!files.empty()) {
                index.set_folder(folder.path, std::move(files));
            }
        }
    };
    hooks.on_file = [&](const WalkFolder&, const platform::DirEntry& entry) {
        if (entry.has_status && entry.name != CACHE_FILENAME) {
            counter.add();
        }
    };
    hooks.on_error = [&](const WalkFolder& folder, const std::string& name,
                         const std::error_code& error) {
        report_unreadable(context, folder, name, error);
    };
    WalkFolder root;
    root.path = dest;
    walk_tree(root, options, hooks);
    return index;
}

DestIndex refresh_index_dest(const std::string& dest, DestIndex cached, double saved_at,
                             const IndexContext& context) {
    const auto threshold = static_cast<platform::FileTime>(saved_at * 1e9) - FOLDER_TIME_SLACK;
    DestIndex index = std::move(cached);
    IndexCounter counter(context);
    std::unordered_set<std::string> seen;

    WalkOptions options;
    options.skip_data_folder = false;
    options.once_per_reparse_target = false;
    options.read_ahead_threads = context.read_ahead_threads;
    options.cancel = context.cancel;
    WalkHooks hooks;
    hooks.make_request = [](const WalkFolder& folder) {
        ListingRequest request;
        request.path = folder.path;
        // Inside an unchanged folder the cached entries are trusted: no file status is read.
        request.options.file_status = folder.changed;
        request.folder_times = true;
        return request;
    };
    hooks.on_subfolder = [&](const WalkFolder&, const platform::DirEntry& entry,
                             WalkFolder& child) {
        child.changed = !entry.has_status || entry.mtime > threshold;
        return true;
    };
    hooks.on_folder = [&](const WalkFolder& folder, const FolderListing& listing) {
        seen.insert(folder.path);
        if (folder.changed && !listing.error) {
            DestIndex::Folder files = files_of(listing);
            if (files.empty()) {
                index.folders().erase(folder.path);
            } else {
                index.set_folder(folder.path, std::move(files));
            }
        }
    };
    hooks.on_file = [&](const WalkFolder&, const platform::DirEntry& entry) {
        if (entry.name != CACHE_FILENAME) {
            counter.add();
        }
    };
    // The folders below one that cannot be listed are not reached, but they are not gone: their
    // cached entries stay for the run that can read them again.
    std::vector<std::string> unlisted;
    hooks.on_error = [&](const WalkFolder& folder, const std::string& name,
                         const std::error_code& error) {
        if (name.empty()) {
            unlisted.push_back(folder.path);
        }
        report_unreadable(context, folder, name, error);
    };
    WalkFolder root;
    root.path = dest;
    platform::FileStatus status;
    root.changed = platform::file_status(dest, status, true) || status.mtime > threshold;
    if (!walk_tree(root, options, hooks)) {
        return index;  // cancelled: folders not reached keep their cached entries
    }
    auto below_unlisted = [&](const std::string& folder) {
        return std::any_of(unlisted.begin(), unlisted.end(), [&](const std::string& top) {
            return platform::relative_path(folder, top).has_value();
        });
    };
    auto& folders = index.folders();
    for (auto it = folders.begin(); it != folders.end();) {
        if (seen.count(it->first) == 0 && !below_unlisted(it->first)) {
            it = folders.erase(it);
        } else {
            ++it;
        }
    }
    return index;
}

DestIndex index_dest_fast(const std::string& dest, const IndexContext& context) {
    if (!platform::is_directory(dest)) {
        return {};
    }
    if (context.on_indexed) {
        context.on_indexed(1);
    }
    DestCache result;
    result.version = CACHE_VERSION;
    result.dest_dir = dest;
    result.saved_at = wall_clock_seconds();
    if (auto cached = load_dest_cache(dest)) {
        result.files =
            refresh_index_dest(dest, std::move(cached->files), cached->saved_at, context);
    } else {
        result.files = full_index_dest(dest, context);
    }
    if (context.save) {
        save_dest_cache(result);
    }
    return std::move(result.files);
}

}  // namespace trovalen
