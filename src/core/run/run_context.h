// What the phases of one run (or one preview) of a set share: the set, its destination and
// snapshot folder, the progress record and its lock, the callbacks, the cancel flag, the log,
// the made-folders cache and the transfer speed. The one-way run and the two-way sync both
// work through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/config/config.h"
#include "core/fs/file_error.h"
#include "core/fs/file_ops.h"
#include "core/run/progress.h"
#include "core/run/run_log.h"
#include "core/run/run_plan.h"
#include "core/run/transfer_speed.h"

namespace trovalen {

class RunContext {
public:
    static constexpr const char* SCAN_CANCELLED = "Cancelled during scan.";

    // A preview changes nothing on disk: no log entry, no cache, no state, no folder.
    RunContext(const BackupSet& set, const std::atomic<bool>& cancel, RunCallbacks callbacks,
               const std::string& log_file, int copy_threads, bool preview);
    RunContext(const RunContext&) = delete;
    RunContext& operator=(const RunContext&) = delete;

    const BackupSet& set() const { return _set; }
    // The destination, absolute and normalised.
    const std::string& dest() const { return _dest; }
    // The run's new snapshot folder; empty when snapshots are off. Named by the run's start
    // until claimed, then by its name in progress until completed.
    const std::string& snapshot_dir() const { return _snapshot_dir; }
    // Claims the snapshot folder for this run, once, just before the first copy into it: it is
    // made exclusively under its stamp with SNAPSHOT_IN_PROGRESS_SUFFIX, so that a run killed
    // meanwhile leaves a folder that says it is not whole, and two runs started in the same
    // second never share one (the later gets its stamp with "-2", then "-3"... appended). A
    // preview claims nothing.
    const std::string& claim_snapshot_dir();
    // Gives the claimed snapshot folder its stamp alone, once the run has written all it would
    // write there; a failure is an error of the run. Nothing to do when none was claimed.
    void complete_snapshot();
    // The folder that holds the set's snapshots or versions; empty when snapshots are off.
    const std::string& snapshot_root() const { return _snapshot_root; }
    bool versions() const { return _set.timestamp_mode == SnapshotMode::versions; }
    // Some file could not be a hard link to the version before (the file system has none, or
    // the file has reached its most names) and was copied: the version takes full space.
    bool links_unavailable() const { return _links_unavailable.load(); }
    // Files that went into the version as hard links to the version before.
    std::int64_t linked() const { return _linked.load(); }
    // Where a destination path lands in the (claimed) snapshot folder.
    std::string snapshot_path(const std::string& destination_path);
    bool preview() const { return _preview; }
    // A preview that is asked to gathers here what the set's patterns leave out.
    void collect_left_out(std::vector<std::string>* paths) { _left_out = paths; }
    bool collecting_left_out() const { return _left_out != nullptr; }
    // Safe from any thread.
    void note_left_out(std::string path);
    int copy_threads() const { return _copy_threads; }
    const std::atomic<bool>& cancel_flag() const { return _cancel; }
    bool cancelled() const { return _cancel.load(); }

    template <class F>
    void update(F&& change) {
        std::lock_guard guard(_progress_lock);
        change(_progress);
    }
    // on_progress with a copy of the record, taken under the lock.
    void emit_progress();
    void complete(bool success, const std::string& message);

    void log_error(const std::string& path, ErrorKind kind, const std::string& text);
    void log_info(const std::string& message);
    // Counts, logs and reports one failed file (error_count, log entry, on_error).
    void report_file_error(const std::string& path, ErrorKind kind, const std::string& text);

    // Runs a run's scan. A scan that throws ends the run with failure_prefix and its text,
    // logged too; a run cancelled meanwhile ends as cancelled during the scan. False when the
    // run has ended.
    bool scan_step(const std::string& failure_prefix, const std::function<void()>& scan);
    // Phase "copying" with the totals, its progress call, and the copy clock and speed samples
    // started.
    void begin_copy_phase(std::int64_t files_total, std::int64_t bytes_total);
    // Seconds since the copy phase began: the elapsed time of the completion message.
    double copy_elapsed() const { return _speed.elapsed(); }
    // One step finished: files_done and bytes_done move on and the speed is updated (the
    // caller sends the progress call where its loop wants it).
    void count_done(std::int64_t bytes);

    // Creates the parent folder of path (once per run); throws FileError.
    void make_parent(const std::string& path) { _made_folders.make_parent(path); }
    // Creates folder itself (once per run); throws FileError.
    void make_folder(const std::string& folder) { _made_folders.make(folder); }
    // An interruptible copy tests the cancel flag between chunks and returns false when it
    // stopped; throws FileError. The source is opened and the copy made inside their folders
    // held open, never through a link put in place of a folder or of the source during the
    // run; the copy keeps the source's "user." attributes and, running as root, its owner.
    bool copy(const std::string& source, const std::string& dest, bool interruptible,
              const CopyChecks& checks = {}, const char* temporary_suffix = COPY_TEMPORARY_SUFFIX);
    // Folders new to the destination are made owner-only until their files are written and
    // keep_folder_metadata gives them their sources' modes (one-way runs).
    void make_new_folders_private() { _made_folders.set_new_folder_mode(0700); }
    // Gives each destination folder in pairs (destination folder, its source folder) the
    // source folder's permission bits, owner (as root), attributes and (for the folders the
    // run made) times, deepest first,
    // after every file in them was written (which would move their times again). Failures are
    // logged per folder; a file system that cannot hold modes is warned about once.
    void keep_folder_metadata(const std::vector<std::pair<std::string, std::string>>& pairs);
    // Logs once that the destination's file system keeps no permission bits, when a copy
    // found so; its copies are kept with the modes that system gives every file.
    void warn_modes_not_kept();
    // One entry of a copy list to target (its destination, or a snapshot path): a link as a
    // link, a file as copy() copies it.
    bool copy_entry(const CopyEntry& entry, const std::string& target, bool interruptible) {
        if (entry.link) {
            return copy_link(entry.source, target);
        }
        if (!entry.link_from.empty() && link_unchanged(entry.link_from, target)) {
            return true;
        }
        return copy(entry.source, target, interruptible, entry.checks, entry.temporary_suffix);
    }
    // Before a run says it completed: what it wrote reaches the disk, so a power cut cannot
    // leave renamed files empty that the next run would trust. One flush of each file system
    // written to where the system allows it; elsewhere each copy was flushed before its
    // rename. A failed flush is an error of the run. Nothing to do when nothing was written.
    // also: further folders the run wrote into (sync's other side).
    void flush_written(const std::vector<std::string>& also = {});
    // The parallel copy path on copy_threads() threads: results are taken on the calling
    // (worker) thread, which alone touches the record, the log and the callbacks. Returns how
    // many copies failed.
    // on_copied, when given, hears of each entry copied, on the worker thread, as it is taken.
    std::size_t copy_parallel(const std::vector<CopyEntry>& entries,
                              const std::function<void(std::size_t)>& on_copied = {});

private:
    void _note_log_failure();
    // Gives target a hard link to base (the same file in the version before); false when no
    // link could be made, and the caller copies instead.
    bool link_unchanged(const std::string& base, const std::string& target);

    const BackupSet& _set;
    const std::atomic<bool>& _cancel;
    RunCallbacks _callbacks;
    int _copy_threads;
    bool _preview;
    RunLog _log;
    FolderHandles _made_folders{true};
    // The sources' folders (both sides of a sync), held open while their files are read.
    FolderHandles _source_folders{false};
    std::atomic<bool> _modes_not_kept{false};
    bool _modes_warned = false;
    bool _flush_each_copy = false;
    std::string _dest;
    std::string _snapshot_dir;
    std::string _snapshot_root;
    std::atomic<bool> _links_unavailable{false};
    std::atomic<std::int64_t> _linked{0};
    std::string _snapshot_base;     // the stamp of the run's start
    std::string _snapshot_stamped;  // the claimed folder's name once complete
    std::mutex _snapshot_lock;
    bool _snapshot_claimed = false;
    std::vector<std::string>* _left_out = nullptr;
    std::mutex _left_out_lock;

    std::mutex _progress_lock;
    ProgressInfo _progress;
    TransferSpeed _speed;  // worker thread only
};

}  // namespace trovalen
