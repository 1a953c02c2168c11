#include "core/run/run_lock.h"

#include <system_error>

#include "core/fs/engine_constants.h"
#include "platform/paths.h"

namespace trovalen {

namespace {

// A lock file removed by the run that made it, between this run's open and its lock, is found
// gone from its name; the next try makes a new one.
constexpr int LOCK_ATTEMPTS = 8;

// Failures that say the folder cannot be made or written by this run at all.
bool cannot_make(const std::error_code& error) {
    return error == std::errc::read_only_file_system || error == std::errc::permission_denied ||
           error == std::errc::operation_not_permitted || error == std::errc::not_a_directory ||
           error == std::errc::file_exists || error == std::errc::no_such_file_or_directory;
}

}  // namespace

std::string run_in_use_message(const std::string& folder) {
    return "Another run is using the folder: " + folder;
}

RunLock::~RunLock() {
    if (!_lock.held() || _path.empty()) {
        return;
    }
    _lock.release_and_remove(_path);
    if (!_made_folder.empty()) {
        // Fails, as it should, when the run wrote anything there.
        (void)platform::remove_empty_directory(_made_folder);
    }
}

Result<void> take_run_lock(const std::string& folder, std::vector<RunLock>& held) {
    if (folder.empty()) {
        return {};  // the run reports the missing folder itself
    }
    std::string made;
    if (!platform::is_directory(folder)) {
        if (std::error_code error = platform::create_directories(folder)) {
            if (cannot_make(error)) {
                return {};
            }
            return fail("The folder '" + folder +
                        "' could not be made to lock it: " + error.message());
        }
        made = folder;
    }
    const std::string path = platform::join_path(folder, RUN_LOCK_FILENAME);
    std::error_code error;
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        platform::FileLock lock;
        error = platform::try_lock_file(path, lock);
        if (error) {
            break;
        }
        if (lock.same_file_at(path)) {
            held.emplace_back(std::move(lock), path, made);
            return {};
        }
    }
    if (error == std::errc::resource_unavailable_try_again) {
        return fail(run_in_use_message(folder));
    }
    // Denied only where no lock file exists yet: then the folder itself is closed to this
    // user. A lock file that is there but cannot be opened may be another user's live lock.
    platform::FileStatus status;
    const bool lock_exists = !platform::file_status(path, status, false);
    if (error == std::errc::read_only_file_system ||
        (!lock_exists &&
         (error == std::errc::permission_denied || error == std::errc::operation_not_permitted))) {
        return {};
    }
    if (!error) {
        error = std::make_error_code(std::errc::resource_unavailable_try_again);
    }
    return fail("The run lock '" + path + "' could not be taken (" + error.message() +
                "); the run did not start, as another run could work in the folder at once");
}

}  // namespace trovalen
