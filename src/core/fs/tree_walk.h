// The one folder walker with the engine's rules, shared by the one-way scan, the counting
// threads, the destination index, the size estimate and the two-way sync's listings.
//
// A walk lists one folder at a time through the platform layer and takes the most recently
// pushed folder next. Two thread strategies run the same rules: listings read ahead on a few
// threads, where everything the walk hands to its caller arrives on the walking thread and in
// walk order, so results never depend on how many threads read ahead; or several threads that
// take folders from one shared queue, for callers that gather per thread and merge.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "core/exclude/exclude_patterns.h"
#include "platform/files.h"

namespace trovalen {

// One folder's listing as a walk uses it.
struct FolderListing {
    std::error_code error;
    std::vector<platform::DirEntry> entries;
    // Empty, or one per entry: why its type or its asked-for status could not be read (such an
    // entry keeps type unknown or has_status false). no_such_file_or_directory means it
    // disappeared after the folder was read.
    std::vector<std::error_code> entry_errors;
};

struct ListingRequest {
    std::string path;
    platform::ListOptions options;
    // Also read the modification time of every subfolder (the listing gives it on Windows;
    // elsewhere it is one status read per subfolder, never per file).
    bool folder_times = false;
    // When set, the folder is not listed: this fills the listing instead (on whichever thread
    // reads it), for a caller that already knows what the folder holds.
    std::function<void(FolderListing&)> known;
};

// Lists one folder by a request, on the calling thread.
FolderListing read_listing(const ListingRequest& request);
// The same into a listing whose storage is reused from folder to folder.
void read_listing(const ListingRequest& request, FolderListing& listing);

// The once-per-target record of reparse-point folders (junctions, mount points), so that several
// of them with one target, or one pointing back up the tree, are walked once. A walk keeps its
// own unless the caller hands it one to share across walks (the size estimate does, so a
// junction in one source that points at another source is not counted again). Safe to share
// between threads.
class ReparseTargets {
public:
    // by_path: a path whose target cannot be resolved is recorded under its own case-folded
    // text; otherwise it is entered without being recorded.
    explicit ReparseTargets(bool by_path = false) : _by_path(by_path) {}

    // Records path's resolved, case-folded target.
    void record(const std::string& path);
    // True when the reparse-point folder at path may be entered, and then records its target.
    bool admit(const std::string& path);

private:
    // The case-folded target; empty when it cannot be resolved and is not kept by path.
    std::string _key(const std::string& path) const;

    bool _by_path;
    std::mutex _lock;
    std::unordered_set<std::string> _targets;
};

// A folder the walk enters: its path and the path it maps to (the destination folder of a
// source walk, the relative path of a sync listing; empty when the walk maps nothing).
struct WalkFolder {
    std::string path;
    std::string mapped;
    bool changed = false;  // free for the caller's use (the index refresh marks changed folders)
    bool reparse_point = false;  // entered through a junction or mount point
    // The folder's path below the walk's root, names joined by "/" (empty for the root); kept
    // only while the walk has exclude patterns, which match against it.
    std::string relative;
};

struct WalkOptions {
    // Case-folded folder paths that are never entered (the destination, for source walks).
    std::vector<std::string> skip;
    // Compare with skip with letter case folded whatever this system's rule: the walked file
    // system ignores case although the system does not (an exFAT stick on Linux).
    bool skip_fold_case = false;
    // The resolved, case-folded paths of the folders in skip: a reparse-point folder that
    // leads to one of them, or above one, is left out there too.
    std::vector<std::string> skip_resolved;
    // Leave out the data folder (app_data_dir()).
    bool skip_data_folder = true;
    // Leave out the engine's own files (is_engine_file_name): the index cache, its temporary files,
    // the run lock and copies in progress.
    bool skip_engine_files = false;
    // Enter several reparse-point folders with one target only once.
    bool once_per_reparse_target = true;
    // The record to use for that, shared with other walks; the caller records their roots.
    // Null: the walk keeps its own and records its root when it meets the first reparse point.
    ReparseTargets* reparse_targets = nullptr;
    // Map every subfolder onto mapped + its name.
    bool map_folders = false;
    // Read size and modification time of each regular file in the listing.
    bool file_status = false;
    bool folder_times = false;
    // Test the cancel flag between the entries of a listing too, not only before each folder.
    bool cancel_between_entries = true;
    // What the set's patterns leave out (null or empty: nothing): a file, link or other entry
    // so matched reaches no hook but on_excluded, and a folder so matched is never listed.
    const ExcludePatterns* exclude = nullptr;
    // Threads reading listings ahead of the walk; 0 or 1 reads them on the walking thread.
    int read_ahead_threads = 0;
    const std::atomic<bool>* cancel = nullptr;
    // A caller's own cancel test, asked at the same points as the flag (the size estimate's
    // caller owns a test, not a flag).
    std::function<bool()> cancel_test;
};

struct WalkHooks {
    // After a folder has been listed (also when the listing failed: then entries are empty).
    std::function<void(const WalkFolder&, const FolderListing&)> on_folder;
    // Each regular file of a listed folder, in listing order.
    std::function<void(const WalkFolder&, const platform::DirEntry&)> on_file;
    // Each entry that is neither a regular file nor a folder (symbolic links, devices, entries
    // of unknown type); without this hook they are ignored.
    std::function<void(const WalkFolder&, const platform::DirEntry&)> on_other;
    // What the walk could not read: a folder that could not be listed (name empty), or an entry
    // of a listed folder whose type or status could not be read (its name). With this hook
    // such entries go to it alone, and a folder or entry that disappeared while the walk ran
    // goes nowhere, nor does a reparse-point folder that cannot be listed but leads inside the
    // walk's own root (its files are met under their own path); without it they reach on_file /
    // on_other as before, and a folder that cannot be listed is left out silently.
    std::function<void(const WalkFolder&, const std::string& name, const std::error_code&)>
        on_error;
    // A subfolder the rules allow; may set child.changed, or return false to leave it out.
    std::function<bool(const WalkFolder& parent, const platform::DirEntry&, WalkFolder& child)>
        on_subfolder;
    // Each entry the exclude patterns left out (a folder's entries are not looked at).
    std::function<void(const WalkFolder& parent, const platform::DirEntry&)> on_excluded;
    // Listing options per folder (default: the walk's own file_status / folder_times).
    std::function<ListingRequest(const WalkFolder&)> make_request;
};

// The error of a listed entry whose name holds a path separator of this system (a name from a
// share, or a POSIX name seen through Wine): joined into a path it would name another entry, so
// it is never read, written or made; it goes to on_error with this error (to no other hook).
std::error_code name_holds_separator_error();

// Walks root depth first by the rules: folders (not links) are entered unless skipped, regular
// files (not links) go to on_file, everything else to on_other, what cannot be read to
// on_error. Stops when the cancel flag is set. Returns false when cancelled. Every
// hook is called on the calling thread, in walk order, however many threads read ahead.
bool walk_tree(const WalkFolder& root, const WalkOptions& options, const WalkHooks& hooks);

// The same walk on several threads that take folders from one shared queue, for listings whose
// order does not matter: hooks_for(i) gives the hooks of thread i (0 is the calling thread),
// which are called on that thread only, so each thread can gather into its own part.
// read_ahead_threads is not used. Returns false when cancelled.
bool walk_tree_shared(const WalkFolder& root, const WalkOptions& options, int threads,
                      const std::function<WalkHooks(int)>& hooks_for);

// Where path is, whatever way it was spelled: made absolute, then every link, reparse point
// and ".." resolved as far as the path exists, the rest appended as given.
std::string resolved_path(const std::string& path);

// Adds to options.skip each of folders that lies strictly inside root however either is
// spelled (relative, through links, "..", or in another letter case on a file system that
// ignores case), in the spelling a walk of root meets it, and every folder's resolved path to
// options.skip_resolved for the junctions the walk meets. root: absolute and normalised, as the
// walk is given it. Sets options.skip_fold_case when root's file system ignores letter case.
void skip_folders_inside(const std::string& root, const std::vector<std::string>& folders,
                         WalkOptions& options);

// The patterns of lines compiled for a walk of root: case-blind when root's file system ignores
// letter case. Throws std::invalid_argument with the first fault's text.
ExcludePatterns exclude_patterns_for(const std::vector<std::string>& lines,
                                     const std::string& root);

// Counts the regular files under root by the walk rules (1 for a file, 0 when missing), calling
// on_count with the running total each time it reaches a multiple of every (after adding base).
std::int64_t count_tree(const std::string& root, const WalkOptions& options, std::int64_t base,
                        std::int64_t every, const std::function<void(std::int64_t)>& on_count);

}  // namespace trovalen
