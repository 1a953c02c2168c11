#include "core/backup/backup_engine.h"

#include <chrono>
#include <optional>

#include "core/engine/one_way_run.h"
#include "core/fs/engine_constants.h"
#include "core/run/run_context.h"
#include "core/run/run_lock.h"
#include "core/run/version_store.h"
#include "core/sync/sync_run.h"
#include "core/sync/sync_state.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen {

namespace {

// The lock of a sync pair, beside the pairs' states in the data folder: one for the two folders
// whichever is the source, since a pair and its swap write into the same two folders.
std::string pair_lock_file(const std::string& a, const std::string& b) {
    std::string first = platform::case_fold_path(a);
    std::string second = platform::case_fold_path(b);
    if (second < first) {
        std::swap(first, second);
    }
    return platform::join_path(sync_state_dir(),
                               hex_digits(fnv1a_64(first + '\n' + second)) + ".lock");
}

}  // namespace

Result<void> take_run_locks(const BackupSet& set, BackupMode mode, const std::string& dest,
                            std::vector<RunLock>& held) {
    std::string folder = dest;
    if (mode == BackupMode::sync) {
        if (set.sources.empty()) {
            return {};  // the sync run reports that itself
        }
        folder = platform::absolute_path(set.destination);
        // A folder of a pair that synced before is not made for its lock: it may be a drive
        // that is not plugged in.
        if (Result<void> there =
                check_sides_there(platform::absolute_path(set.sources.front()), folder);
            !there) {
            return fail("Sync: " + there.error().message);
        }
        const std::string pair_lock =
            pair_lock_file(platform::absolute_path(set.sources.front()), folder);
        (void)platform::create_directories(platform::parent_path(pair_lock));
        platform::FileLock lock;
        const std::error_code error = platform::try_lock_file(pair_lock, lock);
        if (error == std::errc::resource_unavailable_try_again) {
            return fail(run_in_use_message(folder));
        }
        // A data folder that cannot hold the pair's lock leaves the folders' own locks.
        if (!error) {
            held.emplace_back(std::move(lock), std::string(), std::string());
        }
        // A sync writes into both of its folders: a one-way run into A must wait for it as
        // one into B does. A missing A is not made for its lock: it lists as empty.
        const std::string a = platform::absolute_path(set.sources.front());
        if (platform::is_directory(a)) {
            if (Result<void> taken = take_run_lock(a, held); !taken) {
                return taken;
            }
        }
    }
    if (mode != BackupMode::sync && set.timestamp_mode == SnapshotMode::versions) {
        // Such a run writes only into its versions' folder, whose in-progress leftovers and
        // pruning are its own: that folder's lock is taken, and the destination's when it is
        // there, so that a run with snapshots into the same folder waits for it.
        if (platform::is_directory(folder)) {
            if (auto refusal = take_run_lock(folder, held)) {
                return refusal;
            }
        }
        return take_run_lock(snapshot_root(set), held);
    }
    if (mode != BackupMode::sync && set.timestamp_mode == SnapshotMode::timestamp_only) {
        // Such a run writes only into its own new snapshot folder, made exclusively; the
        // destination, read for its index alone, is locked when it is there.
        if (!platform::is_directory(folder)) {
            return {};
        }
    }
    return take_run_lock(folder, held);
}

BackupEngine::BackupEngine(BackupSet set, BackupMode mode, ProgressCallback on_progress,
                           CompleteCallback on_complete, ErrorCallback on_error,
                           std::string log_file, int copy_threads)
    : _set(std::move(set)),
      _mode(mode),
      _on_progress(std::move(on_progress)),
      _on_complete(std::move(on_complete)),
      _on_error(std::move(on_error)),
      _log_file(std::move(log_file)),
      _copy_threads(copy_threads) {}

BackupEngine::~BackupEngine() {
    cancel();
    wait(-1);
}

// Every completion, the two-way sync's included, passes through here: the receiver hears of a
// run exactly once, and its failure cannot end the worker thread.
void BackupEngine::_complete(bool success, const std::string& message) {
    if (_completed.exchange(true)) {
        return;
    }
    if (_on_complete) {
        try {
            _on_complete(success, message);
        } catch (...) {
        }
    }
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
        _complete(false, std::string("Scan failed: ") + error.what());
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

void BackupEngine::_run() {
    try {
        RunCallbacks callbacks{
            _on_progress, _on_error,
            [this](bool success, const std::string& message) { _complete(success, message); }};
        RunContext context(_set, _cancel, std::move(callbacks), _log_file, _copy_threads, false);
        // Held until the run has ended, its cache and state written.
        std::vector<RunLock> locks;
        if (Result<void> taken = take_run_locks(_set, _mode, context.dest(), locks); !taken) {
            context.log_info(taken.error().message);
            context.complete(false, taken.error().message);
        } else if (_mode == BackupMode::sync) {
            SyncRun(context).run();
        } else {
            OneWayRun(context, _mode == BackupMode::full).run();
        }
    } catch (const std::exception& error) {
        _complete(false, std::string("Backup failed: ") + error.what());
    } catch (...) {
        _complete(false, "Backup failed: unknown error");
    }
    if (!_completed.load()) {
        _complete(false, "Backup failed: the run ended without a result");
    }
    {
        std::lock_guard guard(_worker_lock);
        _finished = true;
    }
    _finished_cv.notify_all();
}

Result<std::vector<PlannedOperation>> BackupEngine::plan(std::vector<std::string>* left_out) {
    if (left_out != nullptr) {
        left_out->clear();
    }
    std::vector<PlannedOperation> operations;
    std::string error;
    bool planned = false;
    try {
        // A preview reports its scan's progress but never completes: it is no run.
        RunContext context(_set, _cancel, RunCallbacks{_on_progress, _on_error, {}}, _log_file,
                           _copy_threads, true);
        context.collect_left_out(left_out);
        planned = _mode == BackupMode::sync
                      ? SyncRun(context).plan(operations, error)
                      : OneWayRun(context, _mode == BackupMode::full).plan(operations, error);
    } catch (const std::exception& failure) {
        error = std::string("Scan failed: ") + failure.what();
    }
    if (!planned) {
        return fail(std::move(error));
    }
    return operations;
}

}  // namespace trovalen
