#include "core/fs/content_hash.h"

// The whole of xxHash is compiled into this one file, on every system: Windows has no
// libxxhash to link, and one inlined copy keeps both builds alike.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "core/common/hex.h"
#include "platform/files.h"

namespace trovalen {

namespace {

ContentHash from_xxh(const XXH128_hash_t& value) {
    return ContentHash{value.high64, value.low64};
}

}  // namespace

std::string to_hex(const ContentHash& hash) {
    return hex_digits(hash.high) + hex_digits(hash.low);
}

ContentHash hash_bytes(const void* data, std::size_t size) {
    return from_xxh(XXH3_128bits(data, size));
}

std::error_code hash_file(const std::string& path, ContentHash& out, std::vector<char>& buffer,
                          const std::atomic<bool>* cancel, std::atomic<std::int64_t>* bytes) {
    platform::FileReader reader;
    if (std::error_code error = reader.open(path, false)) {
        return error;
    }
    if (buffer.size() < HASH_CHUNK) {
        buffer.resize(HASH_CHUNK);
    }
    XXH3_state_t state;
    XXH3_128bits_reset(&state);
    std::uint64_t total = 0;
    for (;;) {
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
            return std::make_error_code(std::errc::operation_canceled);
        }
        std::size_t got = 0;
        if (std::error_code error = reader.read(buffer.data(), buffer.size(), got)) {
            return error;
        }
        if (got == 0) {
            break;
        }
        XXH3_128bits_update(&state, buffer.data(), got);
        if (bytes != nullptr) {
            bytes->fetch_add(static_cast<std::int64_t>(got), std::memory_order_relaxed);
        }
        // A read that gave less than was asked for and reached the size the file had when it
        // was opened is at the end: a small file takes one call, not two. (Short of that size,
        // a short read is only a file system's way and reading goes on.)
        total += got;
        if (got < buffer.size() && total >= reader.size()) {
            break;
        }
    }
    out = from_xxh(XXH3_128bits_digest(&state));
    return {};
}

}  // namespace trovalen
