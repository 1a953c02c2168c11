// The engine object and the one-way run: worker thread, copy phases, snapshots and the run's
// completion.
#include "core/engine/backup_engine.h"

#include <chrono>

#include "core/common/date_time.h"
#include "platform/platform.h"

namespace trovalen {

namespace {

std::string run_mode(const std::string& mode) {
    if (mode == "full" || mode == "sync") {
        return mode;
    }
    return "incremental";
}

bool snapshots_on(const std::string& timestamp_mode) {
    return timestamp_mode == "timestamp_only" || timestamp_mode == "standard_and_timestamp";
}

}  // namespace

BackupEngine::BackupEngine(BackupSet set, std::string mode, ProgressCallback on_progress,
                           CompleteCallback on_complete, ErrorCallback on_error,
                           std::string log_file, int copy_threads)
    : _set(std::move(set)),
      _mode(run_mode(mode)),
      _on_progress(std::move(on_progress)),
      _on_error(std::move(on_error)),
      _log_file(std::move(log_file)),
      _copy_threads(copy_threads),
      _log(_log_file, _set.name) {
    // Every completion, the two-way sync's included, passes through here: the receiver hears
    // of a run exactly once, and its failure cannot end the worker thread.
    _on_complete = [this, receiver = std::move(on_complete)](bool success,
                                                             const std::string& message) {
        if (_completed.exchange(true)) {
            return;
        }
        if (receiver) {
            try {
                receiver(success, message);
            } catch (...) {
            }
        }
    };
}

BackupEngine::~BackupEngine() {
    cancel();
    wait(-1);
}

void BackupEngine::start() {
    std::lock_guard guard(_worker_lock);
    if (_worker.joinable() || _finished) {
        return;  // an engine serves one run
    }
    try {
        _worker = std::thread([this] { _run(); });
    } catch (const std::system_error& error) {
        _finished = true;
        _on_complete(false, std::string("Scan failed: ") + error.what());
    }
}

void BackupEngine::cancel() {
    _cancel.store(true);
}

bool BackupEngine::wait(int timeout_ms) {
    std::unique_lock guard(_worker_lock);
    if (!_worker.joinable()) {
        return true;
    }
    auto finished = [&] { return _finished; };
    if (timeout_ms < 0) {
        _finished_cv.wait(guard, finished);
    } else if (!_finished_cv.wait_for(guard, std::chrono::milliseconds(timeout_ms), finished)) {
        return false;
    }
    // The worker has nothing left to do but return.
    _worker.join();
    return true;
}

bool BackupEngine::_scan_step(const std::string& failure_prefix,
                              const std::function<void()>& scan) {
    try {
        scan();
    } catch (const std::exception& error) {
        const std::string message = failure_prefix + error.what();
        _log_info(message);
        _on_complete(false, message);
        return false;
    }
    if (_cancel.load()) {
        _on_complete(false, SCAN_CANCELLED);
        return false;
    }
    return true;
}

void BackupEngine::_emit_progress() {
    ProgressInfo copy;
    {
        std::lock_guard guard(_progress_lock);
        copy = _progress;
    }
    if (_on_progress) {
        try {
            _on_progress(copy);
        } catch (...) {
            // A receiver's failure must not end the run.
        }
    }
}

void BackupEngine::_log_error(const std::string& path, ErrorKind kind, const std::string& text) {
    if (!_dry_run) {
        _log.error(path, std::string(to_text(kind)), text);
    }
}

void BackupEngine::_log_info(const std::string& message) {
    if (!_dry_run) {
        _log.info(message);
    }
}

void BackupEngine::_report_file_error(const std::string& path, ErrorKind kind,
                                      const std::string& text) {
    _update([](ProgressInfo& p) { p.error_count += 1; });
    _log_error(path, kind, text);
    if (_on_error) {
        try {
            _on_error(_set.name, path, std::string(to_text(kind)) + ": " + text);
        } catch (...) {
            // A receiver's failure must not end the run.
        }
    }
}

void BackupEngine::_prepare() {
    _dest = platform::normalize_path(_set.destination);
    _snapshot_dir.clear();
    if (!snapshots_on(_set.timestamp_mode)) {
        return;
    }
    const std::string stamp = format_local(local_now(), "%Y-%m-%d_%H-%M-%S");
    std::string root;
    if (!_set.timestamp_dest.empty()) {
        root = platform::normalize_path(_set.timestamp_dest);
    } else {
        std::string parent = platform::parent_path(_dest);
        if (parent.empty()) {
            parent = _dest;  // a root is its own parent: E:\ gives E:\Timestamp_
        }
        root = platform::join_path(parent, "Timestamp_" + platform::file_name(_dest));
    }
    _snapshot_dir = platform::join_path(root, stamp);
}

std::string BackupEngine::_snapshot_path(const std::string& destination_path) const {
    if (auto relative = platform::relative_path(destination_path, _dest)) {
        return relative->empty() ? _snapshot_dir : platform::join_path(_snapshot_dir, *relative);
    }
    return platform::join_path(_snapshot_dir, platform::file_name(destination_path));
}

void BackupEngine::_run() {
    try {
        _prepare();
        if (_mode == "sync") {
            _run_sync();
        } else {
            _run_one_way();
        }
    } catch (const std::exception& error) {
        _on_complete(false, std::string("Backup failed: ") + error.what());
    } catch (...) {
        _on_complete(false, "Backup failed: unknown error");
    }
    if (!_completed.load()) {
        _on_complete(false, "Backup failed: the run ended without a result");
    }
    {
        std::lock_guard guard(_worker_lock);
        _finished = true;
    }
    _finished_cv.notify_all();
}

void BackupEngine::_run_one_way() {
    _update([](ProgressInfo& p) { p = ProgressInfo{}; });
    _emit_progress();

    std::vector<CopyEntry> entries;
    if (!_scan_step("Scan failed: ", [&] { entries = _scan(); })) {
        return;
    }
    const bool timestamp_only = _set.timestamp_mode == "timestamp_only";
    const bool also_snapshot = _set.timestamp_mode == "standard_and_timestamp";
    if (timestamp_only) {
        for (auto& entry : entries) {
            entry.destination = _snapshot_path(entry.destination);
        }
    }

    std::int64_t bytes_total = 0;
    for (const auto& entry : entries) {
        bytes_total += entry.size;
    }
    _begin_copy_phase(static_cast<std::int64_t>(entries.size()), bytes_total);

    if (_copy_threads > 1 && entries.size() > 1) {
        _copy_parallel(entries);
    } else {
        _copy_sequential(entries);
    }

    if (_cancel.load()) {
        _update([](ProgressInfo& p) { p.phase = "cancelled"; });
        _emit_progress();
        _on_complete(false, "Backup cancelled.");
        return;
    }

    if (also_snapshot) {
        // Whole copies into the new snapshot folder: not interruptible, not counted, no
        // progress; a failure is logged only.
        for (const auto& entry : entries) {
            const std::string target = _snapshot_path(entry.destination);
            try {
                _make_parent(target);
                _copy_file(entry.source, target, false);
            } catch (const std::exception& error) {
                _log_error(entry.source, failure_kind(error), error.what());
            }
        }
    }

    const double elapsed = _copy_elapsed();
    std::string message;
    _update([&](ProgressInfo& p) {
        p.phase = "done";
        message = "Completed \xE2\x80\x94 " + std::to_string(p.files_done) + " files copied, " +
                  std::to_string(p.error_count) + " errors, elapsed " + format_time(elapsed);
    });
    _emit_progress();
    _log_info(message);
    _on_complete(true, message);
}

void BackupEngine::_copy_sequential(const std::vector<CopyEntry>& entries) {
    for (const auto& entry : entries) {
        if (_cancel.load()) {
            return;  // the run reports the cancellation
        }
        _update([&](ProgressInfo& p) { p.current_file = entry.source; });
        _emit_progress();
        try {
            _make_parent(entry.destination);
            if (!_copy_file(entry.source, entry.destination, true)) {
                return;
            }
            _count_done(entry.size);
            _emit_progress();
        } catch (const std::exception& error) {
            _report_file_error(entry.source, failure_kind(error), error.what());
            _emit_progress();
        }
    }
}

bool BackupEngine::plan(std::vector<PlannedOperation>& operations, std::string& error) {
    operations.clear();
    error.clear();
    // A preview writes nothing; a run started afterwards writes as usual.
    struct DryRun {
        explicit DryRun(bool& flag) : _flag(flag) { _flag = true; }
        ~DryRun() { _flag = false; }
        bool& _flag;
    } dry_run(_dry_run);
    try {
        _prepare();
        if (_mode == "sync") {
            return _plan_sync(operations, error);
        }
        std::vector<CopyEntry> entries = _scan();
        if (_cancel.load()) {
            error = SCAN_CANCELLED;
            return false;
        }
        const bool timestamp_only = _set.timestamp_mode == "timestamp_only";
        operations.reserve(entries.size());
        for (auto& entry : entries) {
            PlannedOperation operation;
            operation.kind = "copy";
            operation.source = std::move(entry.source);
            operation.target =
                timestamp_only ? _snapshot_path(entry.destination) : std::move(entry.destination);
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
