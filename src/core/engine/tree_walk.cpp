/*
 * Walks folder trees from an explicit stack, optionally with threads that list folders before the
 * walk reaches them. walk_tree pops a folder, gets its listing from the pool or reads it itself,
 * calls the hooks, pushes the allowed subfolders and then requests listings for the folders near
 * the top of the stack. The pool and the walk share one slot per request, and whichever marks it
 * started first does the reading. Hooks run only on the walking thread. count_tree is a walk whose
 * only hook counts files.
 */
#include "core/engine/tree_walk.h"

#include <algorithm>

#include "core/engine/data_folder.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen {

namespace {

// How many folders may be read ahead of the walk at once. Enough to keep the reading threads
// busy on a slow disk, small enough that the listings waiting in memory stay few.
constexpr std::size_t READ_AHEAD = 64;

// A null flag means the walk cannot be cancelled. Relaxed order is enough because the flag
// publishes no other data.
bool is_cancelled(const std::atomic<bool>* cancel) {
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

}  // namespace

FolderListing read_listing(const ListingRequest& request) {
    FolderListing listing;
    listing.error = platform::list_directory(request.path, listing.entries, request.options);
    // Partial entries are dropped, so a failed folder adds no files or subfolders to the walk.
    if (listing.error) {
        listing.entries.clear();
        return listing;
    }
    if (request.folder_times) {
        for (auto& entry : listing.entries) {
            if (entry.type != platform::EntryType::folder || entry.has_status) {
                continue;
            }
            platform::FileStatus status;
            // No error means the status was read. On failure has_status stays false, which tells
            // the caller that mtime is not filled in.
            if (!platform::file_status(platform::join_path(request.path, entry.name), status,
                                       false)) {
                entry.has_status = true;
                entry.mtime = status.mtime;
            }
        }
    }
    return listing;
}

// One request, shared by the queue and the walk through the ticket. lock guards started, done and
// result; request does not change after construction, so it is read without the lock.
class ListingPool::Slot {
public:
    explicit Slot(ListingRequest request_) : request(std::move(request_)) {}

    ListingRequest request;
    std::mutex lock;
    std::condition_variable finished;
    // Set once, under lock, by whichever thread will read the listing; this keeps a folder from
    // being read twice.
    bool started = false;
    bool done = false;
    FolderListing result;
};

ListingPool::ListingPool(int threads, const std::atomic<bool>* cancel) : _cancel(cancel) {
    for (int i = 0; i < threads; ++i) {
        _threads.emplace_back([this] { _work(); });
    }
}

// _stop is set under the lock so that a worker about to sleep cannot miss the wake-up. Queued
// tickets are dropped unread, but a listing in progress is finished before join returns.
ListingPool::~ListingPool() {
    {
        std::lock_guard guard(_lock);
        _stop = true;
    }
    _wake.notify_all();
    for (auto& thread : _threads) {
        thread.join();
    }
}

ListingPool::Ticket ListingPool::request(ListingRequest request) {
    auto ticket = std::make_shared<Slot>(std::move(request));
    {
        std::lock_guard guard(_lock);
        _queue.push_back(ticket);
    }
    _wake.notify_one();
    return ticket;
}

// Call it once per ticket, since the result is moved out.
FolderListing ListingPool::take(const Ticket& ticket) {
    std::unique_lock guard(ticket->lock);
    if (!ticket->started) {
        // Nobody has begun it: reading it here is quicker than waiting for a free thread.
        ticket->started = true;
        // Unlocked before the slow read, so a worker that pops this ticket meanwhile sees started
        // and moves on without blocking.
        guard.unlock();
        return read_listing(ticket->request);
    }
    ticket->finished.wait(guard, [&] { return ticket->done; });
    return std::move(ticket->result);
}

void ListingPool::_work() {
    for (;;) {
        Ticket ticket;
        {
            std::unique_lock guard(_lock);
            _wake.wait(guard, [&] { return _stop || !_queue.empty(); });
            // Tested before the queue is touched, so stopping does not wait for the remaining
            // requests.
            if (_stop) {
                return;
            }
            ticket = std::move(_queue.front());
            _queue.pop_front();
        }
        {
            std::lock_guard guard(ticket->lock);
            // The walk took this one over while it was still queued.
            if (ticket->started) {
                continue;
            }
            ticket->started = true;
        }
        FolderListing listing;
        // A cancelled request is still completed, with an error, because take() may already be
        // waiting for done.
        if (is_cancelled(_cancel)) {
            listing.error = std::make_error_code(std::errc::operation_canceled);
        } else {
            listing = read_listing(ticket->request);
        }
        {
            std::lock_guard guard(ticket->lock);
            ticket->result = std::move(listing);
            ticket->done = true;
        }
        ticket->finished.notify_all();
    }
}

bool walk_tree(const WalkFolder& root, const WalkOptions& options, const WalkHooks& hooks) {
    struct Node {
        WalkFolder folder;
        ListingPool::Ticket ticket;
    };
    auto request_for = [&](const WalkFolder& folder) {
        if (hooks.make_request) {
            return hooks.make_request(folder);
        }
        ListingRequest request;
        request.path = folder.path;
        request.options.file_status = options.file_status;
        request.folder_times = options.folder_times;
        return request;
    };

    // Owned by this call: every return, a cancelled one included, joins the reading threads.
    std::unique_ptr<ListingPool> pool;
    if (options.read_ahead_threads > 1) {
        pool = std::make_unique<ListingPool>(options.read_ahead_threads, options.cancel);
    }
    std::vector<Node> stack;
    stack.push_back({root, {}});
    // Tickets requested but not yet taken, whether read or not; this is what READ_AHEAD limits.
    std::size_t outstanding = 0;
    std::vector<std::string> reparse_targets;
    bool root_recorded = false;
    // Only asked for when needed: working out the data folder may create it.
    const std::string* data_folder = options.skip_data_folder ? &app_data_dir() : nullptr;

    while (!stack.empty()) {
        if (is_cancelled(options.cancel)) {
            return false;
        }
        // Moved out before the pop, because the pushes below may reallocate the stack.
        Node node = std::move(stack.back());
        stack.pop_back();
        FolderListing listing;
        if (node.ticket) {
            listing = pool->take(node.ticket);
            --outstanding;
        } else {
            listing = read_listing(request_for(node.folder));
        }
        if (hooks.on_folder) {
            hooks.on_folder(node.folder, listing);
        }
        for (const auto& entry : listing.entries) {
            if (is_cancelled(options.cancel)) {
                return false;
            }
            if (entry.type == platform::EntryType::file) {
                if (hooks.on_file) {
                    hooks.on_file(node.folder, entry);
                }
                continue;
            }
            if (entry.type != platform::EntryType::folder) {
                continue;  // links, devices, sockets and entries of unknown type
            }
            std::string child_path = platform::join_path(node.folder.path, entry.name);
            // Only subfolders are tested; the root is entered even if its own path is in skip.
            if (options.skip_data_folder || !options.skip.empty()) {
                const std::string folded = platform::case_fold_path(child_path);
                if (data_folder != nullptr && folded == *data_folder) {
                    continue;
                }
                if (std::find(options.skip.begin(), options.skip.end(), folded) !=
                    options.skip.end()) {
                    continue;
                }
            }
            // This is also what ends link cycles. If root/a/j points to root/a, j is entered once;
            // inside it, root/a/j/j resolves to the same target and is left out. The root's own
            // target is recorded at the first reparse point, so a walk without any never resolves
            // a path.
            if (entry.reparse_point && options.once_per_reparse_target) {
                if (!root_recorded) {
                    root_recorded = true;
                    std::string resolved;
                    if (!platform::resolve_final_path(root.path, resolved)) {
                        reparse_targets.push_back(platform::case_fold_path(resolved));
                    }
                }
                std::string target;
                if (!platform::resolve_final_path(child_path, target)) {
                    std::string folded = platform::case_fold_path(target);
                    if (std::find(reparse_targets.begin(), reparse_targets.end(), folded) !=
                        reparse_targets.end()) {
                        continue;
                    }
                    reparse_targets.push_back(std::move(folded));
                }
            }
            WalkFolder child;
            child.path = std::move(child_path);
            if (options.map_folders) {
                child.mapped = platform::join_path(node.folder.mapped, entry.name);
            }
            // The hook runs after path and mapped are filled in and before the push, so what it
            // changes in child is kept for the child's own visit.
            if (hooks.on_subfolder && !hooks.on_subfolder(node.folder, entry, child)) {
                continue;
            }
            stack.push_back({std::move(child), {}});
        }
        if (pool) {
            // The next folders to be taken are at the top of the stack: ask for those first.
            const std::size_t lowest =
                stack.size() > 2 * READ_AHEAD ? stack.size() - 2 * READ_AHEAD : 0;
            // Looks at the top 128 entries at most, passing over those that have tickets, so a
            // huge stack is not scanned after each folder. With 200 entries, lowest is 72 and i
            // runs from 199 down to 72, or until 64 tickets are outstanding.
            for (std::size_t i = stack.size(); i-- > lowest && outstanding < READ_AHEAD;) {
                if (!stack[i].ticket) {
                    // make_request therefore runs before the walk reaches the folder, and its
                    // answer is fixed from then on.
                    stack[i].ticket = pool->request(request_for(stack[i].folder));
                    ++outstanding;
                }
            }
        }
    }
    return true;
}

std::int64_t count_tree(const std::string& root, const WalkOptions& options, std::int64_t base,
                        std::int64_t every, const std::function<void(std::int64_t)>& on_count) {
    platform::FileStatus status;
    if (platform::file_status(root, status, true)) {
        return 0;
    }
    std::int64_t count = 0;
    auto add_one = [&] {
        ++count;
        // With base 950 and every 100, the first call comes at the 50th file and passes 1000. The
        // returned count leaves base out.
        if (on_count && every > 0 && (base + count) % every == 0) {
            on_count(base + count);
        }
    };
    if (status.type == platform::EntryType::file) {
        add_one();
        return count;
    }
    if (status.type != platform::EntryType::folder) {
        return 0;
    }
    WalkOptions walk = options;
    // Counting needs only names and types, so the extra status reads are turned off whatever the
    // caller's options say.
    walk.file_status = false;
    walk.folder_times = false;
    WalkHooks hooks;
    hooks.on_file = [&](const WalkFolder&, const platform::DirEntry&) { add_one(); };
    WalkFolder start;
    start.path = root;
    // The result is not looked at: a cancelled walk returns the files counted so far.
    walk_tree(start, walk, hooks);
    return count;
}

}  // namespace trovalen
