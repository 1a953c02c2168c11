// The content hash that a verify compares a file and its copy by: XXH3 with 128 bits, fast
// enough that reading the disk, not hashing, sets the pace, and wide enough that two different
// contents never meet by chance.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace trovalen {

struct ContentHash {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    bool operator==(const ContentHash&) const = default;
};

// 32 lower-case hex digits, high half first: the form xxhsum -H2 prints.
std::string to_hex(const ContentHash& hash);

// The hash of a block held in memory.
ContentHash hash_bytes(const void* data, std::size_t size);

// Read size of a hashed file: large enough that a big file goes at the disk's pace, small
// enough that the threads of a verify together hold a few MiB whatever the files' sizes.
inline constexpr std::size_t HASH_CHUNK = 1u << 20;

// Hashes the regular file at path piece by piece through buffer (grown to HASH_CHUNK once and
// reused from file to file), never whole in memory, without following a last symbolic link.
// bytes (when given) grows by each piece read. A set cancel flag stops it between pieces with
// std::errc::operation_canceled.
std::error_code hash_file(const std::string& path, ContentHash& out, std::vector<char>& buffer,
                          const std::atomic<bool>* cancel = nullptr,
                          std::atomic<std::int64_t>* bytes = nullptr);

}  // namespace trovalen
