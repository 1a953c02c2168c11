// Depth-first folder walks with the engine's rules, shared by the one-way scan, the counting
// threads and the destination index (and usable by the two-way sync).
//
// A walk lists one folder at a time through the platform layer and takes the most recently
// pushed folder next. Listings can be read ahead on a few threads, but everything the walk hands
// to its caller arrives on the walking thread and in walk order, so results never depend on how
// many threads read ahead.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files.h"

namespace trovalen {

// One folder's listing as a walk uses it.
struct FolderListing {
    std::error_code error;
    std::vector<platform::DirEntry> entries;
};

struct ListingRequest {
    std::string path;
    platform::ListOptions options;
    // Also read the modification time of every subfolder (the listing gives it on Windows;
    // elsewhere it is one status read per subfolder, never per file).
    bool folder_times = false;
};

// Lists one folder by a request, on the calling thread.
FolderListing read_listing(const ListingRequest& request);

// Reads folder listings ahead of a walk on a fixed number of threads. A listing that nobody
// has started yet when the walk wants it is read by the walk itself, so the walk never waits
// behind a queue.
class ListingPool {
public:
    class Slot;
    using Ticket = std::shared_ptr<Slot>;

    ListingPool(int threads, const std::atomic<bool>* cancel);
    ~ListingPool();
    ListingPool(const ListingPool&) = delete;
    ListingPool& operator=(const ListingPool&) = delete;

    Ticket request(ListingRequest request);
    FolderListing take(const Ticket& ticket);

private:
    void _work();

    const std::atomic<bool>* _cancel;
    std::mutex _lock;
    std::condition_variable _wake;
    std::deque<Ticket> _queue;
    bool _stop = false;
    std::vector<std::thread> _threads;
};

// A folder the walk enters: its path and the path it maps to (the destination folder of a
// source walk; empty when the walk maps nothing).
struct WalkFolder {
    std::string path;
    std::string mapped;
    bool changed = false;  // free for the caller's use (the index refresh marks changed folders)
};

struct WalkOptions {
    // Case-folded folder paths that are never entered (the destination, for source walks).
    std::vector<std::string> skip;
    // Leave out the data folder (app_data_dir()).
    bool skip_data_folder = true;
    // Enter several reparse-point folders with one target only once.
    bool once_per_reparse_target = true;
    // Map every subfolder onto mapped + its name.
    bool map_folders = false;
    // Read size and modification time of each regular file in the listing.
    bool file_status = false;
    bool folder_times = false;
    // Threads reading listings ahead of the walk; 0 or 1 reads them on the walking thread.
    int read_ahead_threads = 0;
    const std::atomic<bool>* cancel = nullptr;
};

struct WalkHooks {
    // After a folder has been listed (also when the listing failed: then entries are empty).
    std::function<void(const WalkFolder&, const FolderListing&)> on_folder;
    // Each regular file of a listed folder, in listing order.
    std::function<void(const WalkFolder&, const platform::DirEntry&)> on_file;
    // A subfolder the rules allow; may set child.changed, or return false to leave it out.
    std::function<bool(const WalkFolder& parent, const platform::DirEntry&, WalkFolder& child)>
        on_subfolder;
    // Listing options per folder (default: the walk's own file_status / folder_times).
    std::function<ListingRequest(const WalkFolder&)> make_request;
};

// Walks root by the rules: folders (not links) are entered unless skipped, regular files (not
// links) go to on_file, everything else is ignored; a folder that cannot be listed is left out
// silently. Stops between entries when the cancel flag is set. Returns false when cancelled.
bool walk_tree(const WalkFolder& root, const WalkOptions& options, const WalkHooks& hooks);

// Counts the regular files under root by the walk rules (1 for a file, 0 when missing), calling
// on_count with the running total each time it reaches a multiple of every (after adding base).
std::int64_t count_tree(const std::string& root, const WalkOptions& options, std::int64_t base,
                        std::int64_t every, const std::function<void(std::int64_t)>& on_count);

}  // namespace trovalen
