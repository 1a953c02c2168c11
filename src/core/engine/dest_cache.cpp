#include "core/engine/dest_cache.h"

#include <cstring>

#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen {

namespace {

constexpr char CACHE_MAGIC[8] = {'T', 'R', 'V', 'L', 'I', 'D', 'X', '\x1a'};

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
}  // namespace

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

}  // namespace trovalen
