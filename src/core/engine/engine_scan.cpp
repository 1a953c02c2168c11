// The one-way scan: the two counting threads, the destination index and the source walks,
// which together yield the copy list.
//
// The counters, the index and the source walk run at the same time; the change test runs as
// the index finishes the folders the walk needs (engine_scan_queue.h).
#include <atomic>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/common/thread_group.h"
#include "core/config/config.h"
#include "core/engine/dest_cache.h"
#include "core/engine/dest_indexing.h"
#include "core/engine/engine_scan_queue.h"
#include "core/engine/one_way_run.h"
#include "core/engine/source_overlap.h"
#include "core/fs/engine_constants.h"
#include "core/fs/file_error.h"
#include "core/fs/name_rules.h"
#include "core/fs/tree_walk.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/symlinks.h"

namespace trovalen {

namespace {

constexpr std::int64_t PROGRESS_EVERY = 500;
constexpr int SCAN_READ_AHEAD_THREADS = 4;
constexpr int INDEX_READ_AHEAD_THREADS = 4;
constexpr int COUNT_READ_AHEAD_THREADS = 2;

// Names in a listing that equal another's once their case is folded, which a destination that
// ignores case cannot hold apart. A name the patterns leave out is never copied, so it collides
// with nothing.
struct CaseCollisions {
    // Files colliding only with other files: none of them is copied, since which one the
    // listing gives first may change from run to run.
    std::unordered_set<std::string> files;
    // Everything colliding with a folder, but the first such folder by name (the one entered):
    // the folder's files would otherwise be merged with another's, one replacing the other.
    std::unordered_set<std::string> left_out;
};

CaseCollisions case_collisions(const std::vector<platform::DirEntry>& entries,
                               const WalkFolder& folder, const ExcludePatterns* exclude) {
    struct Group {
        int count = 0;
        const std::string* first_folder = nullptr;
    };
    auto counts = [&](const platform::DirEntry& entry) {
        const bool is_folder = entry.type == platform::EntryType::folder;
        return (entry.type == platform::EntryType::file || is_folder) &&
               (exclude == nullptr || !exclude->excluded(folder.relative, entry.name, is_folder));
    };
    std::unordered_map<std::string, Group> groups;
    for (const auto& entry : entries) {
        if (!counts(entry)) {
            continue;
        }
        Group& group = groups[platform::fold_letter_case(entry.name)];
        ++group.count;
        if (entry.type == platform::EntryType::folder &&
            (group.first_folder == nullptr || entry.name < *group.first_folder)) {
            group.first_folder = &entry.name;
        }
    }
    CaseCollisions out;
    for (const auto& entry : entries) {
        if (!counts(entry)) {
            continue;
        }
        const Group& group = groups[platform::fold_letter_case(entry.name)];
        if (group.count < 2) {
            continue;
        }
        if (group.first_folder == nullptr) {
            out.files.insert(entry.name);
        } else if (&entry.name != group.first_folder) {
            out.left_out.insert(entry.name);
        }
    }
    return out;
}

// A destination that lies inside the source by what the folders are, not by how their paths
// read: reached through a bind mount of the source (or another mount of its file system), the
// destination's text is nowhere under the source's, and a walk of the source would copy the
// backup into itself one level deeper every run. The destination and each folder above it are
// compared with the source by identity; where one of them is the source, the destination's
// rest below it is where a walk of the source meets it, and is left out there.
void skip_destination_by_identity(const std::string& source, const std::string& dest,
                                  WalkOptions& options) {
    platform::FileIdentity root;
    if (source.empty() || dest.empty() || platform::file_identity(source, root)) {
        return;
    }
    std::string folder = dest;
    for (;;) {
        platform::FileIdentity identity;
        if (!platform::file_identity(folder, identity) && identity == root) {
            const std::optional<std::string> below = platform::relative_path(dest, folder);
            if (below && !below->empty()) {
                options.skip.push_back(
                    platform::case_fold_path(platform::join_path(source, *below)));
            }
            return;
        }
        std::string parent = platform::parent_path(folder);
        if (parent.empty() || parent == folder) {
            return;
        }
        folder = std::move(parent);
    }
}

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
    // And what the set's patterns leave out, matched by the case rule of each source's own
    // file system. An invalid pattern fails the run before anything is walked.
    std::vector<ExcludePatterns> patterns(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i) {
        source_options[i].skip = {skip};
        skip_folders_inside(sources[i], {dest, BASE_DIR()}, source_options[i]);
        skip_destination_by_identity(sources[i], dest, source_options[i]);
        if (!c.set().exclude.empty() && !sources[i].empty()) {
            try {
                patterns[i] = exclude_patterns_for(c.set().exclude, sources[i]);
            } catch (const std::invalid_argument& fault) {
                throw std::runtime_error(fault.what());
            }
            if (!patterns[i].empty()) {
                source_options[i].exclude = &patterns[i];
            }
        }
    }

    // Declared before the threads, so that an early exit joins them before it goes.
    DestIndex index;
    IndexProgress progress;
    if (full) {
        progress.complete();  // nothing to wait for
    }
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
            options.exclude = source_options[i].exclude;
            total += count_tree(sources[i], options, total, PROGRESS_EVERY, on_count);
        }
        c.update([&](ProgressInfo& p) { p.files_scan_total = total; });
    });
    // With a cache to refresh, the index itself tells how many files the destination holds, and
    // walking the destination once more only to count them would list every folder of it.
    platform::FileStatus cache_status;
    // A run that keeps versions neither reads nor writes the destination.
    const bool count_dest =
        !c.versions() &&
        (full || platform::file_status(dest_cache_path(dest), cache_status, false) ||
         cache_status.type != platform::EntryType::file);
    if (count_dest) {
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
    }
    if (!full) {
        threads.start([&] {
            IndexContext context;
            context.cancel = cancel;
            context.save = !c.preview();
            // The run holds the destination's lock: what its walk meets of killed runs is theirs.
            context.remove_leftovers = !c.preview();
            context.read_ahead_threads = INDEX_READ_AHEAD_THREADS;
            context.on_indexed = [&](std::int64_t count) {
                c.update([&](ProgressInfo& p) { p.files_dest_indexed = count; });
                c.emit_progress();
            };
            context.on_unreadable = [&](const std::string& path, const std::error_code& error) {
                progress.unreadable(path, error);
            };
            context.on_folder_final = [&](const std::string& folder,
                                          const DestIndex::FolderEntry& entry) {
                progress.folder_final(folder, entry);
            };
            // The walk must never wait for an index that will not come.
            struct Done {
                IndexProgress& progress;
                ~Done() { progress.complete(); }
            } done{progress};
            if (!count_dest) {
                context.on_total = [&](std::int64_t total) {
                    c.update([&](ProgressInfo& p) { p.files_dest_total = total; });
                    c.emit_progress();
                };
            }
            index_dest_fast(dest, context, index);
            if (!count_dest) {
                const std::int64_t total = regular_file_count(index);
                c.update([&](ProgressInfo& p) { p.files_dest_total = total; });
            }
        });
    }

    // The source walks, on this thread.
    ScanQueue queue(full, index, progress, cancel);
    // Where the destination's file system is known by its type to keep exact times, a later
    // source time by any amount is an edit; elsewhere the slack follows what its times show.
    if (!full) {
        queue.set_exact_times_test(
            [&dest] { return platform::folder_keeps_coarse_times(dest, false) == false; });
    }
    // The folder the walk is in; it goes to the change test when the walk leaves it.
    PendingFolder current;
    _folders.clear();
    _left_out.clear();
    bool has_subfolders = false;  // the folder being visited has a folder to enter
    auto leave_folder = [&] {
        // Only a folder with nothing below it to copy is made for itself: any other is made
        // with what is copied into it, and one error is enough when that fails.
        current.make = current.files.empty() && !has_subfolders && !current.source.empty() &&
                       !current.single_file;
        has_subfolders = false;
        queue.add(std::move(current));
        current = PendingFolder();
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
        platform::folder_folds_case(c.versions() ? c.snapshot_root() : dest, !c.preview())
            .value_or(platform::folds_case());
    // Names the destination's file system cannot hold are told as such before anything is
    // written under them; the file system is asked only when a name holds such a character.
    const bool timestamp_only =
        c.set().timestamp_mode == SnapshotMode::timestamp_only || c.versions();
    NameFit name_fit(timestamp_only && !c.snapshot_dir().empty()
                         ? platform::parent_path(c.snapshot_dir())
                         : dest,
                     !c.preview());
    auto report_name_not_allowed = [&](const std::string& path) {
        c.report_file_error(path, ErrorKind::os,
                            name_not_allowed_message(path, NameTarget::destination));
    };
    WalkHooks hooks;
    // Names of the folder being visited that collide with a folder's in letter case.
    std::unordered_set<std::string> case_left_out;
    auto report_case_collision = [&](const std::string& path) {
        c.report_file_error(path, ErrorKind::file_exists,
                            "'" + path +
                                "' and a folder beside it differ only in letter case, which "
                                "the destination cannot tell apart; only that folder is "
                                "copied until one of them is renamed");
    };
    hooks.on_subfolder = [&](const WalkFolder&, const platform::DirEntry& entry,
                             WalkFolder& child) {
        if (!name_fit.fits(entry.name)) {
            report_name_not_allowed(child.path);  // with everything below it
            return false;
        }
        if (case_left_out.count(entry.name) != 0) {
            report_case_collision(child.path);  // with everything below it
            return false;
        }
        has_subfolders = true;
        return true;
    };
    // Only sets of several sources can hold one path twice.
    SourceOverlap overlap;
    const bool several = sources.size() > 1;
    std::size_t source_number = 0;
    hooks.on_folder = [&](const WalkFolder& folder, const FolderListing& listing) {
        if (several) {
            overlap.folder(source_number, folder.path, folder.mapped, listing.entries);
        }
        // The folder before is complete: the walk lists a folder's files before it enters the
        // next one.
        leave_folder();
        queue.advance();
        current.source = folder.path;
        current.dest_folder = folder.mapped;
        case_left_out.clear();
        if (dest_folds_case) {
            CaseCollisions collisions = case_collisions(listing.entries, folder, options.exclude);
            current.colliding = std::move(collisions.files);
            case_left_out = std::move(collisions.left_out);
        }
    };
    const bool copy_links = platform::copies_symbolic_links();
    hooks.on_other = [&](const WalkFolder& folder, const platform::DirEntry& entry) {
        const std::string path = platform::join_path(folder.path, entry.name);
        if (entry.type != platform::EntryType::symlink) {
            _left_out.emplace_back(path,
                                   "a special file (a device, a named pipe or a socket) "
                                   "holds no data to back up");
            return;
        }
        if (!copy_links) {
            _left_out.emplace_back(path, "symbolic links are not copied on this system");
            return;
        }
        platform::FileStatus status;
        if (std::error_code error = platform::file_status(path, status, false)) {
            if (error != std::errc::no_such_file_or_directory) {
                source_unreadable.push_back({path, error});
            }
            return;
        }
        if (status.type != platform::EntryType::symlink) {
            return;  // replaced since it was listed: the next run sees what it is now
        }
        if (!name_fit.fits(entry.name)) {
            report_name_not_allowed(path);
            return;
        }
        // Copied as a link, never followed; compared by its own size and time, marked so that
        // it never equals a regular file.
        current.add(entry.name, status.size | LINK_SIZE_BIT, status.mtime);
    };
    hooks.on_error = [&](const WalkFolder& folder, const std::string& name,
                         const std::error_code& error) {
        source_unreadable.push_back(
            {name.empty() ? folder.path : platform::join_path(folder.path, name), error});
    };
    if (c.collecting_left_out()) {
        hooks.on_excluded = [&](const WalkFolder& folder, const platform::DirEntry& entry) {
            c.note_left_out(platform::join_path(folder.path, entry.name));
        };
    }
    hooks.on_file = [&](const WalkFolder& folder, const platform::DirEntry& entry) {
        if (!entry.has_status) {
            return;  // its status could not be read: on_error has it
        }
        if (!name_fit.fits(entry.name)) {
            report_name_not_allowed(platform::join_path(folder.path, entry.name));
            return;
        }
        if (case_left_out.count(entry.name) != 0) {
            report_case_collision(platform::join_path(folder.path, entry.name));
            return;
        }
        if (current.colliding.count(entry.name) != 0) {
            const std::string path = platform::join_path(folder.path, entry.name);
            c.report_file_error(path, ErrorKind::file_exists,
                                "'" + path +
                                    "' and another name in its folder differ only in letter "
                                    "case, which the destination cannot tell apart; neither is "
                                    "copied until one of them is renamed");
            return;
        }
        if (current.names.size() + entry.name.size() > std::numeric_limits<std::uint32_t>::max()) {
            // Past what a name's place can say: the folder goes on in a second record.
            PendingFolder more;
            more.source = current.source;
            more.dest_folder = current.dest_folder;
            more.colliding = std::move(current.colliding);
            queue.add(std::move(current));
            current = std::move(more);
        }
        current.add(entry.name, entry.size, entry.mtime,
                    entry.file_id | (entry.links > 1 && entry.file_id != 0 ? SHARED_FILE_BIT : 0));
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
        source_number = i;
        if (status.type == platform::EntryType::folder) {
            WalkFolder root;
            root.path = source;
            root.mapped = dest;
            options.skip = source_options[i].skip;
            options.skip_fold_case = source_options[i].skip_fold_case;
            options.skip_resolved = source_options[i].skip_resolved;
            options.exclude = source_options[i].exclude;
            walk_tree(root, options, hooks);
            leave_folder();
        } else if (status.type == platform::EntryType::file &&
                   !name_fit.fits(platform::file_name(source))) {
            report_name_not_allowed(source);
        } else if (status.type == platform::EntryType::file) {
            if (several) {
                overlap.file(i, source, platform::join_path(dest, platform::file_name(source)));
            }
            PendingFolder single;
            single.source = source;
            single.dest_folder = dest;
            single.single_file = true;
            single.add(platform::file_name(source), status.size, status.mtime);
            queue.add(std::move(single));
        } else {
            // A device or a pipe is not a file to back up, and would block a copy.
            _left_out.emplace_back(source,
                                   "a special file (a device, a named pipe or a socket) "
                                   "holds no data to back up");
        }
    }

    threads.join();
    threads.rethrow();
    if (c.cancelled()) {
        return {};
    }
    if (!overlap.found().empty()) {
        // Refused before anything is copied: which of the two the backup kept would change
        // from run to run.
        throw std::runtime_error(shared_paths_message(overlap.found()));
    }
    for (const auto& source : missing) {
        c.update([](ProgressInfo& p) { p.error_count += 1; });
        c.log_error(source, ErrorKind::file_not_found, "Source not found: " + source);
    }
    for (const auto& item : source_unreadable) {
        c.report_file_error(item.path, error_kind(item.error),
                            file_error(item.error, item.path).what());
    }

    std::vector<CopyEntry> entries = queue.finish();
    _folders = std::move(queue.folders());
    for (const auto& [path, reason] : _left_out) {
        c.log_info("Left out '" + path + "': " + reason);
    }
    for (const auto& item : progress.unreadable()) {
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
