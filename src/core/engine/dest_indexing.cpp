#include "core/engine/dest_indexing.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <unordered_set>

#include "core/engine/dest_cache.h"
#include "core/fs/engine_constants.h"
#include "core/fs/tree_walk.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen {

namespace {

constexpr std::int64_t PROGRESS_EVERY = 500;

// File systems stamp folder times from a coarse clock (Linux: the timer tick; FAT: two-second
// steps). A folder changed once just before the walk read its time and again just after it was
// listed can keep the same time, and its second change would go unseen. Folders whose time is
// this close to the start of indexing, or later, are therefore stored as unknown and read again
// next time; that costs a few status reads, never a miss.
constexpr platform::FileTime RECENT_FOLDER_SLACK = MTIME_TOLERANCE_NS;

double wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The engine's own files in a destination are not part of its index.
bool indexed_name(std::string_view name) {
    return !is_engine_file_name(name);
}

// The files of one listing of folder that belong in the index: regular files with a readable
// status, the cache file left out, and symbolic links, read without following them (their
// size marked with LINK_SIZE_BIT), which backups copy as links.
DestIndex::Folder files_of(const std::string& folder, const FolderListing& listing) {
    DestIndex::Folder files;
    files.reserve(listing.entries.size());
    for (const auto& entry : listing.entries) {
        if (entry.type == platform::EntryType::file && entry.has_status &&
            indexed_name(entry.name)) {
            files.push_back({entry.name, entry.mtime, entry.size});
        } else if (entry.type == platform::EntryType::symlink && indexed_name(entry.name)) {
            platform::FileStatus status;
            if (!platform::file_status(platform::join_path(folder, entry.name), status, false) &&
                status.type == platform::EntryType::symlink) {
                files.push_back({entry.name, status.mtime, status.size | LINK_SIZE_BIT});
            }
        }
    }
    return files;
}

// Hands what a walk could not read to the index's caller, by path.
void report_unreadable(const IndexContext& context, const WalkFolder& folder,
                       const std::string& name, const std::error_code& error) {
    if (context.on_unreadable) {
        context.on_unreadable(name.empty() ? folder.path : platform::join_path(folder.path, name),
                              error);
    }
}

class IndexCounter {
public:
    explicit IndexCounter(const IndexContext& context) : _context(context) {}
    void add() {
        ++_count;
        if (_count % PROGRESS_EVERY == 0 && _context.on_indexed) {
            _context.on_indexed(_count);
        }
    }

private:
    const IndexContext& _context;
    std::int64_t _count = 0;
};

}  // namespace

namespace {

// A folder time too close to the start of indexing (or after it) to tell a later change by.
platform::FileTime trusted_time(const platform::DirEntry& entry, platform::FileTime recent) {
    return entry.has_status && entry.mtime < recent ? entry.mtime : UNKNOWN_FOLDER_TIME;
}

platform::FileTime recent_from(double started_at) {
    return static_cast<platform::FileTime>(started_at * 1e9) - RECENT_FOLDER_SLACK;
}

// Times of the subfolders met in their parents' listings, until the walk lists them.
class PendingTimes {
public:
    void put(const std::string& path, platform::FileTime mtime) { _times[path] = mtime; }
    platform::FileTime take(const std::string& path) {
        auto it = _times.find(path);
        if (it == _times.end()) {
            return UNKNOWN_FOLDER_TIME;
        }
        const platform::FileTime mtime = it->second;
        _times.erase(it);
        return mtime;
    }

private:
    std::unordered_map<std::string, platform::FileTime> _times;
};

// Hands each listed folder to on_folder_final once the walk has gone through it. The walk
// reports a folder's unreadable entries after on_folder, so a folder is final when the next
// one begins, or when the walk ends.
class FinalFolders {
public:
    FinalFolders(const IndexContext& context, const DestIndex& index)
        : _context(context), _index(index) {}

    // At each on_folder: the folder before is final; this one will be unless it failed.
    void next(const WalkFolder& folder, const FolderListing& listing) {
        hand_over();
        if (_context.on_folder_final && !listing.error) {
            _last = folder.path;
            _waiting = true;
        }
    }
    // After the walk; a cancelled walk may have stopped inside the last folder.
    void finish(bool finished) {
        if (finished) {
            hand_over();
        }
    }

private:
    void hand_over() {
        if (!_waiting) {
            return;
        }
        _waiting = false;
        auto it = _index.folders().find(_last);
        if (it != _index.folders().end()) {
            _context.on_folder_final(it->first, it->second);
        }
    }

    const IndexContext& _context;
    const DestIndex& _index;
    std::string _last;
    bool _waiting = false;
};

// A leftover of a killed run met in a listing the walk made anyway: removing it there costs no
// listing of its own.
// Only one that nothing has changed since this indexing began is removed: a run of another set
// whose destination lies inside this one may be writing its own at this moment.
void sweep_leftover(const IndexContext& context, double started_at, const WalkFolder& folder,
                    const platform::DirEntry& entry) {
    if (!context.remove_leftovers || !is_engine_leftover(entry.name)) {
        return;
    }
    const std::string path = platform::join_path(folder.path, entry.name);
    platform::FileStatus status;
    if (!platform::file_status(path, status, false) && status.type == platform::EntryType::file &&
        status.change_time < static_cast<platform::FileTime>(started_at * 1e9)) {
        platform::remove_quietly(path);
    }
}

// Whether a folder holds exactly these files (sorted by name).
bool same_files(const DestIndex::FolderEntry& folder, const DestIndex::Folder& files) {
    if (folder.files.size() != files.size()) {
        return false;
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (folder.name(i) != files[i].name || folder.files[i].mtime != files[i].mtime ||
            folder.files[i].size != files[i].size) {
            return false;
        }
    }
    return true;
}

// Whether the regular files of a listing are exactly the folder's.
bool same_names(const FolderListing& listing, const DestIndex::FolderEntry& folder) {
    std::size_t count = 0;
    for (const auto& entry : listing.entries) {
        if ((entry.type != platform::EntryType::file || !indexed_name(entry.name)) &&
            entry.type != platform::EntryType::symlink) {
            continue;
        }
        ++count;
        if (folder.find(entry.name) == nullptr) {
            return false;
        }
    }
    return count == folder.files.size();
}

// The walks below build the index in place, in storage of the caller's, so that the folders
// handed over stay where they are whatever becomes of the walk.

void full_index_into(const std::string& dest, const IndexContext& context, double started_at,
                     DestIndex& index) {
    const platform::FileTime recent = recent_from(started_at);
    index.clear();
    IndexCounter counter(context);
    PendingTimes times;
    WalkOptions options;
    options.skip_data_folder = false;
    options.once_per_reparse_target = false;
    options.file_status = true;
    options.folder_times = true;
    options.read_ahead_threads = context.read_ahead_threads;
    options.cancel = context.cancel;
    WalkHooks hooks;
    hooks.on_subfolder = [&](const WalkFolder&, const platform::DirEntry& entry,
                             WalkFolder& child) {
        times.put(child.path, trusted_time(entry, recent));
        return true;
    };
    FinalFolders final_folders(context, index);
    hooks.on_folder = [&](const WalkFolder& folder, const FolderListing& listing) {
        final_folders.next(folder, listing);
        const platform::FileTime mtime = times.take(folder.path);
        if (!listing.error) {
            index.set_folder(folder.path, files_of(folder.path, listing), mtime);
        }
    };
    hooks.on_file = [&](const WalkFolder& folder, const platform::DirEntry& entry) {
        if (entry.has_status && indexed_name(entry.name)) {
            counter.add();
        }
        sweep_leftover(context, started_at, folder, entry);
    };
    hooks.on_error = [&](const WalkFolder& folder, const std::string& name,
                         const std::error_code& error) {
        report_unreadable(context, folder, name, error);
    };
    WalkFolder root;
    root.path = dest;
    final_folders.finish(walk_tree(root, options, hooks));
}

// index: the cached index on entry.
void refresh_into(const std::string& dest, DestIndex& index, bool root_unchanged,
                  const IndexContext& context, double started_at, bool* modified) {
    const platform::FileTime recent = recent_from(started_at);
    // The destination folder's own time moves with every run (its run lock comes and goes):
    // a cache rewritten only for that would be rewritten, and flushed, on every unchanged run.
    // Its files are listed and compared instead, which for one folder costs less.
    bool changed_any = false;
    IndexCounter counter(context);
    PendingTimes times;
    std::unordered_set<std::string> seen;

    WalkOptions options;
    options.skip_data_folder = false;
    options.once_per_reparse_target = false;
    options.read_ahead_threads = context.read_ahead_threads;
    options.cancel = context.cancel;
    // The cached subfolders of each cached folder. A folder whose time has not moved holds the
    // same names as when it was cached, its subfolders among them: it need not be listed, only
    // its subfolders' times read, so an unchanged destination costs one status read per folder.
    std::unordered_map<std::string, std::vector<std::string>> subfolders;
    for (const auto& [path, entry] : index.folders()) {
        if (path != dest) {
            subfolders[platform::parent_path(path)].push_back(platform::file_name(path));
        }
    }
    WalkHooks hooks;
    hooks.make_request = [&](const WalkFolder& folder) {
        ListingRequest request;
        request.path = folder.path;
        // Inside an unchanged folder the cached entries are trusted: no file status is read.
        request.options.file_status = folder.changed;
        request.folder_times = true;
        // The destination folder itself is always listed: a FAT root keeps no time.
        if (!folder.changed && folder.path != dest) {
            auto it = subfolders.find(folder.path);
            std::vector<std::string> names =
                it == subfolders.end() ? std::vector<std::string>() : it->second;
            request.known = [path = folder.path, names = std::move(names)](FolderListing& out) {
                out.entries.reserve(names.size());
                for (const std::string& name : names) {
                    platform::FileStatus status;
                    const std::error_code error =
                        platform::file_status(platform::join_path(path, name), status, false);
                    if (error == std::errc::no_such_file_or_directory) {
                        continue;  // gone; the index drops it as unseen
                    }
                    platform::DirEntry entry;
                    entry.name = name;
                    entry.type = error ? platform::EntryType::folder : status.type;
                    // Unreadable: counted as changed, so it is listed, which tells why.
                    entry.has_status = !error;
                    entry.mtime = status.mtime;
                    if (entry.type == platform::EntryType::folder) {
                        out.entries.push_back(std::move(entry));
                    }
                }
            };
        }
        return request;
    };
    hooks.on_subfolder = [&](const WalkFolder&, const platform::DirEntry& entry,
                             WalkFolder& child) {
        // Any other time than the stored one, later or earlier, means the folder has changed:
        // clocks differ between machines, and copies that keep times set folders back.
        const DestIndex::FolderEntry* stored = index.folder(child.path);
        child.changed = !entry.has_status || stored == nullptr ||
                        stored->mtime == UNKNOWN_FOLDER_TIME || stored->mtime != entry.mtime;
        times.put(child.path, trusted_time(entry, recent));
        return true;
    };
    FinalFolders final_folders(context, index);
    hooks.on_folder = [&](const WalkFolder& folder, const FolderListing& listing) {
        final_folders.next(folder, listing);
        seen.insert(folder.path);
        const platform::FileTime mtime = times.take(folder.path);
        if (listing.error) {
            return;  // its cached entries stay
        }
        if (folder.changed) {
            DestIndex::Folder files = files_of(folder.path, listing);
            std::sort(files.begin(), files.end(), NamedFile::by_name);
            const DestIndex::FolderEntry* old = index.folder(folder.path);
            if (old == nullptr || (folder.path != dest && old->mtime != mtime) ||
                !same_files(*old, files)) {
                changed_any = true;
                index.set_folder(folder.path, std::move(files), mtime);
            }
            return;
        }
        auto& entry = index.folders()[folder.path];
        if (folder.path != dest) {
            changed_any = changed_any || entry.mtime != mtime;
            entry.mtime = mtime;
            // Its files were not listed: they count as they are cached.
            for (std::size_t i = 0; i < entry.files.size(); ++i) {
                if ((entry.files[i].size & LINK_SIZE_BIT) == 0) {
                    counter.add();
                }
            }
            return;
        }
        // The destination folder's time tells nothing when its file system keeps none (a FAT
        // volume's root); files made or removed there show in the names all the same.
        if (!same_names(listing, entry)) {
            ListingRequest request;
            request.path = dest;
            request.options.file_status = true;
            const FolderListing fresh = read_listing(request);
            if (!fresh.error) {
                changed_any = true;
                index.set_folder(dest, files_of(dest, fresh), entry.mtime);
            }
        }
    };
    hooks.on_file = [&](const WalkFolder& folder, const platform::DirEntry& entry) {
        if (indexed_name(entry.name)) {
            counter.add();
        }
        sweep_leftover(context, started_at, folder, entry);
    };
    // The folders below one that cannot be listed are not reached, but they are not gone: their
    // cached entries stay for the run that can read them again.
    std::vector<std::string> unlisted;
    hooks.on_error = [&](const WalkFolder& folder, const std::string& name,
                         const std::error_code& error) {
        if (name.empty()) {
            unlisted.push_back(folder.path);
        }
        report_unreadable(context, folder, name, error);
    };
    WalkFolder root;
    root.path = dest;
    root.changed = !root_unchanged || index.folder(dest) == nullptr;
    const bool finished = walk_tree(root, options, hooks);
    final_folders.finish(finished);
    if (finished) {
        auto below_unlisted = [&](const std::string& folder) {
            return std::any_of(unlisted.begin(), unlisted.end(), [&](const std::string& top) {
                return platform::relative_path(folder, top).has_value();
            });
        };
        auto& folders = index.folders();
        for (auto it = folders.begin(); it != folders.end();) {
            if (seen.count(it->first) == 0 && !below_unlisted(it->first)) {
                it = folders.erase(it);
                changed_any = true;
            } else {
                ++it;
            }
        }
    }
    // When cancelled, the folders not reached keep their cached entries.
    if (modified != nullptr) {
        *modified = changed_any;
    }
}

}  // namespace

DestIndex index_dest_fast(const std::string& dest, const IndexContext& context) {
    DestIndex index;
    index_dest_fast(dest, context, index);
    return index;
}

namespace {

bool holds_only_run_lock(const std::string& folder) {
    std::vector<platform::DirEntry> entries;
    return !platform::list_directory(folder, entries) &&
           std::all_of(entries.begin(), entries.end(), [](const platform::DirEntry& entry) {
               return entry.name == RUN_LOCK_FILENAME;
           });
}

}  // namespace

void index_dest_fast(const std::string& dest, const IndexContext& context, DestIndex& index) {
    index.clear();
    platform::FileStatus root;
    if (platform::file_status(dest, root, true) || root.type != platform::EntryType::folder) {
        return;
    }
    if (context.on_indexed) {
        context.on_indexed(1);
    }
    const double saved_at = context.clock ? context.clock() : wall_clock_seconds();
    bool modified = true;
    bool had_cache = false;
    if (auto cached = load_dest_cache(dest)) {
        had_cache = true;
        index = std::move(cached->files);
        cached.reset();
        if (context.on_total) {
            context.on_total(regular_file_count(index));
        }
        // The cache file took the destination folder's time when it was written: the same
        // time now means nothing else has changed there since.
        platform::FileStatus file;
        const bool root_unchanged = !platform::file_status(dest_cache_path(dest), file, false) &&
                                    file.type == platform::EntryType::file &&
                                    file.mtime == root.mtime;
        refresh_into(dest, index, root_unchanged, context, saved_at, &modified);
    } else {
        full_index_into(dest, context, saved_at, index);
    }
    // An unchanged index is not written again: the cache on disk says the same, and its
    // time still matches the destination folder's. A destination with nothing in it yet (one
    // the run has just made to lock it) needs no cache: listing it costs nothing.
    if (context.save && modified &&
        (had_cache || index.file_count() > 0 || !holds_only_run_lock(dest))) {
        save_dest_cache(dest, saved_at, index);
    }
}

}  // namespace trovalen
