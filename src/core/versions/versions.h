// A set's versions as the user browses and restores them: the complete version folders under
// the set's timestamp root (newest first), or, for a set that keeps none, its destination as the
// one version "current"; the entries of one folder of a version, read when the folder is opened;
// and the restore run, which writes chosen files back to where they came from or to a folder,
// and never replaces a file whose content differs unless asked to.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/common/result.h"
#include "core/config/config.h"
#include "core/run/progress.h"

namespace trovalen {

struct VersionInfo {
    // The version folder's name, the run's start stamp ("2026-12-31_06-15-55"), or "current"
    // for the destination of a set that keeps no versions.
    std::string stamp;
    std::string folder;  // absolute
    bool current = false;
    // Filled only when asked for (list_versions with sizes): a walk of each version.
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    // Bytes of files that are not hard links to the same file in the version before.
    std::int64_t bytes_not_shared = 0;
};

// The set's complete versions, newest first; in-progress ones are never listed. with_sizes
// walks each version to count files and bytes (slow on large trees: the window asks for it in
// the background).
Result<std::vector<VersionInfo>> list_versions(const BackupSet& set, bool with_sizes);

// The version a restore names: a stamp, "latest" (the newest complete version) or "current"
// (the destination).
Result<VersionInfo> find_version(const BackupSet& set, const std::string& which);

struct VersionEntry {
    std::string name;
    bool folder = false;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
};

// The entries of one folder of a version (relative to the version, "" for its root; '/'
// separated), folders first then by name, the engine's own files left out.
Result<std::vector<VersionEntry>> list_version_folder(const VersionInfo& version,
                                                      const std::string& relative_folder);

struct RestoreOptions {
    std::string version = "latest";  // as find_version takes it
    // Empty: each file goes back to the source path it was backed up from. Otherwise the
    // chosen files and folders go into this folder, keeping their paths below the version.
    std::string to;
    // Replace an existing file whose content differs; without it such a file is kept and
    // reported (the run then ends with errors).
    bool overwrite = false;
    // Files and folders relative to the version ('/' separated); empty means all of it.
    std::vector<std::string> paths;
};

struct RestoreSummary {
    std::int64_t restored = 0;
    std::int64_t identical = 0;  // already there with the same content: skipped
    std::int64_t kept = 0;       // there with other content and not replaced (no overwrite)
    std::int64_t errors = 0;     // failures, kept files included
    bool finished = false;       // ran to its end (not cancelled, not failed at the start)
};

// One restore, on a worker thread of its own, reporting as a run does (progress, each error,
// one completion), so that the window shows it in the run view and the CLI follows it as a run.
class RestoreEngine {
public:
    RestoreEngine(BackupSet set, RestoreOptions options, RunCallbacks callbacks,
                  std::string log_file, int copy_threads = 0);
    ~RestoreEngine();
    RestoreEngine(const RestoreEngine&) = delete;
    RestoreEngine& operator=(const RestoreEngine&) = delete;

    void start();
    void cancel() { _cancel.store(true); }
    bool cancelled() const { return _cancel.load(); }
    bool wait(int timeout_ms = -1);
    // Runs the restore on the calling thread.
    void run();
    // Valid once the completion has been called.
    const RestoreSummary& summary() const { return _summary; }

private:
    BackupSet _set;
    RestoreOptions _options;
    RunCallbacks _callbacks;
    std::string _log_file;
    int _copy_threads;
    RestoreSummary _summary;

    std::atomic<bool> _cancel{false};
    std::thread _worker;
    std::mutex _worker_lock;
    std::condition_variable _finished_cv;
    bool _finished = false;
};

}  // namespace trovalen
