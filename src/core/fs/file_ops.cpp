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

// The target as the check wants it: as seen, or absent.
bool target_as_seen(const std::string& dest, const CopyChecks& checks) {
    platform::FileStatus status;
    const std::error_code error = platform::file_status(dest, status, false);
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
    const std::string folder = platform::parent_path(dest);
    const std::string name = platform::file_name(dest);
    std::string part;
    platform::CopyProgress progress;
    progress.chunk_size = COPY_CHUNK;
    // Times and permission bits go onto the open temporary file, which spares two look-ups of
    // its path per file on runs of many small files.
    progress.copy_metadata = true;
    // A name of this copy's own: neither a file of the same name nor another copy to the same
    // destination, nor a link planted there, is ever written through.
    progress.create_new = true;
    progress.flush = options.flush;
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
            part = folder.empty() ? temporary : platform::join_path(folder, temporary);
            error = platform::copy_file_contents(source, part, progress, status);
            if (error != std::errc::file_exists) {
                break;
            }
        }
        if (error) {
            // A name found taken belongs to someone else.
            if (error != std::errc::file_exists) {
                platform::remove_quietly(part);
            }
            if (error == std::errc::operation_canceled && stop_requested()) {
                outcome.cancelled = true;
            } else {
                outcome.error = error;
            }
            return outcome;
        }
        if (stop_requested()) {
            platform::remove_quietly(part);
            outcome.cancelled = true;
            return outcome;
        }
        if (checks.source) {
            // The file opened is the one the scan saw, and it is still under its name: a plan
            // made from the scan holds for it.
            platform::FileStatus now;
            if (!same(status, *checks.source) || platform::file_status(source, now, true) ||
                now.size != status.size || now.mtime != status.mtime) {
                platform::remove_quietly(part);
                outcome.source_changed = true;
                return outcome;
            }
        }
        if (unchanged(status, after)) {
            break;
        }
        // Written to while its bytes were read: the copy may be torn.
        platform::remove_quietly(part);
        if (attempt >= options.attempts) {
            outcome.source_changed = true;
            return outcome;
        }
    }
    bool replace = options.replace;
    if (checks.target) {
        // As late as possible: an edit made to the target after the scan is kept, and synced
        // by a later run. A target that must not exist is made by a rename that never replaces.
        if (!target_as_seen(dest, checks)) {
            platform::remove_quietly(part);
            outcome.target_changed = true;
            return outcome;
        }
        replace = replace && checks.target_file.has_value();
    }
    outcome.error =
        replace ? platform::rename_replace(part, dest) : platform::rename_no_replace(part, dest);
    if (outcome.error) {
        outcome.in_rename = true;
        if (checks.target && outcome.error == std::errc::file_exists) {
            outcome.error.clear();
            outcome.in_rename = false;
            outcome.target_changed = true;
            platform::remove_quietly(part);
        } else if (options.remove_temporary_on_rename_failure || platform::is_directory(dest)) {
            platform::remove_quietly(part);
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
    const CopyOutcome outcome = copy_through_temporary(source, dest, options);
    if (outcome.cancelled) {
        return false;
    }
    const std::error_code busy = std::make_error_code(std::errc::resource_unavailable_try_again);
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

void MadeFolders::add_root(const std::string& root) {
    if (!root.empty()) {
        _roots.push_back(platform::normalize_path(root));
    }
}

const std::string* MadeFolders::_root_of(const std::string& folder) const {
    const std::string* best = nullptr;
    for (const std::string& root : _roots) {
        if ((best == nullptr || root.size() > best->size()) &&
            platform::relative_path(folder, root)) {
            best = &root;
        }
    }
    return best;
}

void MadeFolders::make_parent(const std::string& path) {
    make(platform::parent_path(path));
}

void MadeFolders::make(const std::string& parent) {
    if (parent.empty()) {
        return;
    }
    std::shared_ptr<Folder> folder;
    {
        std::lock_guard guard(_lock);
        std::shared_ptr<Folder>& slot = _folders[parent];
        if (!slot) {
            slot = std::make_shared<Folder>();
        }
        folder = slot;
    }
    if (folder->ready.load(std::memory_order_acquire)) {
        return;
    }
    // Other threads wanting this folder wait until it is made and swept, so the sweep never
    // meets a copy of this run.
    std::lock_guard guard(folder->lock);
    if (folder->ready.load(std::memory_order_relaxed)) {
        return;
    }
    const std::string* root = _root_of(parent);
    if (root == nullptr) {
        if (auto error = platform::create_directories(parent)) {
            throw file_error(error, parent);
        }
    } else {
        bool made = false;
        if (auto error = platform::create_directories_beneath(*root, parent, made)) {
            if (error == std::errc::too_many_symbolic_link_levels) {
                throw FileError(ErrorKind::os, error,
                                "'" + parent +
                                    "' leads through a symbolic link or junction inside '" + *root +
                                    "'; nothing is written through it");
            }
            throw file_error(error, parent);
        }
        if (!made) {
            std::vector<platform::DirEntry> entries;
            if (!platform::list_directory(parent, entries)) {
                for (const platform::DirEntry& entry : entries) {
                    if (entry.type != platform::EntryType::folder &&
                        is_copy_temporary_name(entry.name)) {
                        platform::remove_quietly(platform::join_path(parent, entry.name));
                    }
                }
            }
        }
    }
    folder->ready.store(true, std::memory_order_release);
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
