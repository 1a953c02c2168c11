// The one-way scan: the two counting threads, the destination index and the source walks,
// which together yield the copy list.
//
// The counters, the index and the source walk run at the same time: the walk gathers every
// source file with its size and time, and the change test runs once the index is there. From
// then on each folder is tested as soon as the walk leaves it, so that only the files to copy
// stay in memory (an unchanged run over a million files keeps nothing). The copy list keeps the
// walk's order whatever finishes first.
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/config/config.h"
#include "core/engine/dest_index.h"
#include "core/engine/engine_constants.h"
#include "core/engine/file_error.h"
#include "core/engine/one_way_run.h"
#include "core/engine/tree_walk.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen {

namespace {

constexpr std::int64_t PROGRESS_EVERY = 500;
constexpr int SCAN_READ_AHEAD_THREADS = 4;
constexpr int INDEX_READ_AHEAD_THREADS = 4;
constexpr int COUNT_READ_AHEAD_THREADS = 2;

// A file waiting for the change test; its name lies in its folder's names text. 24 bytes, as
// the walk may hold a great many of them while the index is still being read.
struct Candidate {
    std::uint32_t name_start = 0;
    std::uint32_t name_size = 0;
    std::uint64_t size = 0;
    platform::FileTime mtime = 0;
};

// The files one folder (or one file source) contributes, in listing order.
struct PendingFolder {
    std::string source;  // the folder, or the file itself for a file source
    std::string dest_folder;
    bool single_file = false;
    std::string names;  // the files' names back to back
    std::vector<Candidate> files;
    // Names of files that differ only in letter case from another file here, where the
    // destination cannot hold both.
    std::unordered_set<std::string> colliding;

    void add(std::string_view name, std::uint64_t size, platform::FileTime mtime) {
        files.push_back({static_cast<std::uint32_t>(names.size()),
                         static_cast<std::uint32_t>(name.size()), size, mtime});
        names.append(name);
    }
    std::string_view name(const Candidate& file) const {
        return std::string_view(names).substr(file.name_start, file.name_size);
    }
};

// The file names in a listing that equal another's once their case is folded.
std::unordered_set<std::string> case_collisions(const std::vector<platform::DirEntry>& entries) {
    std::unordered_map<std::string, int> seen;
    for (const auto& entry : entries) {
        if (entry.type == platform::EntryType::file) {
            ++seen[platform::fold_letter_case(entry.name)];
        }
    }
    std::unordered_set<std::string> colliding;
    for (const auto& entry : entries) {
        if (entry.type == platform::EntryType::file &&
            seen[platform::fold_letter_case(entry.name)] > 1) {
            colliding.insert(entry.name);
        }
    }
    return colliding;
}

// Joins every thread it holds when it goes, so no early return or exception leaves one running.
class ThreadGroup {
public:
    ThreadGroup() = default;
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    ~ThreadGroup() { join(); }

    template <class F>
    void start(F&& body) {
        _threads.emplace_back([this, body = std::forward<F>(body)]() mutable {
            try {
                body();
            } catch (...) {
                std::lock_guard guard(_lock);
                if (!_failure) {
                    _failure = std::current_exception();
                }
            }
        });
    }
    void join() {
        for (auto& thread : _threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    void rethrow() {
        std::lock_guard guard(_lock);
        if (_failure) {
            std::rethrow_exception(_failure);
        }
    }

private:
    std::vector<std::thread> _threads;
    std::mutex _lock;
    std::exception_ptr _failure;
};

// The change test: copy when the destination lacks the file, its size differs, or its time is
// more than the tolerance older than the source's. A newer destination is never overwritten.
bool needs_copy(const IndexedFile* indexed, const Candidate& file) {
    return indexed == nullptr || indexed->size != file.size ||
           indexed->mtime < file.mtime - MTIME_TOLERANCE_NS;
}

// Something a walk could not read: a folder that could not be listed or an entry whose status
// could not be read.
struct Unreadable {
    std::string path;
    std::error_code error;
    std::int64_t files_left = 0;  // destination only: the source files not compared with it
};

// A destination folder or file the index could not read is unknown, not absent: copying into
// it on every run would overwrite what may be newer there and never converge. The source files
// that land at or below it are left out and counted against it.
class UnknownDestination {
public:
    explicit UnknownDestination(std::vector<Unreadable>& unreadable) : _unreadable(unreadable) {}

    bool empty() const { return _unreadable.empty(); }

    // Leaves out the files of folder that land in something unreadable; true when all of them.
    bool drop_files(PendingFolder& folder) {
        const std::string& dest_folder = folder.dest_folder;
        std::vector<Candidate>& files = folder.files;
        for (auto& item : _unreadable) {
            if (platform::relative_path(dest_folder, item.path)) {
                item.files_left += static_cast<std::int64_t>(files.size());
                files.clear();
                return true;
            }
        }
        for (auto& item : _unreadable) {
            if (platform::parent_path(item.path) != dest_folder) {
                continue;
            }
            const std::string name = platform::file_name(item.path);
            const auto before = files.size();
            std::erase_if(files, [&](const Candidate& file) { return folder.name(file) == name; });
            item.files_left += static_cast<std::int64_t>(before - files.size());
        }
        return false;
    }

private:
    std::vector<Unreadable>& _unreadable;
};

}  // namespace

std::vector<CopyEntry> OneWayRun::scan() {
    RunContext& c = _context;
    const std::string& dest = c.dest();
    const std::atomic<bool>* cancel = &c.cancel_flag();
    if (dest.empty() && !c.set().sources.empty()) {
        throw std::runtime_error("No destination folder defined.");
    }
    const bool full = _full;
    const std::string skip = platform::case_fold_path(dest);
    // Absolute, so that neither the guards below nor the copy list depend on the folder the
    // program was started in; an empty entry stays empty and is a missing source.
    std::vector<std::string> sources;
    sources.reserve(c.set().sources.size());
    for (const auto& source : c.set().sources) {
        sources.push_back(source.empty() ? std::string() : platform::absolute_path(source));
    }
    // What each source walk leaves out: the destination and the data folder, also where the
    // source reaches them under another spelling (through a link, or in another letter case on
    // a file system that ignores it).
    std::vector<WalkOptions> source_options(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        source_options[i].skip = {skip};
        skip_folders_inside(sources[i], {dest, BASE_DIR()}, source_options[i]);
    }

    // Declared before the threads, so that an early exit joins them before it goes.
    DestIndex index;
    std::vector<Unreadable> dest_unreadable;  // the index thread's until index_ready
    // Set once the index and dest_unreadable are complete: from then on the walk thread alone
    // reads them and may test folders before the walk ends. A full run has nothing to wait for.
    std::atomic<bool> index_ready{full};
    ThreadGroup threads;
    // The counters only size the progress bar: what they cannot read, the source walk below
    // reports once, and the index for the destination.
    threads.start([&] {
        WalkOptions options;
        options.skip = {skip};
        options.skip_engine_files = true;
        options.read_ahead_threads = COUNT_READ_AHEAD_THREADS;
        options.cancel = cancel;
        std::int64_t total = 0;
        auto on_count = [&](std::int64_t count) {
            c.update([&](ProgressInfo& p) { p.files_scan_total = count; });
            c.emit_progress();
        };
        for (std::size_t i = 0; i < sources.size(); ++i) {
            if (c.cancelled()) {
                break;
            }
            options.skip = source_options[i].skip;
            options.skip_fold_case = source_options[i].skip_fold_case;
            options.skip_resolved = source_options[i].skip_resolved;
            total += count_tree(sources[i], options, total, PROGRESS_EVERY, on_count);
        }
        c.update([&](ProgressInfo& p) { p.files_scan_total = total; });
    });
    threads.start([&] {
        WalkOptions options;
        // The index leaves out the engine's own files; so does the count it is measured by.
        options.skip_engine_files = true;
        options.read_ahead_threads = COUNT_READ_AHEAD_THREADS;
        options.cancel = cancel;
        const std::int64_t total =
            count_tree(dest, options, 0, PROGRESS_EVERY, [&](std::int64_t count) {
                c.update([&](ProgressInfo& p) { p.files_dest_total = count; });
                c.emit_progress();
            });
        c.update([&](ProgressInfo& p) { p.files_dest_total = total; });
    });
    if (!full) {
        threads.start([&] {
            IndexContext context;
            context.cancel = cancel;
            context.save = !c.preview();
            context.read_ahead_threads = INDEX_READ_AHEAD_THREADS;
            context.on_indexed = [&](std::int64_t count) {
                c.update([&](ProgressInfo& p) { p.files_dest_indexed = count; });
                c.emit_progress();
            };
            context.on_unreadable = [&](const std::string& path, const std::error_code& error) {
                dest_unreadable.push_back({path, error});
            };
            index = index_dest_fast(dest, context);
            index_ready.store(true, std::memory_order_release);
        });
    }

    // The source walks, on this thread.
    std::vector<PendingFolder> pending;
    std::vector<CopyEntry> entries;
    UnknownDestination unknown(dest_unreadable);
    // Tests the folders gathered so far against the index and keeps only the files to copy.
    auto settle = [&] {
        for (auto& folder : pending) {
            if (!full && !unknown.empty() && unknown.drop_files(folder)) {
                continue;
            }
            for (const auto& file : folder.files) {
                const std::string_view name = folder.name(file);
                if (!full && !needs_copy(index.find(folder.dest_folder, name), file)) {
                    continue;
                }
                CopyEntry entry;
                entry.source =
                    folder.single_file ? folder.source : platform::join_path(folder.source, name);
                entry.destination = platform::join_path(folder.dest_folder, name);
                entry.size = static_cast<std::int64_t>(file.size);
                entries.push_back(std::move(entry));
            }
        }
        pending.clear();
    };
    std::vector<std::string> missing;
    std::vector<Unreadable> source_unreadable;
    WalkOptions options;
    options.skip = {skip};
    options.skip_engine_files = true;
    options.map_folders = true;
    options.file_status = true;
    options.read_ahead_threads = SCAN_READ_AHEAD_THREADS;
    options.cancel = cancel;
    // Names that differ only in letter case would overwrite each other in a destination that
    // ignores case (every Windows folder, an exFAT stick), so there they are errors.
    const bool dest_folds_case =
        platform::folder_folds_case(dest, !c.preview()).value_or(platform::folds_case());
    WalkHooks hooks;
    hooks.on_folder = [&](const WalkFolder& folder, const FolderListing& listing) {
        // Every folder gathered so far is complete: the walk lists a folder's files before it
        // enters the next one.
        if (!pending.empty() && index_ready.load(std::memory_order_acquire)) {
            settle();
        }
        if (pending.empty() || !pending.back().files.empty() || pending.back().single_file) {
            pending.emplace_back();
        }
        pending.back().source = folder.path;
        pending.back().dest_folder = folder.mapped;
        pending.back().colliding.clear();
        if (dest_folds_case) {
            pending.back().colliding = case_collisions(listing.entries);
        }
    };
    hooks.on_error = [&](const WalkFolder& folder, const std::string& name,
                         const std::error_code& error) {
        source_unreadable.push_back(
            {name.empty() ? folder.path : platform::join_path(folder.path, name), error});
    };
    hooks.on_file = [&](const WalkFolder& folder, const platform::DirEntry& entry) {
        if (!entry.has_status) {
            return;  // its status could not be read: on_error has it
        }
        if (pending.back().colliding.count(entry.name) != 0) {
            const std::string path = platform::join_path(folder.path, entry.name);
            c.report_file_error(path, ErrorKind::file_exists,
                                "'" + path +
                                    "' and another name in its folder differ only in letter "
                                    "case, which the destination cannot tell apart; neither is "
                                    "copied until one of them is renamed");
            return;
        }
        if (pending.back().names.size() + entry.name.size() >
            std::numeric_limits<std::uint32_t>::max()) {
            // Past what a name's place can say: the folder goes on in a second record.
            PendingFolder more;
            more.source = pending.back().source;
            more.dest_folder = pending.back().dest_folder;
            more.colliding = std::move(pending.back().colliding);
            pending.push_back(std::move(more));
        }
        pending.back().add(entry.name, entry.size, entry.mtime);
        bool report = false;
        c.update([&](ProgressInfo& p) {
            p.files_scanned += 1;
            if (p.files_scanned % PROGRESS_EVERY == 0) {
                p.current_file = folder.path;
                report = true;
            }
        });
        if (report) {
            c.emit_progress();
        }
    };
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const std::string& source = sources[i];
        if (c.cancelled()) {
            break;
        }
        platform::FileStatus status;
        if (std::error_code error = platform::file_status(source, status, true)) {
            if (error == std::errc::no_such_file_or_directory) {
                missing.push_back(source);
            } else {
                source_unreadable.push_back({source, error});
            }
            continue;
        }
        if (status.type == platform::EntryType::folder) {
            WalkFolder root;
            root.path = source;
            root.mapped = dest;
            options.skip = source_options[i].skip;
            options.skip_fold_case = source_options[i].skip_fold_case;
            options.skip_resolved = source_options[i].skip_resolved;
            walk_tree(root, options, hooks);
        } else if (status.type == platform::EntryType::file) {
            PendingFolder single;
            single.source = source;
            single.dest_folder = dest;
            single.single_file = true;
            single.add(platform::file_name(source), status.size, status.mtime);
            pending.push_back(std::move(single));
        }
        // Anything else (a device, a pipe) is not a file to back up and would block a copy.
    }

    threads.join();
    threads.rethrow();
    if (c.cancelled()) {
        return {};
    }
    for (const auto& source : missing) {
        c.update([](ProgressInfo& p) { p.error_count += 1; });
        c.log_error(source, ErrorKind::file_not_found, "Source not found: " + source);
    }
    for (const auto& item : source_unreadable) {
        c.report_file_error(item.path, error_kind(item.error),
                            file_error(item.error, item.path).what());
    }

    settle();
    for (const auto& item : dest_unreadable) {
        if (item.files_left > 0) {
            c.report_file_error(item.path, error_kind(item.error),
                                std::to_string(item.files_left) +
                                    " files not copied, the destination could not be read: " +
                                    file_error(item.error, item.path).what());
        }
    }
    return entries;
}

}  // namespace trovalen
