// Runs one backup set once, on a worker thread of its own, and reports through three callbacks.
// The engine owns the worker, the cancel flag and the one completion; the runs themselves are
// OneWayRun and SyncRun.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/common/result.h"
#include "core/config/config.h"
#include "core/run/progress.h"
#include "core/run/run_lock.h"
#include "core/run/run_plan.h"

namespace trovalen {

class RunContext;

// The locks a run holds while it runs, so that two processes never work on one destination
// (its index cache, its copies) or one sync pair (its state) at once: the run lock inside the
// destination dest (absolute; made first when new: run_lock.h), and for sync also the pair's
// lock. A verify takes the same, as its repairs write where a run writes. The system drops every
// lock when the process ends, however it ends. Fails with the message when one is held by another
// run.
Result<void> take_run_locks(const BackupSet& set, BackupMode mode, const std::string& dest,
                            std::vector<RunLock>& held);

class BackupEngine {
public:
    // Does no work and starts nothing. A set's stored mode becomes the mode to run through
    // run_mode (config/choices.h), which runs a mode this version does not know as incremental.
    BackupEngine(BackupSet set, BackupMode mode, ProgressCallback on_progress,
                 CompleteCallback on_complete, ErrorCallback on_error, std::string log_file,
                 int copy_threads = 0);
    // Cancels a run still going and waits for its worker.
    ~BackupEngine();
    BackupEngine(const BackupEngine&) = delete;
    BackupEngine& operator=(const BackupEngine&) = delete;

    // Starts the run on the worker thread and returns at once.
    void start();
    // Sets the cancel flag and returns at once.
    void cancel();
    bool cancelled() const { return _cancel.load(); }
    // Waits for the worker thread to end (at most timeout_ms when >= 0). True when it ended.
    bool wait(int timeout_ms = -1);

    // Runs the scan (one-way) or builds the plan (sync) on the calling thread exactly as a run
    // would, and returns what the run would do, changing nothing on disk (no cache, no state).
    // A failure carries the message a run would report. left_out, when given, receives the
    // paths the set's exclude patterns leave out (a folder once, not its files).
    Result<std::vector<PlannedOperation>> plan(std::vector<std::string>* left_out = nullptr);

private:
    void _run();  // worker thread
    void _complete(bool success, const std::string& message);

    BackupSet _set;
    BackupMode _mode;
    ProgressCallback _on_progress;
    CompleteCallback _on_complete;
    ErrorCallback _on_error;
    std::string _log_file;
    int _copy_threads;

    std::atomic<bool> _cancel{false};
    std::atomic<bool> _completed{false};  // on_complete has been called (it is called once)
    std::thread _worker;
    std::mutex _worker_lock;
    std::condition_variable _finished_cv;
    bool _finished = false;
};

}  // namespace trovalen
