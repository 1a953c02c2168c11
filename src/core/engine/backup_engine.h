// Runs one backup set once, on a worker thread of its own, and reports through three callbacks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/config/config.h"
#include "core/engine/engine_constants.h"
#include "core/engine/file_error.h"
#include "core/engine/file_ops.h"
#include "core/engine/progress.h"
#include "core/engine/run_log.h"
#include "core/engine/transfer_speed.h"

namespace trovalen {

// One entry of a copy list: the scanned size is what the byte counts add up.
struct CopyEntry {
    std::string source;
    std::string destination;
    std::int64_t size = 0;
};

// One step a run would take, for previews (--dry-run): kind "copy", "delete" or "conflict".
struct PlannedOperation {
    std::string kind;
    std::string source;
    std::string target;
    std::int64_t size = 0;
};

class BackupEngine {
public:
    // Does no work and starts nothing. Any mode other than "full" or "sync" runs as
    // "incremental".
    BackupEngine(BackupSet set, std::string mode, ProgressCallback on_progress,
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
    // On a failure returns false with the message a run would report.
    bool plan(std::vector<PlannedOperation>& operations, std::string& error);

private:
    // Worker thread.
    void _run();
    void _run_one_way();
    std::vector<CopyEntry> _scan();
    void _copy_sequential(const std::vector<CopyEntry>& entries);

    // Two-way sync (sync_run.cpp).
    void _run_sync();
    bool _plan_sync(std::vector<PlannedOperation>& operations, std::string& error);

    // Shared by both kinds of run.
    static constexpr const char* SCAN_CANCELLED = "Cancelled during scan.";
    // Runs a run's scan. A scan that throws ends the run with failure_prefix and its text,
    // logged too; a run cancelled meanwhile ends as cancelled during the scan. False when the
    // run has ended.
    bool _scan_step(const std::string& failure_prefix, const std::function<void()>& scan);
    void _emit_progress();  // on_progress with a copy of the record, taken under the lock
    template <class F>
    void _update(F&& change) {
        std::lock_guard guard(_progress_lock);
        change(_progress);
    }
    // The parallel copy path: results are taken on the calling (worker) thread. Returns how
    // many copies failed.
    std::size_t _copy_parallel(const std::vector<CopyEntry>& entries);
    // Phase "copying" with the totals, its progress call, and the copy clock and speed samples
    // started: the same step for one-way runs and sync.
    void _begin_copy_phase(std::int64_t files_total, std::int64_t bytes_total);
    // Seconds since the copy phase began: the elapsed time of the completion message.
    double _copy_elapsed() const;
    // One step finished: files_done and bytes_done move on and the speed is updated (the
    // caller sends the progress call where its loop wants it).
    void _count_done(std::int64_t bytes);
    void _log_error(const std::string& path, ErrorKind kind, const std::string& text);
    void _log_info(const std::string& message);
    // Counts, logs and reports one failed file (error_count, log entry, on_error).
    void _report_file_error(const std::string& path, ErrorKind kind, const std::string& text);
    std::string _snapshot_path(const std::string& destination_path) const;

    // Normalised destination and snapshot folder, computed at the start of a run or plan.
    void _prepare();
    // An interruptible copy tests the cancel flag between chunks and returns false when it
    // stopped; throws FileError.
    bool _copy_file(const std::string& source, const std::string& dest, bool interruptible) {
        return copy_file(source, dest, interruptible ? &_cancel : nullptr);
    }
    void _make_parent(const std::string& path) { _made_folders.make_parent(path); }

    BackupSet _set;
    std::string _mode;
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

    MadeFolders _made_folders;
    RunLog _log;

    mutable std::mutex _progress_lock;
    ProgressInfo _progress;

    std::string _dest;          // normalised destination
    std::string _snapshot_dir;  // empty when snapshots are off
    bool _dry_run = false;      // set by plan(): nothing may be written

    TransferSpeed _speed;  // worker thread only
};

}  // namespace trovalen
