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
    outcome.error = options.replace ? platform::rename_replace(part, dest)
                                    : platform::rename_no_replace(part, dest);
    if (outcome.error) {
        outcome.in_rename = true;
        if (options.remove_temporary_on_rename_failure) {
            platform::remove_quietly(part);
        }
    }
    return outcome;
}

bool copy_file(const std::string& source, const std::string& dest,
               const std::atomic<bool>* cancel) {
    CopyOptions options;
    options.cancel = cancel;
    const CopyOutcome outcome = copy_through_temporary(source, dest, options);
    if (outcome.cancelled) {
        return false;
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
        std::lock_guard guard(_lock);
        if (_made.count(parent) != 0) {
            return;
        }
    }
    if (auto error = platform::create_directories(parent)) {
        throw file_error(error, parent);
    }
    std::lock_guard guard(_lock);
    _made.insert(parent);
}

}  // namespace trovalen
