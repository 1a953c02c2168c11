#include "core/engine/dest_index.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <unordered_set>

#include "core/fs/engine_constants.h"
#include "core/fs/tree_walk.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen {

namespace {

constexpr char CACHE_MAGIC[8] = {'T', 'R', 'V', 'L', 'I', 'D', 'X', '\x1a'};
constexpr std::int64_t PROGRESS_EVERY = 500;

// File systems stamp folder times from a coarse clock (Linux: the timer tick; FAT: two-second
// steps). A folder changed once just before the walk read its time and again just after it was
// listed can keep the same time, and its second change would go unseen. Folders whose time is
// this close to the start of indexing, or later, are therefore stored as unknown and read again
// next time; that costs a few status reads, never a miss.
constexpr platform::FileTime RECENT_FOLDER_SLACK = MTIME_TOLERANCE_NS;

double wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The engine's own files in a destination are not part of its index.
bool indexed_name(std::string_view name) {
    return !is_engine_file_name(name);
}

bool by_name(const NamedFile& a, const NamedFile& b) {
    return a.name < b.name;
}

// A 64-bit checksum that takes eight bytes a step: fast enough for tens of megabytes, and any
// changed, missing or extra byte changes it. Fed in pieces of any size, it gives what it gives
// for the whole; total is the length of the whole.
class Checksum {
public:
    explicit Checksum(std::uint64_t total) : _hash(0x243F6A8885A308D3ull ^ total) {}
    void add(const char* data, std::size_t size) {
        if (_pending_size > 0) {
            const std::size_t take = std::min(size, 8 - _pending_size);
            std::memcpy(_pending + _pending_size, data, take);
            _pending_size += take;
            data += take;
            size -= take;
            if (_pending_size < 8) {
                return;
            }
            word(_pending);
            _pending_size = 0;
        }
        for (; size >= 8; data += 8, size -= 8) {
            word(data);
        }
        std::memcpy(_pending, data, size);
        _pending_size = size;
    }
    std::uint64_t finish() const {
        std::uint64_t tail = 0;
        std::memcpy(&tail, _pending, _pending_size);
        std::uint64_t hash =
            (_hash ^ tail ^ (static_cast<std::uint64_t>(_pending_size) << 56)) * MULTIPLIER;
        hash ^= hash >> 29;
        hash *= MULTIPLIER;
        return hash ^ (hash >> 32);
    }

private:
    static constexpr std::uint64_t MULTIPLIER = 0x9E3779B97F4A7C15ull;
    void word(const char* bytes) {
        std::uint64_t value;
        std::memcpy(&value, bytes, 8);
        _hash = (_hash ^ value) * MULTIPLIER;
        _hash ^= _hash >> 31;
    }
    std::uint64_t _hash;
    char _pending[8] = {};
    std::size_t _pending_size = 0;
};

// Writes a record piece by piece to a sink through a buffer of its own, checksumming as it
// goes; after the sink's first error it writes nothing more and keeps that error.
class Encoder {
public:
    Encoder(const platform::WriteSink& sink, std::uint64_t total) : _sink(sink), _sum(total) {
        _buffer.reserve(BUFFER_SIZE);
    }
    template <class T>
    void put(T value) {
        bytes(reinterpret_cast<const char*>(&value), sizeof(T));
    }
    void text(std::string_view value) {
        put(static_cast<std::uint32_t>(value.size()));
        bytes(value.data(), value.size());
    }
    void bytes(const char* data, std::size_t size) {
        _buffer.append(data, size);
        if (_buffer.size() >= BUFFER_SIZE) {
            _flush();
        }
    }
    // Everything so far, then the checksum over it.
    std::error_code finish() {
        _flush();
        const std::uint64_t sum = _sum.finish();
        _buffer.assign(reinterpret_cast<const char*>(&sum), sizeof(sum));
        _write();
        return _error;
    }

private:
    static constexpr std::size_t BUFFER_SIZE = 1 << 18;
    void _flush() {
        _sum.add(_buffer.data(), _buffer.size());
        _write();
    }
    void _write() {
        if (!_error && !_buffer.empty()) {
            _error = _sink(_buffer);
        }
        _buffer.clear();
    }

    const platform::WriteSink& _sink;
    Checksum _sum;
    std::string _buffer;
    std::error_code _error;
};

// The start of a record: magic, version and the record's whole length.
constexpr std::size_t HEAD_SIZE = sizeof(CACHE_MAGIC) + 4 + 8;

// Reads a record in pieces from fill(buffer, size) -> bytes read (0 at the end, negative on a
// failure), checksumming the body as it goes, so that neither a file nor a copy of it need be
// in memory whole.
class Reader {
public:
    using Fill = std::function<std::int64_t(char*, std::size_t)>;
    Reader(Fill fill, std::size_t buffer_size) : _fill(std::move(fill)), _buffer(buffer_size) {}

    // Reads and checks the head; the body's length follows from it.
    bool head(std::uint32_t& version, std::uint64_t& length) {
        char bytes[HEAD_SIZE];
        if (!raw(bytes, HEAD_SIZE) || std::memcmp(bytes, CACHE_MAGIC, sizeof(CACHE_MAGIC)) != 0) {
            return false;
        }
        std::memcpy(&version, bytes + sizeof(CACHE_MAGIC), 4);
        std::memcpy(&length, bytes + sizeof(CACHE_MAGIC) + 4, 8);
        if (length < HEAD_SIZE + 8) {
            return false;
        }
        _body_left = length - 8 - HEAD_SIZE;
        _sum.emplace(length - 8);
        _sum->add(bytes, HEAD_SIZE);
        _sum_left = _body_left;
        _summed = _pos;
        return true;
    }
    template <class T>
    bool get(T& value) {
        return body(reinterpret_cast<char*>(&value), sizeof(T));
    }
    bool text(std::string& value) {
        std::uint32_t size = 0;
        if (!get(size) || size > _body_left) {
            return false;
        }
        value.resize(size);
        return body(value.data(), size);
    }
    // Appends a text to out; its length in size.
    bool append_text(std::string& out, std::uint32_t& size) {
        if (!get(size) || size > _body_left) {
            return false;
        }
        const std::size_t at = out.size();
        out.resize(at + size);
        return body(out.data() + at, size);
    }
    std::uint64_t body_left() const { return _body_left; }
    // After the whole body: the stored checksum matches, and nothing follows it.
    bool finish() {
        if (_body_left != 0) {
            return false;
        }
        _sum_buffer();
        std::uint64_t stored = 0;
        char extra = 0;
        return raw(reinterpret_cast<char*>(&stored), 8) && stored == _sum->finish() &&
               !raw(&extra, 1);
    }

private:
    // Fields come mostly from within the buffer: copied out at once, and checksummed a whole
    // buffer at a time, which makes a million-file record quick to read.
    bool body(char* out, std::size_t size) {
        if (size > _body_left) {
            return false;
        }
        if (_end - _pos >= size) {
            std::memcpy(out, _buffer.data() + _pos, size);
            _pos += size;
        } else if (!raw(out, size)) {
            return false;
        }
        _body_left -= size;
        return true;
    }
    // Adds the body bytes of the buffer not yet checksummed, never more than the body holds.
    void _sum_buffer() {
        if (_sum) {
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(_end - _summed, _sum_left));
            _sum->add(_buffer.data() + _summed, take);
            _sum_left -= take;
        }
        _summed = _end;
    }
    bool raw(char* out, std::size_t size) {
        while (size > 0) {
            if (_pos == _end) {
                _sum_buffer();
                const std::int64_t got = _fill(_buffer.data(), _buffer.size());
                if (got <= 0) {
                    return false;
                }
                _pos = 0;
                _summed = 0;
                _end = static_cast<std::size_t>(got);
            }
            const std::size_t take = std::min(size, _end - _pos);
            std::memcpy(out, _buffer.data() + _pos, take);
            _pos += take;
            out += take;
            size -= take;
        }
        return true;
    }

    Fill _fill;
    std::vector<char> _buffer;
    std::size_t _pos = 0;
    std::size_t _end = 0;
    std::uint64_t _body_left = 0;
    std::optional<Checksum> _sum;
    std::uint64_t _sum_left = 0;  // body bytes not yet checksummed
    std::size_t _summed = 0;      // where the buffer's bytes not yet checksummed begin
};

// Decodes one record. The whole body is read and checked before out is touched.
bool decode(Reader& in, std::uint64_t available, DestCache& out) {
    std::uint32_t version = 0;
    std::uint64_t length = 0;
    // The record's own length comes first, so that bytes added after it are damage even where
    // they would happen to leave a valid checksum at the end.
    if (!in.head(version, length) || length != available) {
        return false;
    }
    std::uint64_t folder_count = 0;
    DestCache cache;
    if (!in.text(cache.dest_dir) || !in.get(cache.saved_at) || !in.get(folder_count)) {
        return false;
    }
    cache.version = static_cast<int>(version);
    // Every folder takes at least sixteen bytes and every file twenty, so larger counts are
    // damage, not a reason to reserve gigabytes.
    if (folder_count > in.body_left() / 16) {
        return false;
    }
    auto& folders = cache.files.folders();
    folders.reserve(folder_count);
    for (std::uint64_t f = 0; f < folder_count; ++f) {
        std::string path;
        std::int64_t folder_time = 0;
        std::uint32_t file_count = 0;
        if (!in.text(path) || !in.get(folder_time) || !in.get(file_count) ||
            file_count > in.body_left() / 20) {
            return false;
        }
        DestIndex::FolderEntry folder;
        folder.mtime = folder_time;
        folder.files.resize(file_count);
        bool sorted = true;
        for (std::uint32_t i = 0; i < file_count; ++i) {
            IndexedFile& file = folder.files[i];
            std::uint32_t size = 0;
            std::int64_t mtime = 0;
            if (!in.append_text(folder.names, size) || !in.get(mtime) || !in.get(file.size)) {
                return false;
            }
            file.mtime = mtime;
            file.name_end = static_cast<std::uint32_t>(folder.names.size());
            if (i > 0 && !(folder.name(i - 1) < folder.name(i))) {
                sorted = false;
            }
        }
        if (!sorted) {
            folder.sort();
        }
        // The names grew by doubling; a million files' worth of slack is megabytes.
        folder.names.shrink_to_fit();
        folders.insert_or_assign(std::move(path), std::move(folder));
    }
    if (!in.finish()) {
        return false;
    }
    out = std::move(cache);
    return true;
}

// The files of one listing of folder that belong in the index: regular files with a readable
// status, the cache file left out, and symbolic links, read without following them (their
// size marked with LINK_SIZE_BIT), which backups copy as links.
DestIndex::Folder files_of(const std::string& folder, const FolderListing& listing) {
    DestIndex::Folder files;
    files.reserve(listing.entries.size());
    for (const auto& entry : listing.entries) {
        if (entry.type == platform::EntryType::file && entry.has_status &&
            indexed_name(entry.name)) {
            files.push_back({entry.name, entry.mtime, entry.size});
        } else if (entry.type == platform::EntryType::symlink && indexed_name(entry.name)) {
            platform::FileStatus status;
            if (!platform::file_status(platform::join_path(folder, entry.name), status, false) &&
                status.type == platform::EntryType::symlink) {
                files.push_back({entry.name, status.mtime, status.size | LINK_SIZE_BIT});
            }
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
    files.push_back({file_mtime, size, static_cast<std::uint32_t>(names.size())});
}

void DestIndex::FolderEntry::sort() {
    Folder named;
    named.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        named.push_back({std::string(name(i)), files[i].mtime, files[i].size});
    }
    std::sort(named.begin(), named.end(), by_name);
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
    std::sort(files.begin(), files.end(), by_name);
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

namespace {

std::error_code write_record(int version, const std::string& dest_dir, double saved_at,
                             const DestIndex& files, const platform::WriteSink& sink) {
    // The record's length leads it, so it is counted first.
    std::uint64_t size = sizeof(CACHE_MAGIC) + 4 + 8 + 4 + dest_dir.size() + 8 + 8 + 8;
    for (const auto& [path, folder] : files.folders()) {
        size += 4 + path.size() + 8 + 4 + folder.names.size() + folder.files.size() * (4 + 8 + 8);
    }
    Encoder out(sink, size - 8);
    out.bytes(CACHE_MAGIC, sizeof(CACHE_MAGIC));
    out.put(static_cast<std::uint32_t>(version));
    out.put(size);
    out.text(dest_dir);
    out.put(saved_at);
    out.put(static_cast<std::uint64_t>(files.folder_count()));
    for (const auto& [path, folder] : files.folders()) {
        out.text(path);
        out.put(static_cast<std::int64_t>(folder.mtime));
        out.put(static_cast<std::uint32_t>(folder.files.size()));
        for (std::size_t i = 0; i < folder.files.size(); ++i) {
            out.text(folder.name(i));
            out.put(static_cast<std::int64_t>(folder.files[i].mtime));
            out.put(static_cast<std::uint64_t>(folder.files[i].size));
        }
    }
    return out.finish();
}

}  // namespace

std::string encode_dest_cache(const DestCache& cache) {
    std::string data;
    (void)write_record(cache.version, cache.dest_dir, cache.saved_at, cache.files,
                       [&](std::string_view piece) {
                           data.append(piece);
                           return std::error_code();
                       });
    return data;
}

std::error_code write_dest_cache(const std::string& dest_dir, double saved_at,
                                 const DestIndex& files, const platform::WriteSink& sink) {
    return write_record(CACHE_VERSION, dest_dir, saved_at, files, sink);
}

bool decode_dest_cache(std::string_view data, DestCache& out) {
    std::size_t pos = 0;
    Reader in(
        [&](char* buffer, std::size_t size) {
            const std::size_t take = std::min(size, data.size() - pos);
            std::memcpy(buffer, data.data() + pos, take);
            pos += take;
            return static_cast<std::int64_t>(take);
        },
        1 << 16);
    return decode(in, data.size(), out);
}

bool read_dest_cache(const std::string& path, DestCache& out) {
    // Someone may have put anything at the cache's name: a FIFO must not block the run, and a
    // link to a device must not be read until memory runs out.
    platform::FileReader file;
    if (file.open(path, false) || file.size() > CACHE_MAX_BYTES) {
        return false;
    }
    Reader in(
        [&](char* buffer, std::size_t size) -> std::int64_t {
            std::size_t got = 0;
            if (file.read(buffer, size, got)) {
                return -1;
            }
            return static_cast<std::int64_t>(got);
        },
        1 << 20);
    return decode(in, file.size(), out);
}

std::string dest_cache_path(const std::string& dest) {
    return platform::join_path(dest, CACHE_FILENAME);
}

std::optional<DestCache> load_dest_cache(const std::string& dest) {
    DestCache cache;
    if (!read_dest_cache(dest_cache_path(dest), cache) || cache.version != CACHE_VERSION ||
        cache.dest_dir != dest) {
        return std::nullopt;
    }
    return cache;
}

void save_dest_cache(const std::string& dest_dir, double saved_at, const DestIndex& files) {
    // A cache that cannot be written only means a full walk next time. It is written as it is
    // encoded, never whole in memory.
    const std::string path = dest_cache_path(dest_dir);
    // Hidden on Windows: the program's own file in the user's backup folder.
    if (platform::write_file_atomic_streamed(
            path,
            [&](const platform::WriteSink& sink) {
                return write_dest_cache(dest_dir, saved_at, files, sink);
            },
            true)) {
        return;
    }
    // The rename has just changed the destination folder's time. The cache file carries that
    // new time as its own, so that the next refresh can tell this write from any other change
    // there. When either step fails the times differ, and the folder is only read again.
    platform::FileStatus root;
    if (!platform::file_status(dest_dir, root, true)) {
        (void)platform::set_file_time(path, root.mtime);
    }
}

namespace {

// A folder time too close to the start of indexing (or after it) to tell a later change by.
platform::FileTime trusted_time(const platform::DirEntry& entry, platform::FileTime recent) {
    return entry.has_status && entry.mtime < recent ? entry.mtime : UNKNOWN_FOLDER_TIME;
}

platform::FileTime recent_from(double started_at) {
    return static_cast<platform::FileTime>(started_at * 1e9) - RECENT_FOLDER_SLACK;
}

// Times of the subfolders met in their parents' listings, until the walk lists them.
class PendingTimes {
public:
    void put(const std::string& path, platform::FileTime mtime) { _times[path] = mtime; }
    platform::FileTime take(const std::string& path) {
        auto it = _times.find(path);
        if (it == _times.end()) {
            return UNKNOWN_FOLDER_TIME;
        }
        const platform::FileTime mtime = it->second;
        _times.erase(it);
        return mtime;
    }

private:
    std::unordered_map<std::string, platform::FileTime> _times;
};

// Hands each listed folder to on_folder_final once the walk has gone through it. The walk
// reports a folder's unreadable entries after on_folder, so a folder is final when the next
// one begins, or when the walk ends.
class FinalFolders {
public:
    FinalFolders(const IndexContext& context, const DestIndex& index)
        : _context(context), _index(index) {}

    // At each on_folder: the folder before is final; this one will be unless it failed.
    void next(const WalkFolder& folder, const FolderListing& listing) {
        hand_over();
        if (_context.on_folder_final && !listing.error) {
            _last = folder.path;
            _waiting = true;
        }
    }
    // After the walk; a cancelled walk may have stopped inside the last folder.
    void finish(bool finished) {
        if (finished) {
            hand_over();
        }
    }

private:
    void hand_over() {
        if (!_waiting) {
            return;
        }
        _waiting = false;
        auto it = _index.folders().find(_last);
        if (it != _index.folders().end()) {
            _context.on_folder_final(it->first, it->second);
        }
    }

    const IndexContext& _context;
    const DestIndex& _index;
    std::string _last;
    bool _waiting = false;
};

// A leftover of a killed run met in a listing the walk made anyway: removing it there costs no
// listing of its own.
// Only one that nothing has changed since this indexing began is removed: a run of another set
// whose destination lies inside this one may be writing its own at this moment.
void sweep_leftover(const IndexContext& context, double started_at, const WalkFolder& folder,
                    const platform::DirEntry& entry) {
    if (!context.remove_leftovers || !is_engine_leftover(entry.name)) {
        return;
    }
    const std::string path = platform::join_path(folder.path, entry.name);
    platform::FileStatus status;
    if (!platform::file_status(path, status, false) && status.type == platform::EntryType::file &&
        status.change_time < static_cast<platform::FileTime>(started_at * 1e9)) {
        platform::remove_quietly(path);
    }
}

// Whether a folder holds exactly these files (sorted by name).
bool same_files(const DestIndex::FolderEntry& folder, const DestIndex::Folder& files) {
    if (folder.files.size() != files.size()) {
        return false;
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (folder.name(i) != files[i].name || folder.files[i].mtime != files[i].mtime ||
            folder.files[i].size != files[i].size) {
            return false;
        }
    }
    return true;
}

// Whether the regular files of a listing are exactly the folder's.
bool same_names(const FolderListing& listing, const DestIndex::FolderEntry& folder) {
    std::size_t count = 0;
    for (const auto& entry : listing.entries) {
        if ((entry.type != platform::EntryType::file || !indexed_name(entry.name)) &&
            entry.type != platform::EntryType::symlink) {
            continue;
        }
        ++count;
        if (folder.find(entry.name) == nullptr) {
            return false;
        }
    }
    return count == folder.files.size();
}

// The walks below build the index in place, in storage of the caller's, so that the folders
// handed over stay where they are whatever becomes of the walk.

void full_index_into(const std::string& dest, const IndexContext& context, double started_at,
                     DestIndex& index) {
    const platform::FileTime recent = recent_from(started_at);
    index.clear();
    IndexCounter counter(context);
    PendingTimes times;
    WalkOptions options;
    options.skip_data_folder = false;
    options.once_per_reparse_target = false;
    options.file_status = true;
    options.folder_times = true;
    options.read_ahead_threads = context.read_ahead_threads;
    options.cancel = context.cancel;
    WalkHooks hooks;
    hooks.on_subfolder = [&](const WalkFolder&, const platform::DirEntry& entry,
                             WalkFolder& child) {
        times.put(child.path, trusted_time(entry, recent));
        return true;
    };
    FinalFolders final_folders(context, index);
    hooks.on_folder = [&](const WalkFolder& folder, const FolderListing& listing) {
        final_folders.next(folder, listing);
        const platform::FileTime mtime = times.take(folder.path);
        if (!listing.error) {
            index.set_folder(folder.path, files_of(folder.path, listing), mtime);
        }
    };
    hooks.on_file = [&](const WalkFolder& folder, const platform::DirEntry& entry) {
        if (entry.has_status && indexed_name(entry.name)) {
            counter.add();
        }
        sweep_leftover(context, started_at, folder, entry);
    };
    hooks.on_error = [&](const WalkFolder& folder, const std::string& name,
                         const std::error_code& error) {
        report_unreadable(context, folder, name, error);
    };
    WalkFolder root;
    root.path = dest;
    final_folders.finish(walk_tree(root, options, hooks));
}

// index: the cached index on entry.
void refresh_into(const std::string& dest, DestIndex& index, bool root_unchanged,
                  const IndexContext& context, double started_at, bool* modified) {
    const platform::FileTime recent = recent_from(started_at);
    // The destination folder's own time moves with every run (its run lock comes and goes):
    // a cache rewritten only for that would be rewritten, and flushed, on every unchanged run.
    // Its files are listed and compared instead, which for one folder costs less.
    bool changed_any = false;
    IndexCounter counter(context);
    PendingTimes times;
    std::unordered_set<std::string> seen;

    WalkOptions options;
    options.skip_data_folder = false;
    options.once_per_reparse_target = false;
    options.read_ahead_threads = context.read_ahead_threads;
    options.cancel = context.cancel;
    // The cached subfolders of each cached folder. A folder whose time has not moved holds the
    // same names as when it was cached, its subfolders among them: it need not be listed, only
    // its subfolders' times read, so an unchanged destination costs one status read per folder.
    std::unordered_map<std::string, std::vector<std::string>> subfolders;
    for (const auto& [path, entry] : index.folders()) {
        if (path != dest) {
            subfolders[platform::parent_path(path)].push_back(platform::file_name(path));
        }
    }
    WalkHooks hooks;
    hooks.make_request = [&](const WalkFolder& folder) {
        ListingRequest request;
        request.path = folder.path;
        // Inside an unchanged folder the cached entries are trusted: no file status is read.
        request.options.file_status = folder.changed;
        request.folder_times = true;
        // The destination folder itself is always listed: a FAT root keeps no time.
        if (!folder.changed && folder.path != dest) {
            auto it = subfolders.find(folder.path);
            std::vector<std::string> names =
                it == subfolders.end() ? std::vector<std::string>() : it->second;
            request.known = [path = folder.path, names = std::move(names)](FolderListing& out) {
                out.entries.reserve(names.size());
                for (const std::string& name : names) {
                    platform::FileStatus status;
                    const std::error_code error =
                        platform::file_status(platform::join_path(path, name), status, false);
                    if (error == std::errc::no_such_file_or_directory) {
                        continue;  // gone; the index drops it as unseen
                    }
                    platform::DirEntry entry;
                    entry.name = name;
                    entry.type = error ? platform::EntryType::folder : status.type;
                    // Unreadable: counted as changed, so it is listed, which tells why.
                    entry.has_status = !error;
                    entry.mtime = status.mtime;
                    if (entry.type == platform::EntryType::folder) {
                        out.entries.push_back(std::move(entry));
                    }
                }
            };
        }
        return request;
    };
    hooks.on_subfolder = [&](const WalkFolder&, const platform::DirEntry& entry,
                             WalkFolder& child) {
        // Any other time than the stored one, later or earlier, means the folder has changed:
        // clocks differ between machines, and copies that keep times set folders back.
        const DestIndex::FolderEntry* stored = index.folder(child.path);
        child.changed = !entry.has_status || stored == nullptr ||
                        stored->mtime == UNKNOWN_FOLDER_TIME || stored->mtime != entry.mtime;
        times.put(child.path, trusted_time(entry, recent));
        return true;
    };
    FinalFolders final_folders(context, index);
    hooks.on_folder = [&](const WalkFolder& folder, const FolderListing& listing) {
        final_folders.next(folder, listing);
        seen.insert(folder.path);
        const platform::FileTime mtime = times.take(folder.path);
        if (listing.error) {
            return;  // its cached entries stay
        }
        if (folder.changed) {
            DestIndex::Folder files = files_of(folder.path, listing);
            std::sort(files.begin(), files.end(), by_name);
            const DestIndex::FolderEntry* old = index.folder(folder.path);
            if (old == nullptr || (folder.path != dest && old->mtime != mtime) ||
                !same_files(*old, files)) {
                changed_any = true;
                index.set_folder(folder.path, std::move(files), mtime);
            }
            return;
        }
        auto& entry = index.folders()[folder.path];
        if (folder.path != dest) {
            changed_any = changed_any || entry.mtime != mtime;
            entry.mtime = mtime;
            // Its files were not listed: they count as they are cached.
            for (std::size_t i = 0; i < entry.files.size(); ++i) {
                if ((entry.files[i].size & LINK_SIZE_BIT) == 0) {
                    counter.add();
                }
            }
            return;
        }
        // The destination folder's time tells nothing when its file system keeps none (a FAT
        // volume's root); files made or removed there show in the names all the same.
        if (!same_names(listing, entry)) {
            ListingRequest request;
            request.path = dest;
            request.options.file_status = true;
            const FolderListing fresh = read_listing(request);
            if (!fresh.error) {
                changed_any = true;
                index.set_folder(dest, files_of(dest, fresh), entry.mtime);
            }
        }
    };
    hooks.on_file = [&](const WalkFolder& folder, const platform::DirEntry& entry) {
        if (indexed_name(entry.name)) {
            counter.add();
        }
        sweep_leftover(context, started_at, folder, entry);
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
    root.changed = !root_unchanged || index.folder(dest) == nullptr;
    const bool finished = walk_tree(root, options, hooks);
    final_folders.finish(finished);
    if (finished) {
        auto below_unlisted = [&](const std::string& folder) {
            return std::any_of(unlisted.begin(), unlisted.end(), [&](const std::string& top) {
                return platform::relative_path(folder, top).has_value();
            });
        };
        auto& folders = index.folders();
        for (auto it = folders.begin(); it != folders.end();) {
            if (seen.count(it->first) == 0 && !below_unlisted(it->first)) {
                it = folders.erase(it);
                changed_any = true;
            } else {
                ++it;
            }
        }
    }
    // When cancelled, the folders not reached keep their cached entries.
    if (modified != nullptr) {
        *modified = changed_any;
    }
}

}  // namespace

std::int64_t regular_file_count(const DestIndex& index) {
    std::int64_t count = 0;
    for (const auto& [path, folder] : index.folders()) {
        for (const IndexedFile& file : folder.files) {
            count += (file.size & LINK_SIZE_BIT) == 0 ? 1 : 0;
        }
    }
    return count;
}

DestIndex full_index_dest(const std::string& dest, const IndexContext& context, double started_at) {
    DestIndex index;
    full_index_into(dest, context, started_at, index);
    return index;
}

DestIndex refresh_index_dest(const std::string& dest, DestIndex cached, bool root_unchanged,
                             const IndexContext& context, double started_at, bool* modified) {
    refresh_into(dest, cached, root_unchanged, context, started_at, modified);
    return cached;
}

DestIndex index_dest_fast(const std::string& dest, const IndexContext& context) {
    DestIndex index;
    index_dest_fast(dest, context, index);
    return index;
}

namespace {

bool holds_only_run_lock(const std::string& folder) {
    std::vector<platform::DirEntry> entries;
    return !platform::list_directory(folder, entries) &&
           std::all_of(entries.begin(), entries.end(), [](const platform::DirEntry& entry) {
               return entry.name == RUN_LOCK_FILENAME;
           });
}

}  // namespace

void index_dest_fast(const std::string& dest, const IndexContext& context, DestIndex& index) {
    index.clear();
    platform::FileStatus root;
    if (platform::file_status(dest, root, true) || root.type != platform::EntryType::folder) {
        return;
    }
    if (context.on_indexed) {
        context.on_indexed(1);
    }
    const double saved_at = context.clock ? context.clock() : wall_clock_seconds();
    bool modified = true;
    bool had_cache = false;
    if (auto cached = load_dest_cache(dest)) {
        had_cache = true;
        index = std::move(cached->files);
        cached.reset();
        if (context.on_total) {
            context.on_total(regular_file_count(index));
        }
        // The cache file took the destination folder's time when it was written: the same
        // time now means nothing else has changed there since.
        platform::FileStatus file;
        const bool root_unchanged = !platform::file_status(dest_cache_path(dest), file, false) &&
                                    file.type == platform::EntryType::file &&
                                    file.mtime == root.mtime;
        refresh_into(dest, index, root_unchanged, context, saved_at, &modified);
    } else {
        full_index_into(dest, context, saved_at, index);
    }
    // An unchanged index is not written again: the cache on disk says the same, and its
    // time still matches the destination folder's. A destination with nothing in it yet (one
    // the run has just made to lock it) needs no cache: listing it costs nothing.
    if (context.save && modified &&
        (had_cache || index.file_count() > 0 || !holds_only_run_lock(dest))) {
        save_dest_cache(dest, saved_at, index);
    }
}

}  // namespace trovalen
