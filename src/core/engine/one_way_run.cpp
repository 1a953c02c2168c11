#include "core/engine/one_way_run.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/config/config.h"
#include "core/fs/file_ops.h"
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
    if (!c.scan_step("Scan failed: ", [&] { entries = scan(); })) {
        return;
    }
    const bool timestamp_only = c.set().timestamp_mode == SnapshotMode::timestamp_only;
    const bool also_snapshot = c.set().timestamp_mode == SnapshotMode::standard_and_timestamp;
    if (timestamp_only) {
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
        message = "Completed \xE2\x80\x94 " + std::to_string(p.files_done) + " files copied, " +
                  std::to_string(p.error_count) + " errors";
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
        const bool timestamp_only = _context.set().timestamp_mode == SnapshotMode::timestamp_only;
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

}  // namespace trovalen
