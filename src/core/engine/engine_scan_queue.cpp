#include "core/engine/engine_scan_queue.h"

#include <chrono>
#include <functional>
#include <utility>

#include "core/fs/engine_constants.h"
#include "platform/paths.h"

namespace trovalen {

namespace {

// How often a walk waiting for the index looks at the cancel flag.
constexpr std::chrono::milliseconds WAIT_STEP{50};

std::size_t path_hash(const std::string& path) {
    return std::hash<std::string>{}(path);
}

// The finest step in which a destination folder's file system stores modification times, as
// its files' times show it: every time stored there is a multiple of it (FAT: 2 s, exFAT:
// 10 ms). What the times show is never finer than the real step, so a folder whose few files
// all happen to have whole seconds only gets more slack, never less. Below a microsecond times
// count as exact: NTFS keeps 100 ns, tools that set times through microseconds or a double
// round to about that, and the clocks that stamp files on write tick far more coarsely.
constexpr platform::FileTime EXACT_TIME_STEP = 1'000;

platform::FileTime time_step(const DestIndex::FolderEntry& entry) {
    static constexpr platform::FileTime STEPS[] = {MTIME_TOLERANCE_NS, NS_PER_SECOND, 10'000'000,
                                                   1'000'000, EXACT_TIME_STEP};
    std::size_t step = 0;
    for (const IndexedFile& file : entry.files) {
        while (step + 1 < std::size(STEPS) && file.mtime % STEPS[step] != 0) {
            ++step;
        }
        if (step + 1 == std::size(STEPS)) {
            break;
        }
    }
    return STEPS[step];
}

// The change test: copy when the destination lacks the file, its size differs, or its time is
// older than the source's by a whole step of the destination's times or more: a same-size edit
// a second later is copied where times are kept exactly, while a copy that a coarse file system
// stored rounded is not copied again. A newer destination is never overwritten.
bool needs_copy(const IndexedFile* indexed, const Candidate& file, platform::FileTime step) {
    return indexed == nullptr || indexed->size != file.size || indexed->mtime <= file.mtime - step;
}

// A destination folder or file the index could not read is unknown, not absent: copying into
// it on every run would overwrite what may be newer there and never converge. The source files
// that land at or below it are left out and counted against it. True when all of folder's are.
bool drop_unknown(std::vector<Unreadable>& unreadable, PendingFolder& folder) {
    const std::string& dest_folder = folder.dest_folder;
    std::vector<Candidate>& files = folder.files;
    for (auto& item : unreadable) {
        if (platform::relative_path(dest_folder, item.path)) {
            item.files_left += static_cast<std::int64_t>(files.size());
            files.clear();
            return true;
        }
    }
    for (auto& item : unreadable) {
        if (platform::parent_path(item.path) != dest_folder) {
            continue;
        }
        const std::string name = platform::file_name(item.path);
        const auto before = files.size();
        std::erase_if(files, [&](const Candidate& file) { return folder.name(file) == name; });
        item.files_left += static_cast<std::int64_t>(before - files.size());
    }
    return false;
}

// What a folder in the queue takes besides its files.
std::size_t record_size(const PendingFolder& folder) {
    return sizeof(PendingFolder) + folder.source.size() + folder.dest_folder.size();
}

std::size_t files_size(const PendingFolder& folder) {
    return folder.files.size() * sizeof(Candidate) + folder.names.size();
}

}  // namespace

void IndexProgress::folder_final(const std::string& path, const DestIndex::FolderEntry& entry) {
    std::lock_guard guard(lock);
    const std::size_t key = path_hash(path);
    _final.emplace(key, Final{&path, &entry});
    _fresh.push_back(key);
    _changed.notify_one();
}

void IndexProgress::unreadable(std::string path, std::error_code error) {
    std::lock_guard guard(lock);
    _unreadable.push_back({std::move(path), error});
}

void IndexProgress::complete() {
    std::lock_guard guard(lock);
    _complete = true;
    _final = {};
    _fresh = {};
    _changed.notify_one();
}

const DestIndex::FolderEntry* IndexProgress::final_folder(const std::string& path) const {
    auto it = _final.find(path_hash(path));
    return it != _final.end() && *it->second.path == path ? it->second.entry : nullptr;
}

std::vector<std::size_t> IndexProgress::take_fresh() {
    return std::exchange(_fresh, {});
}

void IndexProgress::wait(std::unique_lock<std::mutex>& held) {
    _changed.wait_for(held, WAIT_STEP, [&] { return _complete || !_fresh.empty(); });
}

ScanQueue::ScanQueue(bool full, const DestIndex& index, IndexProgress& progress,
                     const std::atomic<bool>* cancel, std::size_t waiting_max)
    : _full(full),
      _index(index),
      _progress(progress),
      _cancel(cancel),
      _waiting_max(waiting_max),
      _complete(full) {}

void ScanQueue::add(PendingFolder folder) {
    if (folder.files.empty() && !folder.make) {
        return;
    }
    const std::uint64_t number = _first + _pending.size();
    _pending.push_back(std::move(folder));
    PendingFolder& added = _pending.back();
    _waiting += record_size(added);
    if (!_complete) {
        std::lock_guard guard(_progress.lock);
        if (!_progress.is_complete()) {
            if (const DestIndex::FolderEntry* entry = _progress.final_folder(added.dest_folder)) {
                _test(added, entry);
            } else {
                _untested.emplace(path_hash(added.dest_folder), number);
                _waiting += files_size(added);
            }
            return;
        }
        _end_of_index();
    }
    _test(added, _index.folder(added.dest_folder));
}

void ScanQueue::advance() {
    _take_final();
    _hand_over();
    while (_waiting > _waiting_max && !_complete &&
           !(_cancel != nullptr && _cancel->load(std::memory_order_relaxed))) {
        {
            std::unique_lock held(_progress.lock);
            _progress.wait(held);
        }
        _take_final();
        _hand_over();
    }
}

std::vector<CopyEntry> ScanQueue::finish() {
    _end_of_index();
    _hand_over();
    return std::move(_entries);
}

// folder's files against its destination folder's entry (null: the folder is not there).
void ScanQueue::_test(PendingFolder& folder, const DestIndex::FolderEntry* entry) {
    folder.tested = true;
    if (_full) {
        return;
    }
    // A folder the destination holds already needs no making; the index keeps empty ones too.
    folder.make = folder.make && entry == nullptr;
    std::vector<Unreadable>& unreadable = _progress.unreadable();
    if (!unreadable.empty() && drop_unknown(unreadable, folder)) {
        folder.make = false;  // unknown there, not absent
        return;
    }
    const platform::FileTime step = _exact_times       ? EXACT_TIME_STEP
                                    : entry == nullptr ? MTIME_TOLERANCE_NS
                                                       : time_step(*entry);
    std::erase_if(folder.files, [&](const Candidate& file) {
        return !needs_copy(entry == nullptr ? nullptr : entry->find(folder.name(file)), file, step);
    });
    if (folder.files.empty()) {
        folder.names = {};
    }
}

void ScanQueue::_take_final() {
    if (_complete) {
        return;
    }
    std::lock_guard guard(_progress.lock);
    if (_progress.is_complete()) {
        _end_of_index();
        return;
    }
    for (const std::size_t key : _progress.take_fresh()) {
        auto [begin, end] = _untested.equal_range(key);
        for (auto it = begin; it != end;) {
            PendingFolder& folder = _at(it->second);
            const DestIndex::FolderEntry* entry = _progress.final_folder(folder.dest_folder);
            if (entry == nullptr) {
                ++it;  // another folder's hash
                continue;
            }
            _waiting -= files_size(folder);
            _test(folder, entry);
            it = _untested.erase(it);
        }
    }
}

// The index thread has written the whole index and is done with it: from now on this thread
// reads it freely.
void ScanQueue::_end_of_index() {
    _complete = true;
    for (const auto& [key, number] : _untested) {
        PendingFolder& folder = _at(number);
        _waiting -= files_size(folder);
        _test(folder, _index.folder(folder.dest_folder));
    }
    _untested = {};
}

void ScanQueue::_hand_over() {
    while (!_pending.empty() && _pending.front().tested) {
        const PendingFolder& folder = _pending.front();
        _waiting -= record_size(folder);
        if (folder.make && folder.files.empty()) {
            _folders.emplace_back(folder.dest_folder, folder.source);
        }
        for (const auto& file : folder.files) {
            const std::string_view name = folder.name(file);
            CopyEntry entry;
            entry.source =
                folder.single_file ? folder.source : platform::join_path(folder.source, name);
            entry.destination = platform::join_path(folder.dest_folder, name);
            entry.link = (file.size & LINK_SIZE_BIT) != 0;
            entry.size = entry.link ? 0 : static_cast<std::int64_t>(file.size);
            entry.checks.source_file_id = entry.link ? 0 : file.file_id & ~SHARED_FILE_BIT;
            if (!entry.link && (file.file_id & SHARED_FILE_BIT) != 0) {
                entry.shared_id = entry.checks.source_file_id;
            }
            entry.mtime = file.mtime;
            _entries.push_back(std::move(entry));
        }
        _pending.pop_front();
        ++_first;
    }
}

}  // namespace trovalen
