// The destination index's cache file inside each destination of an incremental run: one binary
// record, checksummed, written and read piece by piece.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/engine/dest_index.h"
#include "core/fs/engine_constants.h"
#include "platform/files.h"

namespace trovalen {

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

}  // namespace trovalen
