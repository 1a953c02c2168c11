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

namespace trovalen {

struct ProgressInfo {
    std::string phase = "scanning";  // "scanning", "copying", "done", "cancelled"
    std::int64_t files_total = 0;
    std::int64_t files_done = 0;
    std::int64_t bytes_total = 0;
    std::int64_t bytes_done = 0;
    std::string current_file;
    double speed_bps = 0.0;
    double eta_seconds = 0.0;
    std::int64_t error_count = 0;
    std::int64_t files_scanned = 0;
    std::int64_t files_scan_total = 0;
    std::int64_t files_dest_indexed = 0;
    std::int64_t files_dest_total = 0;

    double progress_fraction() const;
    double speed_mbps() const;
};

using ProgressCallback = std::function<void(const ProgressInfo&)>;
using CompleteCallback = std::function<void(bool success, const std::string& message)>;
using ErrorCallback = std::function<void(const std::string& set_name, const std::string& path,
                                         const std::string& message)>;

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
    static constexpr double MTIME_TOLERANCE = 2.0;
    static constexpr double SPEED_WINDOW_SEC = 600.0;
    static constexpr double SPEED_SAMPLE_SEC = 10.0;
    static constexpr double SPEED_EMA_ALPHA = 0.08;
    static constexpr std::size_t COPY_CHUNK = 4194304;
    static constexpr int CACHE_VERSION = 2;
    static constexpr const char* CACHE_FILENAME = ".trovalen_index.bin";
    // A copy is written under its target's name with this ending, then renamed over the target.
    static constexpr const char* PART_SUFFIX = ".~part";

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
    // Lets the file-tool tests call the private tools directly.
    friend struct EngineTestAccess;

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
    void _remove_with_retry(const std::string& path);
    // Phase "copying" with the totals, its progress call, and the copy clock and speed samples
    // started: the same step for one-way runs and sync.
    void _begin_copy_phase(std::int64_t files_total, std::int64_t bytes_total);
    // Seconds since the copy phase began: the elapsed time of the completion message.
    double _copy_elapsed() const;
    void _update_speed();
    // One step finished: files_done and bytes_done move on and the speed is updated (the
    // caller sends the progress call where its loop wants it).
    void _count_done(std::int64_t bytes);
    void _log_error(const std::string& path, const std::string& kind, const std::string& text);
    void _log_info(const std::string& message);
    // Counts, logs and reports one failed file (error_count, log entry, on_error).
    void _report_file_error(const std::string& path, const std::string& kind,
                            const std::string& text);
    std::string _snapshot_path(const std::string& destination_path) const;

    // Normalised destination and snapshot folder, computed at the start of a run or plan.
    void _prepare();
    // The one copy routine: through dest + PART_SUFFIX and one replacing rename; throws
    // FileError.
    // An interruptible copy tests the cancel flag between chunks and returns false when it
    // stopped.
    bool _copy_file(const std::string& source, const std::string& dest, bool interruptible);
    // Creates the parent folder of path with its parents; throws FileError. Folders made in
    // this run are remembered, so a list of many files per folder asks the system once.
    void _make_parent(const std::string& path);
    void _append_log(const std::string& text);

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

    std::mutex _dirs_lock;
    std::unordered_set<std::string> _made_dirs;
    std::mutex _log_lock;

    mutable std::mutex _progress_lock;
    ProgressInfo _progress;

    std::string _dest;          // normalised destination
    std::string _snapshot_dir;  // empty when snapshots are off
    bool _dry_run = false;      // set by plan(): nothing may be written

    // Speed samples (worker thread only): (monotonic seconds, bytes_done).
    std::vector<std::pair<double, std::int64_t>> _speed_samples;
    double _copy_start = 0.0;
};

// The engine's internal failure of one file operation: kind name and the error's own text.
class FileError : public std::runtime_error {
public:
    FileError(std::string kind, const std::string& text)
        : std::runtime_error(text), _kind(std::move(kind)) {}
    const std::string& kind() const { return _kind; }

private:
    std::string _kind;
};

// "{kind}: {text}", the form of on_error messages.
std::string error_message(const FileError& error);

// One run entry of the log: "[local time] [set name] message", CRLF, then an empty line. Line
// breaks in the name or the message are escaped, so that no text can end the entry early and
// forge another.
std::string run_log_entry(const std::string& set_name, const std::string& message);
// Appends text to the log file at log_path, creating its folder first. A log that cannot be
// written is skipped: no run depends on it.
void append_to_log(const std::string& log_path, const std::string& text);

// The kind name of a system error as messages and the log show it: "FileNotFoundError",
// "PermissionError", "FileExistsError", "IsADirectoryError", "NotADirectoryError", else
// "OSError".
std::string error_kind(const std::error_code& error);
// The kind name of any failure a file step throws: a FileError's own kind, else "OSError".
std::string failure_kind(const std::exception& failure);
// A FileError for a failed operation on path: the system's text followed by the path.
FileError file_error(const std::error_code& error, const std::string& path);

// The normalised, case-folded data folder that every walk leaves out.
const std::string& app_data_dir();

// Total size of the regular files under sources. on_result is called exactly once with the
// total, or with the partial total when cancelled was set during the walk.
void calculate_sources_size(const std::vector<std::string>& sources,
                            const std::function<bool()>& cancelled,
                            const std::function<void(std::int64_t)>& on_result);

}  // namespace trovalen
