#include "core/run/run_context.h"

#include <algorithm>
#include <system_error>

#include "core/common/date_time.h"
#include "core/fs/engine_constants.h"
#include "core/run/version_store.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen {

namespace {

// Names tried for runs started in one second; beyond these the last one is used as it is.
constexpr int MAX_SNAPSHOT_SUFFIX = 10000;

// A stored snapshot mode this version does not know writes no snapshot.
bool snapshots_on(const Choice<SnapshotMode>& timestamp_mode) {
    return timestamp_mode == SnapshotMode::timestamp_only ||
           timestamp_mode == SnapshotMode::standard_and_timestamp ||
           timestamp_mode == SnapshotMode::versions;
}

}  // namespace

RunContext::RunContext(const BackupSet& set, const std::atomic<bool>& cancel,
                       RunCallbacks callbacks, const std::string& log_file, int copy_threads,
                       bool preview)
    : _set(set),
      _cancel(cancel),
      _callbacks(std::move(callbacks)),
      _copy_threads(copy_threads),
      _preview(preview),
      _log(preview ? std::string() : log_file, set.name),
      // Absolute, so that the guards and the snapshot root never depend on the folder the
      // program was started in (a one-component "bk" would put Timestamp_bk inside it).
      _dest(set.destination.empty() ? std::string() : platform::absolute_path(set.destination)) {
    _flush_each_copy = !platform::can_flush_file_system();
    // Two-way sync writes into its sources too, and reads from its destination.
    _made_folders.add_root(_dest);
    _source_folders.add_root(_dest);
    for (const std::string& source : _set.sources) {
        if (!source.empty()) {
            _made_folders.add_root(platform::absolute_path(source));
            _source_folders.add_root(platform::absolute_path(source));
        }
    }
    if (!snapshots_on(_set.timestamp_mode)) {
        return;
    }
    const std::string stamp = format_local(local_now(), "%Y-%m-%d_%H-%M-%S");
    const std::string root = trovalen::snapshot_root(_set);
    _snapshot_dir = platform::join_path(root, stamp);
    _made_folders.add_root(root);
    _snapshot_root = root;
}

const std::string& RunContext::claim_snapshot_dir() {
    std::lock_guard guard(_snapshot_lock);
    if (_snapshot_claimed || _snapshot_dir.empty() || _preview) {
        return _snapshot_dir;
    }
    _snapshot_claimed = true;
    const std::string stamped = _snapshot_dir;
    _snapshot_base = stamped;
    if (platform::create_directories(platform::parent_path(stamped))) {
        return _snapshot_dir;  // each copy then fails with the system's reason
    }
    int first_attempt = 1;
    if (versions()) {
        // A version's name must sort after every other of its second, also where the retention
        // has removed an earlier one: the newest version is the one named last.
        const std::string base = platform::file_name(stamped);
        for (const auto& version : list_version_folders(platform::parent_path(stamped))) {
            if (version.stamp.compare(0, base.size(), base) == 0) {
                first_attempt = std::max(first_attempt, stamp_run(version.stamp) + 1);
            }
        }
    }
    for (int attempt = first_attempt; attempt <= MAX_SNAPSHOT_SUFFIX; ++attempt) {
        const std::string name = attempt == 1 ? stamped : stamped + "-" + std::to_string(attempt);
        if (platform::exists(name)) {
            continue;  // a completed snapshot of a run started in the same second
        }
        _snapshot_stamped = name;
        _snapshot_dir = name + SNAPSHOT_IN_PROGRESS_SUFFIX;
        // Made, or failed for another reason than the name being taken: in the second case
        // nobody else has the folder either, and the copies report that reason.
        if (platform::create_directory_exclusive(_snapshot_dir) != std::errc::file_exists) {
            break;
        }
    }
    return _snapshot_dir;
}

void RunContext::complete_snapshot() {
    std::string in_progress;
    {
        std::lock_guard guard(_snapshot_lock);
        if (!_snapshot_claimed || _snapshot_stamped.empty() || _preview) {
            return;
        }
        in_progress = _snapshot_dir;
    }
    if (!platform::is_directory(in_progress)) {
        return;  // it could not be made: each copy into it has said why
    }
    // Every copy is done: no folder inside the snapshot is held any more, which on Windows
    // would keep it from being renamed.
    _made_folders.let_go();
    _source_folders.let_go();
    std::error_code error;
    std::string target = _snapshot_stamped;
    for (int attempt = 2; attempt <= MAX_SNAPSHOT_SUFFIX; ++attempt) {
        // Never onto another run's snapshot: one that completed meanwhile under this name
        // keeps it, and this one takes the next.
        error = platform::rename_no_replace(in_progress, target);
        if (error != std::errc::file_exists && error != std::errc::directory_not_empty) {
            break;
        }
        target = _snapshot_base + "-" + std::to_string(attempt);
    }
    if (error) {
        report_file_error(in_progress, error_kind(error),
                          "the snapshot could not be given its name '" + target +
                              "', so it still says it is in progress: " + error.message());
        return;
    }
    std::lock_guard guard(_snapshot_lock);
    _snapshot_dir = target;
}

bool RunContext::link_unchanged(const std::string& base, const std::string& target) {
    std::error_code error = platform::hard_link(base, target);
    if (error == std::errc::file_exists) {
        // Only a leftover of this run's own (a retried entry) can hold the name: the link
        // replaces it through a second name, so the folder never lacks the file.
        const std::string temporary = platform::join_path(
            platform::parent_path(target), temporary_name(platform::file_name(target)));
        error = platform::hard_link(base, temporary);
        if (!error) {
            error = platform::rename_replace(temporary, target);
            if (error) {
                platform::remove_quietly(temporary);
            }
        }
    }
    if (!error) {
        _linked.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    if (platform::hard_links_unavailable(error)) {
        _links_unavailable.store(true, std::memory_order_relaxed);
    }
    return false;  // copied instead, which reports what still fails
}

std::string RunContext::snapshot_path(const std::string& destination_path) {
    claim_snapshot_dir();
    if (auto relative = platform::relative_path(destination_path, _dest)) {
        return relative->empty() ? _snapshot_dir : platform::join_path(_snapshot_dir, *relative);
    }
    return platform::join_path(_snapshot_dir, platform::file_name(destination_path));
}

void RunContext::emit_progress() {
    ProgressInfo copy;
    {
        std::lock_guard guard(_progress_lock);
        copy = _progress;
    }
    if (_callbacks.on_progress) {
        try {
            _callbacks.on_progress(copy);
        } catch (...) {
            // A receiver's failure must not end the run.
        }
    }
}

void RunContext::complete(bool success, const std::string& message) {
    // A run whose entries never reached its log says so in its result, where the user looks.
    std::string result = message;
    if (const std::string failure = _log.write_failure(); !failure.empty()) {
        result += "\nThe log could not be written (" + failure + "): " + _log.path();
    }
    if (_callbacks.on_complete) {
        _callbacks.on_complete(success, result);
    }
}

void RunContext::log_error(const std::string& path, ErrorKind kind, const std::string& text) {
    _log.error(path, std::string(to_text(kind)), text);
    _note_log_failure();
}

void RunContext::log_info(const std::string& message) {
    _log.info(message);
    _note_log_failure();
}

void RunContext::_note_log_failure() {
    if (!_log.write_failure().empty()) {
        update([](ProgressInfo& p) { p.log_unwritten = true; });
    }
}

void RunContext::report_file_error(const std::string& path, ErrorKind kind,
                                   const std::string& text) {
    update([](ProgressInfo& p) { p.error_count += 1; });
    log_error(path, kind, text);
    if (_callbacks.on_error) {
        try {
            _callbacks.on_error(_set.name, path, std::string(to_text(kind)) + ": " + text);
        } catch (...) {
            // A receiver's failure must not end the run.
        }
    }
}

bool RunContext::scan_step(const std::string& failure_prefix, const std::function<void()>& scan) {
    try {
        scan();
    } catch (const std::exception& error) {
        const std::string message = failure_prefix + error.what();
        log_info(message);
        complete(false, message);
        return false;
    }
    if (cancelled()) {
        complete(false, SCAN_CANCELLED);
        return false;
    }
    return true;
}

void RunContext::begin_copy_phase(std::int64_t files_total, std::int64_t bytes_total) {
    update([&](ProgressInfo& p) {
        p.phase = RunPhase::copying;
        p.files_total = files_total;
        p.bytes_total = bytes_total;
    });
    emit_progress();
    _speed.start();
}

void RunContext::flush_written(const std::vector<std::string>& also) {
    std::int64_t written = 0;
    // A hard link writes no data: the file's bytes reached the disk with the version they were
    // copied into, and a version whose rename a power cut loses is only a leftover in progress.
    update([&](ProgressInfo& p) { written = p.files_done - _linked.load(); });
    if (_flush_each_copy || _preview || written == 0) {
        return;
    }
    // A run with snapshots only may write nothing into the destination itself.
    std::vector<const std::string*> folders = {&_dest, &_snapshot_dir};
    for (const std::string& folder : also) {
        folders.push_back(&folder);
    }
    for (const std::string* folder : folders) {
        if (folder->empty() || !platform::is_directory(*folder)) {
            continue;
        }
        if (std::error_code error = platform::flush_file_system(*folder)) {
            report_file_error(
                *folder, error_kind(error),
                "what the run wrote could not be flushed to the disk: " + error.message());
        }
    }
}

bool RunContext::copy(const std::string& source, const std::string& dest, bool interruptible,
                      const CopyChecks& checks, const char* temporary_suffix) {
    CopyOptions options;
    options.temporary_suffix = temporary_suffix;
    options.flush = _flush_each_copy;
    options.cancel = interruptible ? &_cancel : nullptr;
    options.checks = checks;
    options.dest_folder = _made_folders.parent_of(dest);
    options.source_folder = _source_folders.parent_of(source);
    options.copy_user_attributes = true;
    // As cp -a run by root: the copy keeps its owner, so no other user's file turns into one
    // of root's (a setuid program of a user's becoming root's). Not running as root, the
    // copy is the user's own and loses setuid and setgid (platform layer).
    options.keep_owner = true;
    options.modes_not_kept = &_modes_not_kept;
    return copy_file(source, dest, options);
}

void RunContext::warn_modes_not_kept() {
    if (_modes_warned || !_modes_not_kept.load()) {
        return;
    }
    _modes_warned = true;
    log_info(
        "Warning: the destination's file system cannot hold permission bits; the copies "
        "there have the permissions it gives every file");
}

void RunContext::keep_folder_metadata(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<const std::pair<std::string, std::string>*> order;
    order.reserve(pairs.size());
    for (const auto& pair : pairs) {
        order.push_back(&pair);
    }
    // Deepest first: a folder made read-only must not keep its subfolders from being set.
    std::sort(order.begin(), order.end(),
              [](const auto* a, const auto* b) { return a->first.size() > b->first.size(); });
    bool modes_refused = false;
    for (const auto* pair : order) {
        if (cancelled()) {
            return;
        }
        platform::FileStatus source;
        // The source folder itself: a link put at its name gives nothing to take.
        if (platform::file_status(pair->second, source, false) ||
            source.type != platform::EntryType::folder) {
            continue;
        }
        try {
            std::shared_ptr<const platform::OpenFolder> folder = _made_folders.folder(pair->first);
            if (!folder) {
                continue;
            }
            // Times only for folders this run made: the destination index trusts a folder whose
            // time has not moved since its last listing, and an older time put back onto a
            // folder that was there, and that the run has just written into, could be the one
            // its listing was cached with.
            if (std::error_code error =
                    folder->set_metadata(source, true, _made_folders.made(pair->first))) {
                if (error == std::errc::operation_not_permitted ||
                    error == std::errc::function_not_supported ||
                    error == std::errc::not_supported) {
                    modes_refused = true;
                    continue;
                }
                log_error(
                    pair->first, error_kind(error),
                    "the folder's times and permissions could not be set: " + error.message());
            }
        } catch (const std::exception& error) {
            log_error(pair->first, failure_kind(error), error.what());
        }
    }
    if (modes_refused) {
        _modes_not_kept.store(true);
    }
    warn_modes_not_kept();
}

void RunContext::count_done(std::int64_t bytes) {
    update([&](ProgressInfo& p) {
        p.files_done += 1;
        p.bytes_done += bytes;
        _speed.update(p);
    });
}

void RunContext::note_left_out(std::string path) {
    std::lock_guard guard(_left_out_lock);
    if (_left_out != nullptr) {
        _left_out->push_back(std::move(path));
    }
}

}  // namespace trovalen
