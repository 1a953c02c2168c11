// The one-way scan's change test while the destination index is still being read.
//
// The source walk and the index run at the same time. Each source folder the walk has gone
// through waits in a queue until the index has finished its destination folder (the index hands
// each folder over when it is final), is then tested at once, and only its files to copy stay.
// Past a bound of untested files the walk waits for the index instead of gathering more, so that
// the memory of a run stays the index and the copy list however slow the index is to read. The
// copy list keeps the walk's order whatever finishes first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/engine/dest_index.h"
#include "core/run/run_plan.h"
#include "platform/file_time.h"

namespace trovalen {

// A file waiting for the change test; its name lies in its folder's names text. 32 bytes, as
// the walk may hold many of them while the index is still being read.
struct Candidate {
    std::uint32_t name_start = 0;
    std::uint32_t name_size = 0;
    std::uint64_t size = 0;
    platform::FileTime mtime = 0;
    // The file's identity as the scan saw it (0: not known), so that the copy opens this very
    // file and never one put at its name since; SHARED_FILE_BIT set where it has more than one
    // name (hard links).
    std::uint64_t file_id = 0;
};

// Marks a Candidate's file_id as that of a file with several names (no file id reaches it).
inline constexpr std::uint64_t SHARED_FILE_BIT = std::uint64_t{1} << 63;

// The files one folder (or one file source) contributes, in listing order.
struct PendingFolder {
    std::string source;  // the folder, or the file itself for a file source
    std::string dest_folder;
    bool single_file = false;
    std::string names;  // the files' names back to back
    std::vector<Candidate> files;
    // Names of files that differ only in letter case from another file here, where the
    // destination cannot hold both.
    std::unordered_set<std::string> colliding;
    // files now holds only those to copy.
    bool tested = false;
    // The folder holds no file to copy of its own: the run makes it where the destination
    // lacks it, so that an empty folder is kept too.
    bool make = false;

    void add(std::string_view name, std::uint64_t size, platform::FileTime mtime,
             std::uint64_t file_id = 0) {
        files.push_back({static_cast<std::uint32_t>(names.size()),
                         static_cast<std::uint32_t>(name.size()), size, mtime, file_id});
        names.append(name);
    }
    std::string_view name(const Candidate& file) const {
        return std::string_view(names).substr(file.name_start, file.name_size);
    }
};

// Something a walk could not read: a folder that could not be listed or an entry whose status
// could not be read.
struct Unreadable {
    std::string path;
    std::error_code error;
    std::int64_t files_left = 0;  // destination only: the source files not compared with it
};

// The destination index as the walk sees it while the index thread reads it: the folders
// finished so far, then the whole index. Everything here is under one lock, taken by the index
// thread once per folder and by the walk about twice per folder.
class IndexProgress {
public:
    // On the index thread: the index's own path and entry, which stay where they are.
    void folder_final(const std::string& path, const DestIndex::FolderEntry& entry);
    void unreadable(std::string path, std::error_code error);
    // Also when indexing failed: the walk must never wait for an index that will not come.
    void complete();

    // On the walk's thread, with lock held.
    bool is_complete() const { return _complete; }
    // The folder's entry when the index has finished it; null when not (yet).
    const DestIndex::FolderEntry* final_folder(const std::string& path) const;
    // The folders finished since the last call, by the hash of their path.
    std::vector<std::size_t> take_fresh();
    // Waits a moment for another finished folder or the end.
    void wait(std::unique_lock<std::mutex>& held);
    // What the index could not read; the walk's alone once the index is complete.
    std::vector<Unreadable>& unreadable() { return _unreadable; }

    std::mutex lock;

private:
    struct Final {
        const std::string* path = nullptr;
        const DestIndex::FolderEntry* entry = nullptr;
    };
    std::condition_variable _changed;
    // Keyed by the hash alone, to keep the records of a large index small; the second of two
    // folders with one hash is simply tested once the index is complete.
    std::unordered_map<std::size_t, Final> _final;
    std::vector<std::size_t> _fresh;
    bool _complete = false;
    std::vector<Unreadable> _unreadable;
};

// The queue of source folders waiting for the change test, on the walk's thread. A folder is
// tested as soon as its destination folder is final in the index (at once when the index is
// complete), and the tested folders at its front go to the copy list.
class ScanQueue {
public:
    // Untested files (and the queue's own records) held before the walk waits for the index, in
    // bytes: about 150,000 files with short names.
    static constexpr std::size_t WAITING_MAX = 4u << 20;

    // full: every file is copied, and nothing waits. index: the one the index thread fills,
    // read here only once progress says it is complete.
    ScanQueue(bool full, const DestIndex& index, IndexProgress& progress,
              const std::atomic<bool>* cancel, std::size_t waiting_max = WAITING_MAX);

    // Tells whether the destination's file system keeps times exactly by its type; asked once,
    // and only when a folder's times look coarse. When it says so there is no slack at all,
    // whatever the files' times show (otherwise the slack is the step they show, up to two
    // seconds).
    void set_exact_times_test(std::function<bool()> test) { _exact_times_test = std::move(test); }
    // A folder the walk has gone through (or a file source).
    void add(PendingFolder folder);
    // Tests what the index allows now, hands the tested folders at the front to the copy list,
    // and waits for the index while too much is untested (or until cancelled).
    void advance();
    // Once the index thread has ended: tests the rest against the whole index.
    std::vector<CopyEntry> finish();
    // The destination folders to make (with the source folder each stands for), in walk order;
    // complete after finish().
    std::vector<std::pair<std::string, std::string>>& folders() { return _folders; }

private:
    void _test(PendingFolder& folder, const DestIndex::FolderEntry* entry);
    PendingFolder& _at(std::uint64_t number) { return _pending[number - _first]; }
    void _take_final();
    void _end_of_index();
    void _hand_over();

    const bool _full;
    const DestIndex& _index;
    IndexProgress& _progress;
    const std::atomic<bool>* _cancel;
    const std::size_t _waiting_max;
    bool _complete;  // the index is complete and this thread may read it freely
    std::function<bool()> _exact_times_test;
    std::optional<bool> _exact_times;
    std::deque<PendingFolder> _pending;
    std::uint64_t _first = 0;  // the number of _pending.front()
    // The untested folders: the hash of their destination folder, their number.
    std::unordered_multimap<std::size_t, std::uint64_t> _untested;
    std::size_t _waiting = 0;  // bytes of the queue's records and its untested files
    std::vector<CopyEntry> _entries;
    std::vector<std::pair<std::string, std::string>> _folders;
};

}  // namespace trovalen
