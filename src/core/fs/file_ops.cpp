#include "core/fs/file_ops.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "core/common/hex.h"
#include "core/fs/file_error.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/symlinks.h"

namespace trovalen {

namespace {

constexpr int DELETE_ATTEMPTS = 3;
constexpr auto DELETE_RETRY_PAUSE = std::chrono::milliseconds(1000);
// New random names tried when a temporary name is taken.
constexpr int NAME_ATTEMPTS = 16;
using engine_name_detail::UNIQUE_DIGITS;

bool same(const platform::FileStatus& status, const FileAsSeen& seen) {
    return static_cast<std::int64_t>(status.size) == seen.size && status.mtime == seen.mtime;
}

// The open source before and after its bytes were read: any write meanwhile moves its size,
// its modification time or its change time (which a writer cannot set back).
bool unchanged(const platform::FileStatus& before, const platform::FileStatus& after) {
    return before.size == after.size && before.mtime == after.mtime &&
           before.change_time == after.change_time;
}

// Folders whose handles stay open between copies (more are open while copies use them).
constexpr std::size_t KEPT_FOLDERS = 256;

// The target as the check wants it: as seen, or absent.
bool target_as_seen(const std::string& dest, const CopyChecks& checks,
                    const platform::OpenFolder* folder) {
    platform::FileStatus status;
    const std::error_code error = folder != nullptr
                                      ? folder->status(platform::file_name(dest), status)
                                      : platform::file_status(dest, status, false);
    if (!checks.target_file) {
        return error == std::errc::no_such_file_or_directory;
    }
    return !error && status.type == platform::EntryType::file && same(status, *checks.target_file);
}

}  // namespace

std::string temporary_name(std::string_view name, std::string_view ending) {
    const std::size_t added = 1 + UNIQUE_DIGITS + ending.size();
    if (name.size() + added > NAME_LIMIT) {
        std::size_t cut = name.size() + added - NAME_LIMIT;
        // Never half a UTF-8 sequence: its continuation bytes go with it.
        while (cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
            ++cut;
        }
        name.remove_prefix(std::min(cut, name.size()));
    }
    std::string result;
    result.reserve(name.size() + added);
    result.append(name);
    result += '.';
    result += hex_digits(random_bits(), UNIQUE_DIGITS);
    result.append(ending);
    return result;
}

bool is_copy_temporary_name(std::string_view name) {
    return engine_file_kind(name) == EngineFile::copy_temporary;
}

CopyOutcome copy_through_temporary(const std::string& source, const std::string& dest,
                                   const CopyOptions& options) {
    const std::atomic<bool>* cancel = options.cancel;
    auto stop_requested = [cancel] {
        return cancel != nullptr && cancel->load(std::memory_order_relaxed);
    };
    CopyOutcome outcome;
    if (stop_requested()) {
        outcome.cancelled = true;
        return outcome;
    }
    const platform::OpenFolder* in_folder = options.source_folder.get();
    const platform::OpenFolder* out_folder = options.dest_folder.get();
    const std::string folder = platform::parent_path(dest);
    const std::string name = platform::file_name(dest);
    const std::string source_name = in_folder != nullptr ? platform::file_name(source) : source;
    std::string part;       // the temporary: a name in out_folder, or a path
    std::string part_path;  // its path, for messages and the path-based calls
    // The copy was made without a name (POSIX O_TMPFILE): it goes by itself when let go.
    bool anonymous = false;
    auto remove_part = [&] {
        if (anonymous) {
            return;
        }
        if (out_folder != nullptr) {
            out_folder->remove_quietly(part);
        } else {
            platform::remove_quietly(part);
        }
    };
    platform::CopyProgress progress;
    progress.chunk_size = COPY_CHUNK;
    // Times and permission bits go onto the open temporary file, which spares two look-ups of
    // its path per file on runs of many small files.
    progress.copy_metadata = true;
    // A name of this copy's own: neither a file of the same name nor another copy to the same
    // destination, nor a link planted there, is ever written through.
    progress.create_new = true;
    progress.flush = options.flush;
    progress.source_folder = in_folder;
    progress.source_file_id = options.checks.source_file_id;
    progress.dest_folder = out_folder;
    progress.copy_user_attributes = options.copy_user_attributes;
    progress.keep_owner = options.keep_owner;
    bool modes_not_kept = false;
    if (options.modes_not_kept != nullptr) {
        progress.modes_not_kept = &modes_not_kept;
    }
    // Not held by a lock of its own (CopyProgress::hold_dest), which costs four calls a file:
    // the run lock keeps other runs out of this destination, and a run on a destination
    // nested in this one, or around it, leaves every temporary alone while this run holds
    // its lock (FolderHandles' sweep).
    platform::FileLock holder;
    // Not asked for (CopyProgress::anonymous): on ext4 an O_TMPFILE copy and its link cost
    // more than a named temporary and its rename (about 100 against 37 microseconds a file,
    // measured on 20,000 small files), through the orphan list every nameless file joins.
    platform::FileStatus after;
    progress.source_after = &after;
    if (cancel != nullptr) {
        progress.on_chunk = [cancel](std::uint64_t) {
            return !cancel->load(std::memory_order_relaxed);
        };
    }
    platform::FileStatus status;
    const CopyChecks& checks = options.checks;
    for (int attempt = 1;; ++attempt) {
        std::error_code error;
        for (int tried = 0; tried < NAME_ATTEMPTS; ++tried) {
            const std::string temporary = temporary_name(name, options.temporary_suffix);
            part_path = folder.empty() ? temporary : platform::join_path(folder, temporary);
            part = out_folder != nullptr ? temporary : part_path;
            error = platform::copy_file_contents(source_name, part, progress, status);
            if (error != std::errc::file_exists) {
                break;
            }
            holder.release();
        }
        if (error) {
            // A name found taken belongs to someone else.
            if (error != std::errc::file_exists) {
                remove_part();
            }
            holder.release();
            if (error == std::errc::operation_canceled && stop_requested()) {
                outcome.cancelled = true;
            } else if (in_folder != nullptr && (error == std::errc::too_many_symbolic_link_levels ||
                                                error == std::errc::no_such_device_or_address)) {
                outcome.source_replaced = true;
                outcome.error = error;
            } else {
                outcome.error = error;
            }
            return outcome;
        }
        if (modes_not_kept) {
            options.modes_not_kept->store(true, std::memory_order_relaxed);
        }
        if (stop_requested()) {
            remove_part();
            holder.release();
            outcome.cancelled = true;
            return outcome;
        }
        if (checks.source) {
            // The file opened is the one the scan saw, and it is still under its name: a plan
            // made from the scan holds for it.
            // Opened inside its folder held open and found to be the very file the scan saw
            // (its file id), the name needs no second look.
            platform::FileStatus now;
            const bool by_id = in_folder != nullptr && checks.source_file_id != 0;
            const std::error_code looked = by_id ? std::error_code()
                                           : in_folder != nullptr
                                               ? in_folder->status(source_name, now)
                                               : platform::file_status(source, now, true);
            if (!same(status, *checks.source) || looked ||
                (!by_id && (now.size != status.size || now.mtime != status.mtime))) {
                remove_part();
                holder.release();
                outcome.source_changed = true;
                return outcome;
            }
        }
        if (unchanged(status, after)) {
            break;
        }
        // Written to while its bytes were read: the copy may be torn.
        remove_part();
        holder.release();
        if (attempt >= options.attempts) {
            outcome.source_changed = true;
            return outcome;
        }
    }
    bool replace = options.replace;
    if (checks.target) {
        // As late as possible: an edit made to the target after the scan is kept, and synced
        // by a later run. A target that must not exist is made by a rename that never replaces.
        if (!target_as_seen(dest, checks, out_folder)) {
            remove_part();
            outcome.target_changed = true;
            return outcome;
        }
        replace = replace && checks.target_file.has_value();
    }
    if (anonymous) {
        // Named in one step where the name is free; over an existing file through a name of
        // its own and one replacing rename, as any copy.
        outcome.error = out_folder->link_new(holder, name);
        if (outcome.error == std::errc::file_exists && replace) {
            anonymous = false;
            for (int tried = 0; tried < NAME_ATTEMPTS; ++tried) {
                part = temporary_name(name, options.temporary_suffix);
                outcome.error = out_folder->link_new(holder, part);
                if (outcome.error != std::errc::file_exists) {
                    break;
                }
            }
            if (!outcome.error) {
                outcome.error = out_folder->rename(part, name, true);
            } else {
                anonymous = true;  // nothing was named
            }
        }
    } else if (out_folder != nullptr) {
        outcome.error = out_folder->rename(part, name, replace);
    } else {
        outcome.error = replace ? platform::rename_replace(part, dest)
                                : platform::rename_no_replace(part, dest);
    }
    if (outcome.error) {
        outcome.in_rename = true;
        auto dest_is_folder = [&] {
            platform::FileStatus there;
            return out_folder != nullptr ? !out_folder->status(name, there) &&
                                               there.type == platform::EntryType::folder
                                         : platform::is_directory(dest);
        };
        if (checks.target && outcome.error == std::errc::file_exists) {
            outcome.error.clear();
            outcome.in_rename = false;
            outcome.target_changed = true;
            remove_part();
        } else if (options.remove_temporary_on_rename_failure || dest_is_folder()) {
            remove_part();
        }
    }
    return outcome;
}

bool copy_file(const std::string& source, const std::string& dest, const std::atomic<bool>* cancel,
               const CopyChecks& checks, const char* temporary_suffix, bool flush) {
    CopyOptions options;
    options.temporary_suffix = temporary_suffix;
    options.flush = flush;
    options.cancel = cancel;
    options.checks = checks;
    return copy_file(source, dest, options);
}

bool copy_file(const std::string& source, const std::string& dest, const CopyOptions& options) {
    const CopyOutcome outcome = copy_through_temporary(source, dest, options);
    if (outcome.cancelled) {
        return false;
    }
    const std::error_code busy = std::make_error_code(std::errc::resource_unavailable_try_again);
    if (outcome.source_replaced) {
        const bool link = outcome.error == std::errc::too_many_symbolic_link_levels;
        throw FileError(ErrorKind::os, outcome.error,
                        "'" + source +
                            (link ? "' was replaced by a symbolic link after the scan; the link "
                                    "was not followed and nothing was copied"
                                  : "' was replaced by another file after the scan; nothing was "
                                    "copied, and the next run looks at it again"));
    }
    if (outcome.source_changed) {
        throw FileError(ErrorKind::os, busy,
                        "'" + source +
                            "' changed while it was copied; nothing was written, and the "
                            "next run copies it again");
    }
    if (outcome.target_changed) {
        throw FileError(ErrorKind::os, busy,
                        "'" + dest +
                            "' changed after the scan; it was left as it is, for the "
                            "next run to compare again");
    }
    if (outcome.in_rename) {
        throw file_error(outcome.error, dest);
    }
    if (outcome.error) {
        throw FileError(outcome.error,
                        outcome.error.message() + ": '" + source + "' -> '" + dest + "'");
    }
    return true;
}

bool copy_link(const std::string& source, const std::string& dest) {
    platform::FileStatus status;
    if (auto error = platform::file_status(source, status, false)) {
        throw file_error(error, source);
    }
    std::string target;
    if (status.type != platform::EntryType::symlink) {
        throw FileError(ErrorKind::os, std::make_error_code(std::errc::invalid_argument),
                        "'" + source +
                            "' is no longer a symbolic link; nothing was written, and the next "
                            "run looks at it again");
    }
    if (auto error = platform::read_symbolic_link(source, target)) {
        throw file_error(error, source);
    }
    const std::string folder = platform::parent_path(dest);
    const std::string name = platform::file_name(dest);
    std::string part;
    std::error_code error;
    for (int tried = 0; tried < NAME_ATTEMPTS; ++tried) {
        const std::string temporary = temporary_name(name);
        part = folder.empty() ? temporary : platform::join_path(folder, temporary);
        error = platform::create_symbolic_link(target, part);
        if (error != std::errc::file_exists) {
            break;
        }
    }
    if (error == std::errc::operation_not_permitted || error == std::errc::not_supported ||
        error == std::errc::function_not_supported) {
        throw FileError(ErrorKind::os, error,
                        "'" + source +
                            "' is a symbolic link, which the destination's file system cannot "
                            "hold: " +
                            error.message());
    }
    if (error) {
        throw FileError(error, error.message() + ": '" + source + "' -> '" + dest + "'");
    }
    // The link's own time, which the next run's change test compares; a link whose time
    // cannot be set is only copied again.
    (void)platform::set_file_time(part, status.mtime);
    if (auto renamed = platform::rename_replace(part, dest)) {
        platform::remove_quietly(part);
        throw file_error(renamed, dest);
    }
    return true;
}

bool link_copy(const std::string& first, const std::string& dest) {
    const std::string folder = platform::parent_path(dest);
    const std::string name = platform::file_name(dest);
    std::string part;
    std::error_code error;
    for (int tried = 0; tried < NAME_ATTEMPTS; ++tried) {
        const std::string temporary = temporary_name(name);
        part = folder.empty() ? temporary : platform::join_path(folder, temporary);
        error = platform::create_hard_link(first, part);
        if (error != std::errc::file_exists) {
            break;
        }
    }
    if (error == std::errc::operation_not_permitted || error == std::errc::not_supported ||
        error == std::errc::function_not_supported || error == std::errc::too_many_links ||
        error == std::errc::cross_device_link) {
        return false;
    }
    if (error) {
        throw FileError(error, error.message() + ": '" + first + "' -> '" + dest + "'");
    }
    if (auto renamed = platform::rename_replace(part, dest)) {
        platform::remove_quietly(part);
        throw file_error(renamed, dest);
    }
    return true;
}

void remove_with_retry(const std::string& path) {
    for (int attempt = 1;; ++attempt) {
        const platform::DeleteOutcome outcome = platform::delete_file(path);
        if (outcome.result == platform::DeleteResult::deleted) {
            return;
        }
        std::error_code error = outcome.error;
        if (!error) {
            error = std::make_error_code(outcome.result == platform::DeleteResult::not_found
                                             ? std::errc::no_such_file_or_directory
                                         : outcome.result == platform::DeleteResult::access_denied
                                             ? std::errc::permission_denied
                                             : std::errc::io_error);
        }
        if (outcome.result == platform::DeleteResult::access_denied) {
            if (attempt < DELETE_ATTEMPTS) {
                std::this_thread::sleep_for(DELETE_RETRY_PAUSE);
                continue;
            }
            // Told apart from other failures whatever the system's own code says.
            throw FileError(ErrorKind::permission, error, error.message() + ": '" + path + "'");
        }
        throw file_error(error, path);
    }
}

void FolderHandles::add_root(const std::string& root) {
    if (!root.empty()) {
        _roots.push_back(platform::normalize_path(root));
    }
}

const std::string* FolderHandles::_root_of(const std::string& folder) const {
    const std::string* best = nullptr;
    for (const std::string& root : _roots) {
        if ((best == nullptr || root.size() > best->size()) &&
            platform::relative_path(folder, root)) {
            best = &root;
        }
    }
    return best;
}

std::vector<std::string> FolderHandles::ready_folders() const {
    std::lock_guard guard(_lock);
    std::vector<std::string> out;
    out.reserve(_folders.size());
    for (const auto& [path, folder] : _folders) {
        if (folder->ready.load(std::memory_order_acquire)) {
            out.push_back(path);
        }
    }
    return out;
}

bool FolderHandles::made(const std::string& path) const {
    std::lock_guard guard(_lock);
    return _made.count(path) != 0;
}

void FolderHandles::_keep(const std::shared_ptr<Folder>& entry) {
    std::vector<std::shared_ptr<Folder>> let_go;
    {
        std::lock_guard guard(_lock);
        _kept.push_back(entry);
        while (_kept.size() > KEPT_FOLDERS) {
            if (auto old = _kept.front().lock()) {
                let_go.push_back(std::move(old));
            }
            _kept.pop_front();
        }
    }
    for (const auto& old : let_go) {
        if (old == entry) {
            continue;
        }
        // A copy that still uses the handle keeps it open until it is done.
        std::lock_guard guard(old->lock);
        old->open.reset();
    }
}

void FolderHandles::let_go() {
    std::vector<std::shared_ptr<Folder>> held;
    {
        std::lock_guard guard(_lock);
        held.reserve(_folders.size());
        for (const auto& [path, folder] : _folders) {
            held.push_back(folder);
        }
        _kept.clear();
    }
    for (const auto& folder : held) {
        std::lock_guard guard(folder->lock);
        folder->open.reset();
    }
}

namespace {

// Whether a live run other than this one may be writing into folder: one whose destination is
// folder or a folder above it (a destination nested around this run's root), or one between
// folder and root (nested inside it), holds its run lock there. This run's own lock is at
// root. Asked only where a sweep finds a temporary, which is rare.
bool another_run_may_write(const std::string& folder, const std::string& root) {
    for (std::string at = folder;;) {
        if (at != root) {
            const std::string lock_path = platform::join_path(at, RUN_LOCK_FILENAME);
            platform::FileStatus status;
            if (!platform::file_status(lock_path, status, false)) {
                platform::FileLock probe;
                if (platform::try_lock_file(lock_path, probe)) {
                    return true;  // held, or not a lock this run can take: not ours to judge
                }
            }
        }
        std::string parent = platform::parent_path(at);
        if (parent.empty() || parent == at) {
            return false;
        }
        at = std::move(parent);
    }
}

}  // namespace

// Opens folder below root one component at a time, each without following a link, starting
// from the nearest folder above it that is still held.
std::shared_ptr<const platform::OpenFolder> FolderHandles::_open(const std::string& root,
                                                                 const std::string& folder,
                                                                 bool& made) {
    made = false;
    std::string base = folder;
    std::shared_ptr<const platform::OpenFolder> start;
    while (base.size() > root.size()) {
        base = platform::parent_path(base);
        std::shared_ptr<Folder> entry;
        {
            std::lock_guard guard(_lock);
            auto it = _folders.find(base);
            if (it != _folders.end()) {
                entry = it->second;
            }
        }
        if (entry && entry->ready.load(std::memory_order_acquire)) {
            std::lock_guard guard(entry->lock);
            start = entry->open;
        }
        if (start || base.size() <= root.size()) {
            break;
        }
    }
    std::string at;
    if (!start) {
        auto top = std::make_shared<platform::OpenFolder>();
        std::error_code error = top->open(root);
        if (error == std::errc::no_such_file_or_directory && _create) {
            if ((error = platform::create_directories(root))) {
                throw file_error(error, root);
            }
            made = folder.size() == root.size();
            {
                std::lock_guard guard(_lock);
                _made.insert(root);
            }
            error = top->open(root);
        }
        if (error) {
            throw file_error(error, root);
        }
        start = std::move(top);
        at = root;
    } else {
        at = start->path();
    }
    const std::optional<std::string> rest = platform::relative_path(folder, at);
    if (!rest || rest->empty()) {
        return start;
    }
    std::string_view remaining = *rest;
    std::shared_ptr<const platform::OpenFolder> current = std::move(start);
    while (!remaining.empty()) {
        const std::size_t end = remaining.find_first_of(platform::path_separators());
        const std::string component(remaining.substr(0, end));
        remaining.remove_prefix(end == std::string_view::npos ? remaining.size() : end + 1);
        if (component.empty()) {
            continue;
        }
        auto next = std::make_shared<platform::OpenFolder>();
        bool made_here = false;
        if (std::error_code error =
                next->open_child(current, component, _create, _new_mode, made_here, !_create)) {
            const std::string failed = platform::join_path(current->path(), component);
            if (error == std::errc::too_many_symbolic_link_levels) {
                throw FileError(ErrorKind::os, error,
                                "'" + failed + "' is a symbolic link or junction inside '" + root +
                                    "'; nothing is read or written through it");
            }
            throw file_error(error, failed);
        }
        made = made_here;
        if (made_here) {
            std::lock_guard guard(_lock);
            _made.insert(next->path());
        }
        current = std::move(next);
    }
    return current;
}

std::shared_ptr<const platform::OpenFolder> FolderHandles::parent_of(const std::string& path) {
    const std::string parent = platform::parent_path(path);
    if (parent.empty()) {
        return nullptr;
    }
    return folder(parent);
}

std::shared_ptr<const platform::OpenFolder> FolderHandles::folder(const std::string& parent) {
    std::shared_ptr<Folder> folder;
    {
        std::lock_guard guard(_lock);
        std::shared_ptr<Folder>& slot = _folders[parent];
        if (!slot) {
            slot = std::make_shared<Folder>();
        }
        folder = slot;
    }
    const std::string* root = _root_of(parent);
    std::shared_ptr<const platform::OpenFolder> open;
    {
        // Other threads wanting this folder wait until it is made and swept, so the sweep
        // never meets a copy of this run.
        std::lock_guard guard(folder->lock);
        if (folder->ready.load(std::memory_order_relaxed) && (folder->open || root == nullptr)) {
            return folder->open;
        }
        if (root == nullptr) {
            if (_create) {
                if (auto error = platform::create_directories(parent)) {
                    throw file_error(error, parent);
                }
            }
            folder->ready.store(true, std::memory_order_release);
            return nullptr;
        }
        bool made = false;
        open = _open(*root, parent, made);
        if (_create && !made && !folder->ready.load(std::memory_order_relaxed)) {
            std::vector<platform::DirEntry> entries;
            if (!open->list(entries)) {
                std::optional<bool> shared;
                for (const platform::DirEntry& entry : entries) {
                    if (entry.type != platform::EntryType::folder &&
                        is_copy_temporary_name(entry.name)) {
                        if (!shared) {
                            shared = another_run_may_write(parent, *root);
                        }
                        if (!*shared) {
                            open->remove_unless_in_use(entry.name);
                        }
                    }
                }
            }
        }
        folder->open = open;
        folder->ready.store(true, std::memory_order_release);
    }
    // Outside the folder's lock: letting old handles go takes their folders' locks.
    _keep(folder);
    return open;
}

// Why folder could not be made, in words that say what is in the way: "File exists" alone does
// not tell that a folder on the way is a file, or a link that leads nowhere.
std::string folder_failure(const std::string& folder, const std::error_code& error) {
    for (std::string at = folder; !at.empty();) {
        platform::FileStatus own;
        if (!platform::file_status(at, own, false)) {
            platform::FileStatus followed;
            if (own.type == platform::EntryType::symlink &&
                platform::file_status(at, followed, true)) {
                return at + " is a link to a folder that does not exist";
            }
            if (own.type != platform::EntryType::folder &&
                (own.type != platform::EntryType::symlink ||
                 followed.type != platform::EntryType::folder)) {
                return at + " is not a folder";
            }
            break;
        }
        const std::string up = platform::parent_path(at);
        if (up == at) {
            break;
        }
        at = up;
    }
    return error.message() + ": " + folder;
}

}  // namespace trovalen
