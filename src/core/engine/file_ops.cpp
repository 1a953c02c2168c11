/*
 * Copies a file by writing it under a temporary name beside the destination and renaming it into
 * place, so the destination's name does not show a half-written file. copy_through_temporary does
 * the work and reports cancellation, a changed source or target, or an error in a CopyOutcome;
 * copy_file turns that outcome into a bool or a FileError. Deletion with retries and the creation
 * of parent folders, remembered under a lock, stand beside it and throw FileError on failure.
 */
#include "core/engine/file_ops.h"

#include <chrono>
#include <thread>

#include "core/engine/file_error.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen {

namespace {

constexpr int DELETE_ATTEMPTS = 3;
constexpr auto DELETE_RETRY_PAUSE = std::chrono::milliseconds(1000);

// Times must match exactly here, with no slack for coarse file systems: both sides are expected to
// be readings of the same file.
bool same(const platform::FileStatus& status, const FileAsSeen& seen) {
    return static_cast<std::int64_t>(status.size) == seen.size && status.mtime == seen.mtime;
}

// The target as the check wants it: as seen, or absent.
bool target_as_seen(const std::string& dest, const CopyChecks& checks) {
    platform::FileStatus status;
    const std::error_code error = platform::file_status(dest, status, false);
    // Only a clear "no such file" counts as absent; any other error, such as a denied look-up,
    // makes the target count as changed.
    if (!checks.target_file) {
        return error == std::errc::no_such_file_or_directory;
    }
    return !error && status.type == platform::EntryType::file && same(status, *checks.target_file);
}

}  // namespace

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
    // The suffix is appended to the full destination path, so two copies to one destination with
    // the same suffix must not run at once: they would write the same temporary file.
    const std::string part = dest + options.temporary_suffix;
    platform::CopyProgress progress;
    progress.chunk_size = COPY_CHUNK;
    // Times and permission bits go onto the open temporary file, which spares two look-ups of
    // its path per file on runs of many small files.
    progress.copy_metadata = true;
    if (cancel != nullptr) {
        progress.on_chunk = [cancel](std::uint64_t) {
            return !cancel->load(std::memory_order_relaxed);
        };
    }
    platform::FileStatus status;
    std::error_code error = platform::copy_file_contents(source, part, progress, status);
    if (error == std::errc::permission_denied && platform::exists(part)) {
        // A temporary file left by an earlier failure carries its source's permission bits and
        // may be read-only; it is ours to replace.
        platform::remove_quietly(part);
        error = platform::copy_file_contents(source, part, progress, status);
    }
    if (error) {
        platform::remove_quietly(part);
        // A cancellation error counts as cancelled only while the flag is set; otherwise it is
        // reported like any other error.
        if (error == std::errc::operation_canceled && stop_requested()) {
            outcome.cancelled = true;
        } else {
            outcome.error = error;
        }
        return outcome;
    }
    // The flag may be set after the last chunk was checked; the finished temporary file is then
    // dropped and the destination stays untouched.
    if (stop_requested()) {
        platform::remove_quietly(part);
        outcome.cancelled = true;
        return outcome;
    }
    const CopyChecks& checks = options.checks;
    if (checks.source) {
        // Before: the file opened is the one the scan saw. After: nothing wrote to it while its
        // bytes were read.
        platform::FileStatus after;
        // A failed second look-up counts as a change too. Example: seen with 100 bytes, copied
        // with 100, but 120 afterwards gives source_changed, even though the copy itself
        // succeeded.
        if (!same(status, *checks.source) || platform::file_status(source, after, true) ||
            after.size != status.size || after.mtime != status.mtime) {
            platform::remove_quietly(part);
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
        // With replace set but no target_file expected, this becomes false. A file that appears
        // between the check above and the rename then makes the rename fail with file_exists,
        // which is reported below as target_changed rather than as an error.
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

// Returns false only when cancelled and true once the rename is done; every other outcome throws.
bool copy_file(const std::string& source, const std::string& dest, const std::atomic<bool>* cancel,
               const CopyChecks& checks, const char* temporary_suffix) {
    CopyOptions options;
    options.temporary_suffix = temporary_suffix;
    options.cancel = cancel;
    options.checks = checks;
    const CopyOutcome outcome = copy_through_temporary(source, dest, options);
    if (outcome.cancelled) {
        return false;
    }
    // A changed source or target leaves outcome.error empty, so these two failures need a code of
    // their own.
    const std::error_code busy = std::make_error_code(std::errc::resource_unavailable_try_again);
    if (outcome.source_changed) {
        throw FileError(ErrorKind::os, busy,
                        "'" + source +
                            "' changed while it was being copied; nothing was written, "
                            "and the next run copies it again");
    }
    if (outcome.target_changed) {
        throw FileError(ErrorKind::os, busy,
                        "'" + dest +
                            "' changed after the scan; it was left as it is, for the "
                            "next run to compare again");
    }
    // Must come before the general error test, as outcome.error is set in both cases; a rename
    // failure names only the destination.
    if (outcome.in_rename) {
        throw file_error(outcome.error, dest);
    }
    if (outcome.error) {
        throw FileError(outcome.error,
                        outcome.error.message() + ": '" + source + "' -> '" + dest + "'");
    }
    return true;
}

// Only access_denied is retried: attempts 1 and 2 each sleep one second and the third throws, so a
// call can block for about two seconds. A file that is already gone is an error at once.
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

void MadeFolders::make_parent(const std::string& path) {
    const std::string parent = platform::parent_path(path);
    if (parent.empty()) {
        return;
    }
    {
        // The lock is not held while folders are created, so threads do not wait for each other's
        // disk work; two of them may therefore create the same parent.
        std::lock_guard guard(_lock);
        if (_made.count(parent) != 0) {
            return;
        }
    }
    if (auto error = platform::create_directories(parent)) {
        throw file_error(error, parent);
    }
    // Recorded only after success, so a parent that could not be made is tried again for the next
    // file.
    std::lock_guard guard(_lock);
    _made.insert(parent);
}

}  // namespace trovalen
