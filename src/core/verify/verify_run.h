// Verify: reads every source file and its copy in the backup and compares their contents by
// hash, which the size-and-time test of an incremental run cannot do (a copy damaged in place
// keeps its size and time, and would stay damaged through every later run). With repair, the
// copies that differ or are missing are written again through the engine's own copy.
//
// One-way sets are checked against the destination; sets that write only snapshot folders
// against the newest snapshot, each file falling back to older snapshots and then to the
// destination, where an incremental snapshot run left it; a sync pair is checked side against
// side. Nothing is written but the repairs (no cache, no state); the run lock of the
// destination is held throughout.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/config/config.h"
#include "core/run/progress.h"

namespace trovalen {

enum class DifferenceKind {
    content_differs,  // size and time agree, the contents do not
    copy_missing,     // no copy where the run puts it (sync: the other side lacks the file)
    out_of_date,      // size or time differ (a full run would copy it)
    unreadable,       // the file or its copy could not be read
    only_in_backup,   // a copy without a source: information only
};

// The kind's name in the log's second line: "ContentDiffers", "CopyMissing", "OutOfDate",
// "Unreadable", "OnlyInBackup".
std::string_view to_text(DifferenceKind kind);
// What the kind means, as the user reads it; sync speaks of the next sync.
std::string describe(DifferenceKind kind, bool sync);

struct VerifyDifference {
    DifferenceKind kind = DifferenceKind::content_differs;
    std::string path;  // the source file (only in the backup: the copy; sync: the side that has it)
    std::string copy;  // where its copy is, or would be
    std::string detail;  // unreadable: the system's text
    bool repaired = false;
    std::string repair_error;  // a repair tried that failed
};

// One line telling a difference: what it is, the path, where its copy is, why it could not be
// read, and whether it was repaired.
std::string difference_line(const VerifyDifference& difference, bool sync);

struct VerifyOptions {
    bool repair = false;
    int threads = 0;  // 0 or 1: one thread
};

struct VerifySummary {
    bool finished = false;  // went through (not refused, failed or cancelled)
    bool sync = false;
    std::string backup;         // what was compared with: the destination, the snapshot, side B
    std::int64_t files = 0;     // source files looked at
    std::int64_t compared = 0;  // pairs whose contents were read
    std::int64_t matched = 0;
    std::int64_t bytes_read = 0;
    std::int64_t content_differs = 0;
    std::int64_t copy_missing = 0;
    std::int64_t out_of_date = 0;
    std::int64_t unreadable = 0;
    std::int64_t only_in_backup = 0;
    std::int64_t repaired = 0;
    std::int64_t repair_failed = 0;

    // Differences that need a look, copies only in the backup left out.
    std::int64_t differences() const {
        return content_differs + copy_missing + out_of_date + unreadable;
    }
    // Everything matches now: no difference left unrepaired.
    bool all_match() const { return finished && differences() == repaired; }
};

using DifferenceCallback = std::function<void(const VerifyDifference&)>;

// One verify of a set, on a worker thread of its own, reporting as a run does: progress
// (phase scanning while the trees are listed, copying while contents are read; bytes count
// both sides), each difference as it is found (and logged), and one completion.
class VerifyEngine {
public:
    VerifyEngine(BackupSet set, BackupMode mode, VerifyOptions options, RunCallbacks callbacks,
                 DifferenceCallback on_difference, std::string log_file);
    ~VerifyEngine();
    VerifyEngine(const VerifyEngine&) = delete;
    VerifyEngine& operator=(const VerifyEngine&) = delete;

    void start();
    void cancel() { _cancel.store(true); }
    bool cancelled() const { return _cancel.load(); }
    bool wait(int timeout_ms = -1);
    // Runs the verify on the calling thread.
    void run();
    // Valid once the completion has been called.
    const VerifySummary& summary() const { return _summary; }

private:
    BackupSet _set;
    BackupMode _mode;
    VerifyOptions _options;
    RunCallbacks _callbacks;
    DifferenceCallback _on_difference;
    std::string _log_file;
    VerifySummary _summary;

    std::atomic<bool> _cancel{false};
    std::thread _worker;
    std::mutex _worker_lock;
    std::condition_variable _finished_cv;
    bool _finished = false;
};

}  // namespace trovalen
