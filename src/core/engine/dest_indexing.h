// The destination index of an incremental run: time and size of every regular file under the
// destination, kept between runs in a cache file inside the destination so that a repeat run
// re-reads only the folders whose modification time is not the one it had when the cache was
// saved (later or earlier: clocks differ, and copies with kept times set folders back).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>

#include "core/engine/dest_index.h"

namespace trovalen {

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

// The index of dest through its cache; an empty index when dest is not an existing folder.
// The cache is written after a full walk and whenever the refresh changed the index.
DestIndex index_dest_fast(const std::string& dest, const IndexContext& context);
// The same, built in index itself (emptied first): the folders handed to on_folder_final stay
// where they are even when indexing ends in an exception.
void index_dest_fast(const std::string& dest, const IndexContext& context, DestIndex& index);

}  // namespace trovalen
