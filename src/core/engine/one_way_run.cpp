#include "core/engine/one_way_run.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/common/date_time.h"
#include "core/config/config.h"
#include "core/engine/dest_indexing.h"
#include "core/fs/engine_constants.h"
#include "core/fs/file_ops.h"
#include "core/run/version_store.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen {

namespace {

// Whether target, where first was copied, holds what first's source holds now (its size and
// time), so that another name of that very source file can be linked to it.
bool holds_copy_of(const CopyEntry& first, const std::string& target, const CopyEntry& entry) {
    platform::FileIdentity one;
    platform::FileIdentity two;
    platform::FileStatus source;
    platform::FileStatus copy;
    return !platform::file_identity(first.source, one, false) &&
           !platform::file_identity(entry.source, two, false) && one == two &&
           !platform::file_status(first.source, source, false) &&
           !platform::file_status(target, copy, false) && copy.type == platform::EntryType::file &&
           copy.size == source.size && copy.mtime == source.mtime;
}

}  // namespace

void OneWayRun::run() {
    RunContext& c = _context;
    c.update([](ProgressInfo& p) { p = ProgressInfo{}; });
    c.emit_progress();

    std::vector<CopyEntry> entries;
    const bool versions = c.versions();
    if (versions) {
        _start_base_index();
    }
    struct JoinBase {
        std::thread& thread;
        ~JoinBase() {
            if (thread.joinable()) {
                thread.join();
            }
        }
    } join_base{_base_indexing};
    if (!c.scan_step("Scan failed: ", [&] { entries = scan(); })) {
        return;
    }
    if (_base_indexing.joinable()) {
        _base_indexing.join();
    }
    // A run that keeps versions writes only into its new version, as one with snapshots only.
    const bool timestamp_only = c.set().timestamp_mode == SnapshotMode::timestamp_only || versions;
    const bool also_snapshot = c.set().timestamp_mode == SnapshotMode::standard_and_timestamp;
    if (versions) {
        _map_to_version(entries);
    } else if (timestamp_only) {
        for (auto& entry : entries) {
            entry.destination = c.snapshot_path(entry.destination);
        }
    }

    // The further names of a file with several (hard links) are linked to its first name's
    // copy once the copies are done, so that the backup holds one file under them too.
    std::vector<std::pair<CopyEntry, std::size_t>> further;  // with the index of the first
    {
        std::unordered_map<std::uint64_t, std::size_t> first;
        std::vector<CopyEntry> kept;
        kept.reserve(entries.size());
        for (auto& entry : entries) {
            if (entry.shared_id != 0) {
                auto [at, added] = first.emplace(entry.shared_id, kept.size());
                if (!added) {
                    further.emplace_back(std::move(entry), at->second);
                    continue;
                }
            }
            kept.push_back(std::move(entry));
        }
        entries = std::move(kept);
    }
    // Another name for first's copy at target where it holds the source as it is now, a copy
    // of its own otherwise (where the destination holds no hard links, or the first failed).
    auto name_again = [&](const CopyEntry& entry, const CopyEntry& first, const std::string& target,
                          const std::string& first_target, bool interruptible) {
        c.make_parent(target);
        if (holds_copy_of(first, first_target, entry) && link_copy(first_target, target)) {
            return true;
        }
        return c.copy_entry(entry, target, interruptible);
    };

    // A destination that cannot be made fails the run once, with its reason, rather than once
    // for every file that would have gone there.
    if (!entries.empty()) {
        const std::string& root = timestamp_only ? c.claim_snapshot_dir() : c.dest();
        std::error_code error;
        if (!platform::is_directory(root)) {
            error = platform::create_directories(root);
            if (!error && !platform::is_directory(root)) {
                error = std::make_error_code(std::errc::not_a_directory);
            }
        }
        if (error) {
            const std::string message =
                "Destination could not be created: '" + root + "': " + error.message();
            c.log_info(message);
            c.complete(false, message);
            return;
        }
    }

    std::int64_t bytes_total = 0;
    for (const auto& entry : entries) {
        bytes_total += entry.size;
    }
    for (const auto& [entry, first] : further) {
        bytes_total += entry.size;
    }
    c.begin_copy_phase(static_cast<std::int64_t>(entries.size() + further.size()), bytes_total);
    c.make_new_folders_private();

    if (c.copy_threads() > 1 && entries.size() > 1) {
        c.copy_parallel(entries);
    } else {
        _copy_sequential(entries);
    }

    for (const auto& [entry, first] : further) {
        if (c.cancelled()) {
            break;
        }
        try {
            if (name_again(entry, entries[first], entry.destination, entries[first].destination,
                           true)) {
                c.count_done(entry.size);
            }
        } catch (const std::exception& error) {
            c.report_file_error(entry.source, failure_kind(error), error.what());
        }
        c.emit_progress();
    }

    if (c.cancelled()) {
        c.update([](ProgressInfo& p) { p.phase = RunPhase::cancelled; });
        c.emit_progress();
        c.complete(false, "Backup cancelled.");
        return;
    }

    // Folders with nothing of their own to copy, empty ones among them, are kept too.
    for (const auto& [folder, source] : _folders) {
        try {
            if (!timestamp_only) {
                c.make_folder(folder);
            }
            if (timestamp_only || also_snapshot) {
                c.make_folder(c.snapshot_path(folder));
            }
        } catch (const std::exception& error) {
            c.report_file_error(source, failure_kind(error), error.what());
        }
    }

    if (also_snapshot) {
        // Whole copies into the new snapshot folder: not interruptible, not counted as files
        // done, no progress. A copy that fails is an error of the run like any other: the
        // snapshot lacks that file.
        for (const auto& entry : entries) {
            const std::string target = c.snapshot_path(entry.destination);
            try {
                c.make_parent(target);
                c.copy_entry(entry, target, false);
            } catch (const std::exception& error) {
                c.report_file_error(entry.source, failure_kind(error), error.what());
            }
        }
        for (const auto& [entry, first] : further) {
            try {
                (void)name_again(entry, entries[first], c.snapshot_path(entry.destination),
                                 c.snapshot_path(entries[first].destination), false);
            } catch (const std::exception& error) {
                c.report_file_error(entry.source, failure_kind(error), error.what());
            }
        }
    }
    if (timestamp_only || also_snapshot) {
        c.complete_snapshot();
    }
    if (versions && c.links_unavailable()) {
        c.log_info(
            "This version takes full space: files unchanged since the version before "
            "were copied, as hard links could not be made in '" +
            c.snapshot_root() + "'");
    }
    if (versions) {
        _prune_versions();
    }

    // The folders written into take their sources' modes and times once their files are in.
    std::vector<std::pair<std::string, std::string>> folders;
    {
        std::unordered_set<std::string> seen;
        auto add_folders = [&](const std::string& source, const std::string& destination,
                               const std::string& root) {
            std::string to = platform::parent_path(destination);
            std::string from = platform::parent_path(source);
            while (to.size() > root.size() && !from.empty() && platform::relative_path(to, root) &&
                   seen.insert(to).second) {
                folders.emplace_back(to, from);
                to = platform::parent_path(to);
                from = platform::parent_path(from);
            }
        };
        for (const auto& [entry, first] : further) {
            entries.push_back(entry);  // the copying is done: their folders are kept alike
        }
        for (const auto& entry : entries) {
            const std::string& root = timestamp_only ? c.snapshot_dir() : c.dest();
            add_folders(entry.source, entry.destination, root);
            if (also_snapshot) {
                add_folders(entry.source, c.snapshot_path(entry.destination), c.snapshot_dir());
            }
        }
    }
    c.keep_folder_metadata(folders);

    c.flush_written();
    const double elapsed = c.copy_elapsed();
    std::string message;
    c.update([&](ProgressInfo& p) {
        p.phase = RunPhase::done;
        if (versions) {
            // Linked files cost no copy: they are told apart from the files copied.
            message = "Completed \xE2\x80\x94 " + std::to_string(p.files_done - c.linked()) +
                      " files copied, " + std::to_string(c.linked()) + " unchanged linked, " +
                      std::to_string(p.error_count) + " errors";
        } else {
            message = "Completed \xE2\x80\x94 " + std::to_string(p.files_done) + " files copied, " +
                      std::to_string(p.error_count) + " errors";
        }
        if (!_left_out.empty()) {
            message += ", " + std::to_string(_left_out.size()) + " left out";
        }
        message += ", elapsed " + format_time(elapsed);
    });
    c.emit_progress();
    c.log_info(message);
    c.complete(true, message);
}

void OneWayRun::_copy_sequential(const std::vector<CopyEntry>& entries) {
    RunContext& c = _context;
    for (const auto& entry : entries) {
        if (c.cancelled()) {
            return;  // the run reports the cancellation
        }
        c.update([&](ProgressInfo& p) { p.current_file = entry.source; });
        c.emit_progress();
        try {
            c.make_parent(entry.destination);
            if (!c.copy_entry(entry, entry.destination, true)) {
                return;
            }
            c.count_done(entry.size);
            c.emit_progress();
        } catch (const std::exception& error) {
            c.report_file_error(entry.source, failure_kind(error), error.what());
            c.emit_progress();
        }
    }
}

bool OneWayRun::plan(std::vector<PlannedOperation>& operations, std::string& error) {
    try {
        std::vector<CopyEntry> entries = scan();
        if (_context.cancelled()) {
            error = RunContext::SCAN_CANCELLED;
            return false;
        }
        const bool timestamp_only =
            _context.set().timestamp_mode == SnapshotMode::timestamp_only || _context.versions();
        operations.reserve(entries.size());
        for (auto& entry : entries) {
            PlannedOperation operation;
            operation.kind = OperationKind::copy;
            operation.source = std::move(entry.source);
            operation.target = timestamp_only ? _context.snapshot_path(entry.destination)
                                              : std::move(entry.destination);
            operation.size = entry.size;
            operations.push_back(std::move(operation));
        }
        return true;
    } catch (const std::exception& failure) {
        error = std::string("Scan failed: ") + failure.what();
        operations.clear();
        return false;
    }
}

void OneWayRun::_start_base_index() {
    RunContext& c = _context;
    _base.clear();
    _base_index.clear();
    const std::vector<VersionFolder> folders = list_version_folders(c.snapshot_root());
    for (const VersionFolder& version : folders) {
        if (!version.in_progress) {
            if (_base.empty()) {
                _base = version.folder;
            }
        } else if (!c.preview()) {
            // The run holds the root's lock, so no live run owns it: a killed run's version,
            // never whole, never a base.
            if (std::error_code error = remove_tree(version.folder, c.copy_threads())) {
                c.log_info("A version left in progress could not be removed: '" + version.folder +
                           "': " + error.message());
            } else {
                c.log_info("Removed the version left in progress by a run that did not end: '" +
                           version.folder + "'");
            }
        }
    }
    if (_base.empty()) {
        return;
    }
    _base_indexing = std::thread([this] {
        IndexContext context;
        context.cancel = &_context.cancel_flag();
        context.save = !_context.preview();
        try {
            index_dest_fast(_base, context, _base_index);
        } catch (const std::exception&) {
            // A version that cannot be read is no base: every file is copied.
            _base_index.clear();
        }
    });
}

void OneWayRun::_map_to_version(std::vector<CopyEntry>& entries) {
    RunContext& c = _context;
    if (entries.empty()) {
        return;  // nothing to keep: no version is made
    }
    const std::string& dest = c.dest();
    const std::string& version = c.claim_snapshot_dir();
    const char separator = platform::path_separator();
    // The scan maps every file below the destination, so its path there is the destination's
    // text, one separator and the rest: the rest is cut off instead of worked out again for each
    // of a hundred thousand files.
    const std::size_t cut =
        dest.empty() || dest.back() == separator ? dest.size() : dest.size() + 1;
    for (auto& entry : entries) {
        std::optional<std::string> relative;
        if (entry.destination.size() > cut &&
            entry.destination.compare(0, dest.size(), dest) == 0 &&
            entry.destination[cut - 1] == separator) {
            relative = entry.destination.substr(cut);
        } else {
            relative = platform::relative_path(entry.destination, dest);
        }
        if (!relative || relative->empty() || version.empty()) {
            entry.destination = c.snapshot_path(entry.destination);
            continue;
        }
        if (!_base.empty() && !entry.link) {
            std::string base_path = _base;
            base_path += separator;
            base_path += *relative;
            const IndexedFile* file = _base_index.find(base_path);
            if (file != nullptr && (file->size & LINK_SIZE_BIT) == 0 &&
                file->size == static_cast<std::uint64_t>(entry.size) &&
                file->mtime == entry.mtime) {
                entry.link_from = std::move(base_path);
            }
        }
        std::string target = version;
        target += separator;
        target += *relative;
        entry.destination = std::move(target);
    }
}

void OneWayRun::_prune_versions() {
    RunContext& c = _context;
    RetentionRule rule;
    rule.keep = c.set().versions_keep.value_or(VersionsKeep::all);
    rule.last = c.set().versions_keep_last;
    if (rule.keep == VersionsKeep::all || c.preview() || c.cancelled()) {
        return;
    }
    std::int64_t errors = 0;
    c.update([&](ProgressInfo& p) { errors = p.error_count; });
    if (errors > 0) {
        // A source that was missing or unreadable is absent from this version: the older
        // versions that still hold it are not thinned out on its account.
        c.log_info("No version removed: the run had errors");
        return;
    }
    std::vector<VersionFolder> complete;
    std::vector<std::int64_t> times;
    for (auto& version : list_version_folders(c.snapshot_root())) {
        if (version.in_progress) {
            continue;  // another run's, or a killed one's: the next run of this set removes it
        }
        const auto seconds = stamp_seconds(version.stamp);
        if (!seconds) {
            continue;
        }
        times.push_back(*seconds);
        complete.push_back(std::move(version));
    }
    const LocalDateTime now_local = local_now();
    const std::int64_t now = stamp_seconds(format_local(now_local, "%Y-%m-%d_%H-%M-%S"))
                                 .value_or(times.empty() ? 0 : times.front());
    const std::vector<bool> keep = versions_to_keep(times, now, rule);
    const std::string rule_text =
        rule.keep == VersionsKeep::last ? "last " + std::to_string(rule.last) : "smart";
    for (std::size_t i = 0; i < complete.size(); ++i) {
        if (keep[i]) {
            continue;
        }
        // Named in progress first, so that a removal cut short never leaves a version that
        // passes for whole.
        const std::string doomed = complete[i].folder + SNAPSHOT_IN_PROGRESS_SUFFIX;
        if (std::error_code error = platform::rename_no_replace(complete[i].folder, doomed)) {
            c.report_file_error(complete[i].folder, error_kind(error),
                                "the version could not be removed: " + error.message());
            continue;
        }
        if (std::error_code error = remove_tree(doomed, c.copy_threads())) {
            c.report_file_error(doomed, error_kind(error),
                                "the version was not removed completely: " + error.message());
            continue;
        }
        c.log_info("Removed version " + complete[i].stamp + " (keep " + rule_text + ")");
    }
}

}  // namespace trovalen
