/*
 * Carries one backup set through a single run on a worker thread, or previews it on the calling
 * thread. start() launches _run(), which builds a RunContext and hands it to SyncRun or OneWayRun
 * according to the mode; plan() takes the same branch with the context's last argument true. The
 * cancel flag is shared by both paths and is never cleared here, while _worker_lock guards the
 * thread handle and _finished.
 */
#include "core/engine/backup_engine.h"

#include <chrono>

#include "core/engine/one_way_run.h"
#include "core/engine/run_context.h"
#include "core/sync/sync_run.h"

namespace trovalen {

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
    // The order matters: without the flag set first, the unlimited wait could last the whole run.
    // The wait also joins the thread, since destroying a joinable std::thread terminates the
    // process.
    cancel();
    wait(-1);
}

// Every completion, the two-way sync's included, passes through here: the receiver hears of a
// run exactly once, and its failure cannot end the worker thread.
void BackupEngine::_complete(bool success, const std::string& message) {
    // The exchange tests and sets in one step, so of two competing calls only the first gets past.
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
    // After wait() has joined, the worker is no longer joinable; _finished still blocks a second
    // start.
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
    // Waiting releases _worker_lock, which _run() needs in order to set _finished.
    auto finished = [&] { return _finished; };
    if (timeout_ms < 0) {
        _finished_cv.wait(guard, finished);
    } else if (!_finished_cv.wait_for(guard, std::chrono::milliseconds(timeout_ms), finished)) {
        // The thread stays joinable after a timeout, so wait() can be called again.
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
        if (_mode == BackupMode::sync) {
            SyncRun(context).run();
        } else {
            OneWayRun(context, _mode == BackupMode::full).run();
        }
    } catch (const std::exception& error) {
        _complete(false, std::string("Backup failed: ") + error.what());
    } catch (...) {
        _complete(false, "Backup failed: unknown error");
    }
    // Catches a run that returned normally without reporting completion.
    if (!_completed.load()) {
        _complete(false, "Backup failed: the run ended without a result");
    }
    {
        // Set after on_complete has returned, so that callback must not call wait() on the worker
        // thread.
        std::lock_guard guard(_worker_lock);
        _finished = true;
    }
    _finished_cv.notify_all();
}

bool BackupEngine::plan(std::vector<PlannedOperation>& operations, std::string& error) {
    operations.clear();
    error.clear();
    try {
        // A preview reports its scan's progress but never completes: it is no run.
        RunContext context(_set, _cancel, RunCallbacks{_on_progress, _on_error, {}}, _log_file,
                           _copy_threads, true);
        if (_mode == BackupMode::sync) {
            return SyncRun(context).plan(operations, error);
        }
        return OneWayRun(context, _mode == BackupMode::full).plan(operations, error);
    } catch (const std::exception& failure) {
        error = std::string("Scan failed: ") + failure.what();
        // Drops steps collected before the exception, so no partial plan is returned.
        operations.clear();
        return false;
    }
}

}  // namespace trovalen
