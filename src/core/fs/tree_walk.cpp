#include "core/fs/tree_walk.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/common/thread_group.h"
#include "core/fs/data_folder.h"
#include "core/fs/engine_constants.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen {

namespace {

// How many of the folders the walk enters next are asked for ahead of it: enough to keep the
// reading threads busy on a slow disk.
constexpr std::size_t READ_AHEAD = 64;
// How many asked-for listings may wait at most, including those of folders the walk has
// pushed further down since (a folder's siblings wait while its subtree is walked). This
// bounds the listings held in memory; the walk reads any folder nobody has begun itself.
constexpr std::size_t MOST_OUTSTANDING = 4 * READ_AHEAD;

class NameErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "trovalen.name"; }
    std::string message(int) const override {
        return "Its name holds a path separator, so it cannot be read or copied under that name";
    }
    std::error_condition default_error_condition(int) const noexcept override {
        return std::errc::invalid_argument;
    }
};

bool holds_separator(const std::string& name) {
    return name.find_first_of(platform::path_separators()) != std::string::npos;
}

bool is_cancelled(const std::atomic<bool>* cancel) {
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

bool is_cancelled(const WalkOptions& options) {
    return is_cancelled(options.cancel) || (options.cancel_test && options.cancel_test());
}

// Something that disappeared while the walk ran was not left unread: it is simply gone.
bool is_gone(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory;
}

}  // namespace

std::error_code name_holds_separator_error() {
    static const NameErrorCategory category;
    return {1, category};
}

void read_listing(const ListingRequest& request, FolderListing& listing) {
    listing.entry_errors.clear();
    if (request.known) {
        listing.error.clear();
        listing.entries.clear();
        request.known(listing);
        return;
    }
    listing.error = platform::list_directory(request.path, listing.entries, request.options);
    if (listing.error) {
        listing.entries.clear();
        return;
    }
    for (std::size_t i = 0; i < listing.entries.size(); ++i) {
        auto& entry = listing.entries[i];
        const bool want_status =
            request.options.file_status && entry.type == platform::EntryType::file;
        if (entry.type != platform::EntryType::unknown && (!want_status || entry.has_status)) {
            continue;
        }
        // The listing could not tell this entry's type or status. Asking once more, by path,
        // gives the reason (or the answer, when the first failure was passing).
        platform::FileStatus status;
        if (std::error_code error = platform::file_status(
                platform::join_path(request.path, entry.name), status, false)) {
            listing.entry_errors.resize(listing.entries.size());
            listing.entry_errors[i] = error;
            continue;
        }
        entry.type = status.type;
        if (request.options.file_status && entry.type == platform::EntryType::file) {
            entry.has_status = true;
            entry.size = status.size;
            entry.mtime = status.mtime;
        }
    }
    if (request.folder_times) {
        for (auto& entry : listing.entries) {
            if (entry.type != platform::EntryType::folder || entry.has_status) {
                continue;
            }
            platform::FileStatus status;
            if (!platform::file_status(platform::join_path(request.path, entry.name), status,
                                       false)) {
                entry.has_status = true;
                entry.mtime = status.mtime;
            }
        }
    }
}

FolderListing read_listing(const ListingRequest& request) {
    FolderListing listing;
    read_listing(request, listing);
    return listing;
}

void ReparseTargets::record(const std::string& path) {
    std::string key = _key(path);
    if (key.empty()) {
        return;
    }
    std::lock_guard guard(_lock);
    _targets.insert(std::move(key));
}

bool ReparseTargets::admit(const std::string& path) {
    std::string key = _key(path);
    if (key.empty()) {
        return true;  // a folder whose target cannot be told is entered
    }
    std::lock_guard guard(_lock);
    return _targets.insert(std::move(key)).second;
}

std::string ReparseTargets::_key(const std::string& path) const {
    std::string target;
    if (platform::resolve_final_path(path, target)) {
        return _by_path ? platform::case_fold_path(path) : std::string();
    }
    return platform::case_fold_path(target);
}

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

class ListingPool::Slot {
public:
    explicit Slot(ListingRequest request_) : request(std::move(request_)) {}

    ListingRequest request;
    std::mutex lock;
    std::condition_variable finished;
    bool started = false;
    bool done = false;
    FolderListing result;
};

ListingPool::ListingPool(int threads, const std::atomic<bool>* cancel) : _cancel(cancel) {
    for (int i = 0; i < threads; ++i) {
        _threads.emplace_back([this] { _work(); });
    }
}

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
        // The newest request is for the folder the walk enters soonest: it goes first.
        _queue.push_front(ticket);
    }
    _wake.notify_one();
    return ticket;
}

FolderListing ListingPool::take(const Ticket& ticket) {
    std::unique_lock guard(ticket->lock);
    if (!ticket->started) {
        // Nobody has begun it: reading it here is quicker than waiting for a free thread.
        ticket->started = true;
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
            if (_stop) {
                return;
            }
            ticket = std::move(_queue.front());
            _queue.pop_front();
        }
        {
            std::lock_guard guard(ticket->lock);
            if (ticket->started) {
                continue;
            }
            ticket->started = true;
        }
        FolderListing listing;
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

namespace {

// The rules that decide, entry by entry, what a walk enters and what it hands to its hooks. One
// set of rules serves every walk, whichever thread strategy runs it.
class WalkRules {
public:
    WalkRules(const WalkFolder& root, const WalkOptions& options, const WalkHooks& hooks)
        : _root(root),
          _options(options),
          _hooks(hooks),
          _targets(options.reparse_targets != nullptr ? options.reparse_targets : &_own_targets),
          _root_recorded(options.reparse_targets != nullptr),
          // Only asked for when needed: working out the data folder may create it.
          _data_folder(options.skip_data_folder ? &app_data_dir() : nullptr),
          _exclude(options.exclude != nullptr && !options.exclude->empty() ? options.exclude
                                                                           : nullptr) {
        for (const auto& folder : options.skip) {
            _skip.push_back(options.skip_fold_case ? platform::fold_letter_case(folder) : folder);
        }
    }

    ListingRequest request_for(const WalkFolder& folder) const {
        if (_hooks.make_request) {
            return _hooks.make_request(folder);
        }
        ListingRequest request;
        request.path = folder.path;
        request.options.file_status = _options.file_status;
        request.folder_times = _options.folder_times;
        return request;
    }

    // Goes through one listing: files and other entries to the hooks, each subfolder the rules
    // allow to push. False when the cancel flag stopped it between entries.
    template <class Push>
    bool visit(const WalkFolder& folder, const FolderListing& listing, const WalkHooks& hooks,
               Push&& push) {
        if (listing.error) {
            if (hooks.on_error && !is_gone(listing.error) &&
                listing.error != std::errc::operation_canceled && !_leads_inside_root(folder)) {
                hooks.on_error(folder, std::string(), listing.error);
            }
            return true;
        }
        for (std::size_t i = 0; i < listing.entries.size(); ++i) {
            const auto& entry = listing.entries[i];
            if (_options.cancel_between_entries && is_cancelled(_options)) {
                return false;
            }
            // Before the entry's own errors: what is left out cannot fail.
            const bool is_folder = entry.type == platform::EntryType::folder;
            if (_exclude != nullptr && _exclude->excluded(folder.relative, entry.name, is_folder)) {
                if (hooks.on_excluded) {
                    hooks.on_excluded(folder, entry);
                }
                continue;
            }
            if (holds_separator(entry.name)) {
                if (hooks.on_error) {
                    hooks.on_error(folder, entry.name, name_holds_separator_error());
                }
                continue;
            }
            if (hooks.on_error && !listing.entry_errors.empty() && listing.entry_errors[i]) {
                if (!is_gone(listing.entry_errors[i])) {
                    hooks.on_error(folder, entry.name, listing.entry_errors[i]);
                }
                continue;
            }
            if (entry.type == platform::EntryType::file) {
                if (_options.skip_engine_files && is_engine_file_name(entry.name)) {
                    continue;
                }
                if (hooks.on_file) {
                    hooks.on_file(folder, entry);
                }
                continue;
            }
            if (entry.type != platform::EntryType::folder) {
                if (hooks.on_other) {
                    hooks.on_other(folder, entry);  // links, devices, sockets, unknown types
                }
                continue;
            }
            std::string child_path = platform::join_path(folder.path, entry.name);
            if (_data_folder != nullptr || !_options.skip.empty() ||
                !_options.skip_resolved.empty()) {
                const std::string folded = platform::case_fold_path(child_path);
                if (_data_folder != nullptr && folded == *_data_folder) {
                    continue;
                }
                if (_skipped(folded)) {
                    continue;
                }
            }
            if (entry.reparse_point && !_options.skip_resolved.empty() &&
                _leads_to_skipped(child_path)) {
                continue;
            }
            if (entry.reparse_point && _options.once_per_reparse_target) {
                std::call_once(_root_once, [this] {
                    if (!_root_recorded) {
                        _targets->record(_root.path);
                    }
                });
                if (!_targets->admit(child_path)) {
                    continue;
                }
            }
            WalkFolder child;
            child.path = std::move(child_path);
            child.reparse_point = entry.reparse_point;
            if (_options.map_folders) {
                child.mapped = platform::join_path(folder.mapped, entry.name);
            }
            if (_exclude != nullptr) {
                child.relative =
                    folder.relative.empty() ? entry.name : folder.relative + '/' + entry.name;
            }
            if (hooks.on_subfolder && !hooks.on_subfolder(folder, entry, child)) {
                continue;
            }
            push(std::move(child));
        }
        return true;
    }

private:
    // Whether a reparse-point folder leads to a folder the walk leaves out. One that leads
    // above such a folder is entered, and the folder is left out where the walk will meet it
    // below the junction: the skip list grows by that spelling.
    bool _leads_to_skipped(const std::string& junction) {
        std::string target;
        if (platform::resolve_final_path(junction, target)) {
            return false;
        }
        const std::string real = platform::case_fold_path(target);
        for (const auto& skipped : _options.skip_resolved) {
            const std::optional<std::string> below = platform::relative_path(skipped, real);
            if (!below) {
                continue;
            }
            if (below->empty()) {
                return true;
            }
            std::string spelled = platform::case_fold_path(platform::join_path(junction, *below));
            std::lock_guard guard(_skip_lock);  // _skipped may read it on another thread
            _skip.push_back(_options.skip_fold_case ? platform::fold_letter_case(spelled)
                                                    : std::move(spelled));
        }
        return false;
    }

    bool _skipped(const std::string& folded) {
        // The list grows only when junctions lead above a skipped folder (_leads_to_skipped).
        std::unique_lock guard(_skip_lock, std::defer_lock);
        if (!_options.skip_resolved.empty()) {
            guard.lock();
        }
        if (_skip.empty()) {
            return false;
        }
        const std::string key =
            _options.skip_fold_case ? platform::fold_letter_case(folded) : folded;
        return std::find(_skip.begin(), _skip.end(), key) != _skip.end();
    }

    // A junction whose target lies inside the walk's root only names files the walk meets
    // under their own path: Windows keeps such junctions in every profile ("My Documents",
    // "Application Data") for old programs and denies listing them.
    bool _leads_inside_root(const WalkFolder& folder) {
        if (!folder.reparse_point) {
            return false;
        }
        std::call_once(_real_root_once, [this] {
            std::string real;
            if (!platform::resolve_final_path(_root.path, real)) {
                _real_root = platform::case_fold_path(real);
            }
        });
        std::string target;
        return !_real_root.empty() && !platform::resolve_final_path(folder.path, target) &&
               platform::relative_path(platform::case_fold_path(target), _real_root).has_value();
    }

    const WalkFolder& _root;
    const WalkOptions& _options;
    const WalkHooks& _hooks;
    ReparseTargets _own_targets;
    ReparseTargets* _targets;
    // The walk records its own root when it meets the first reparse point; a shared record
    // has its roots recorded by the caller.
    bool _root_recorded;
    std::once_flag _root_once;
    const std::string* _data_folder;
    const ExcludePatterns* _exclude;  // null when there is nothing to leave out
    std::vector<std::string> _skip;   // options.skip, folded as compared, and what junctions add
    std::mutex _skip_lock;
    std::once_flag _real_root_once;
    std::string _real_root;  // the root's resolved, case-folded path; empty when unresolved
};

}  // namespace

bool walk_tree(const WalkFolder& root, const WalkOptions& options, const WalkHooks& hooks) {
    struct Node {
        WalkFolder folder;
        ListingPool::Ticket ticket;
    };
    WalkRules rules(root, options, hooks);
    std::unique_ptr<ListingPool> pool;
    if (options.read_ahead_threads > 1) {
        pool = std::make_unique<ListingPool>(options.read_ahead_threads, options.cancel);
    }
    std::vector<Node> stack;
    stack.push_back({root, {}});
    std::size_t outstanding = 0;
    std::vector<std::size_t> wanted;  // stack positions to ask for next

    while (!stack.empty()) {
        if (is_cancelled(options)) {
            return false;
        }
        Node node = std::move(stack.back());
        stack.pop_back();
        FolderListing listing;
        if (node.ticket) {
            listing = pool->take(node.ticket);
            --outstanding;
        } else {
            listing = read_listing(rules.request_for(node.folder));
        }
        if (hooks.on_folder) {
            hooks.on_folder(node.folder, listing);
        }
        if (!rules.visit(node.folder, listing, hooks, [&](WalkFolder child) {
                stack.push_back({std::move(child), {}});
            })) {
            return false;
        }
        if (pool) {
            // The next folders to be taken are the top READ_AHEAD of the stack, whatever waits
            // below them. They are asked for from the farthest to the nearest, so that the
            // pool, which serves the newest request first, begins with the nearest.
            const std::size_t lowest = stack.size() > READ_AHEAD ? stack.size() - READ_AHEAD : 0;
            wanted.clear();
            for (std::size_t i = stack.size();
                 i-- > lowest && outstanding + wanted.size() < MOST_OUTSTANDING;) {
                if (!stack[i].ticket) {
                    wanted.push_back(i);  // nearest first
                }
            }
            for (auto it = wanted.rbegin(); it != wanted.rend(); ++it) {
                stack[*it].ticket = pool->request(rules.request_for(stack[*it].folder));
                ++outstanding;
            }
        }
    }
    return true;
}

bool walk_tree_shared(const WalkFolder& root, const WalkOptions& options, int threads,
                      const std::function<WalkHooks(int)>& hooks_for) {
    const int count = std::max(1, threads);
    std::vector<WalkHooks> hooks;
    hooks.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        hooks.push_back(hooks_for(i));
    }
    WalkRules rules(root, options, hooks.front());
    // Folders waiting to be listed, shared by the walking threads. Which thread lists which
    // folder does not matter to a caller that merges its parts.
    std::mutex lock;
    std::condition_variable wake;
    std::vector<WalkFolder> queue{root};
    int busy = 0;

    auto walk = [&](const WalkHooks& own) {
        FolderListing listing;
        std::vector<WalkFolder> found;
        for (;;) {
            WalkFolder folder;
            {
                std::unique_lock guard(lock);
                wake.wait(guard, [&] { return !queue.empty() || busy == 0; });
                if (queue.empty()) {
                    return;
                }
                folder = std::move(queue.back());
                queue.pop_back();
                ++busy;
            }
            found.clear();
            if (!is_cancelled(options)) {
                read_listing(rules.request_for(folder), listing);
                if (own.on_folder) {
                    own.on_folder(folder, listing);
                }
                rules.visit(folder, listing, own,
                            [&](WalkFolder child) { found.push_back(std::move(child)); });
            }
            {
                std::lock_guard guard(lock);
                if (!is_cancelled(options)) {
                    for (auto& child : found) {
                        queue.push_back(std::move(child));
                    }
                }
                --busy;
            }
            wake.notify_all();
        }
    };

    ThreadGroup helpers;
    for (int i = 1; i < count; ++i) {
        try {
            helpers.start([&walk, &hook = hooks[static_cast<std::size_t>(i)]] { walk(hook); });
        } catch (const std::system_error&) {
            break;  // fewer threads: the ones running share the folders
        }
    }
    walk(hooks.front());
    helpers.join();
    helpers.rethrow();
    return !is_cancelled(options);
}

std::string resolved_path(const std::string& path) {
    const std::string absolute = platform::absolute_path(path);
    std::string existing = absolute;
    std::vector<std::string> rest;  // the names below existing, innermost first
    for (;;) {
        std::string target;
        if (!platform::resolve_final_path(existing, target)) {
            std::string out = platform::normalize_path(target);
            for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
                out = platform::join_path(out, *it);
            }
            return platform::normalize_path(out);
        }
        const std::string parent = platform::parent_path(existing);
        if (parent.empty() || parent == existing) {
            return absolute;
        }
        rest.push_back(platform::file_name(existing));
        existing = parent;
    }
}

void skip_folders_inside(const std::string& root, const std::vector<std::string>& folders,
                         WalkOptions& options) {
    const std::string real_root = resolved_path(root);
    std::optional<bool> root_folds;  // asked of the file system once, and only when it matters
    for (const auto& folder : folders) {
        if (folder.empty()) {
            continue;
        }
        const std::string real = resolved_path(folder);
        options.skip_resolved.push_back(platform::case_fold_path(real));
        std::optional<std::string> inside = platform::relative_path(
            platform::case_fold_path(real), platform::case_fold_path(real_root));
        std::optional<std::string> blind = platform::relative_path(
            platform::fold_letter_case(platform::case_fold_path(real)),
            platform::fold_letter_case(platform::case_fold_path(real_root)));
        if (!blind) {
            continue;
        }
        // Inside in some spelling: on a file system that ignores letter case, the walk may meet
        // it in a case other than the one it was given in.
        if (!root_folds) {
            root_folds = platform::folder_folds_case(real_root, false).value_or(false);
        }
        if (*root_folds) {
            options.skip_fold_case = true;
            inside = std::move(blind);
        }
        if (!inside || inside->empty()) {
            continue;  // not inside; or the root itself, which a walk of it cannot leave out
        }
        options.skip.push_back(platform::case_fold_path(platform::join_path(root, *inside)));
    }
}

ExcludePatterns exclude_patterns_for(const std::vector<std::string>& lines,
                                     const std::string& root) {
    if (lines.empty()) {
        return {};
    }
    const bool fold = platform::folder_folds_case(root, false).value_or(platform::folds_case());
    PatternFault fault;
    std::optional<ExcludePatterns> patterns = ExcludePatterns::compile(
        lines, &fault,
        fold ? +[](std::string_view text) { return platform::fold_letter_case(text); }
             : ExcludePatterns::Fold{});
    if (!patterns) {
        throw std::invalid_argument(fault.text());
    }
    return std::move(*patterns);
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
    walk.file_status = false;
    walk.folder_times = false;
    WalkHooks hooks;
    hooks.on_file = [&](const WalkFolder&, const platform::DirEntry&) { add_one(); };
    WalkFolder start;
    start.path = root;
    walk_tree(start, walk, hooks);
    return count;
}

}  // namespace trovalen
