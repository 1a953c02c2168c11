/*
 * Builds log entries as text and appends them to a file. The error and info methods of RunLog
 * format an entry through the free functions and hand it to _append, which writes it under the
 * object's lock and remembers the first failure for write_failure. The caller of error or info is
 * not told of a failed write, so it has to ask afterwards. log_append_problem goes through the
 * same steps without an entry and puts the obstacle into words.
 */
#include "core/run/run_log.h"

#include "core/common/date_time.h"
#include "core/common/safe_text.h"
#include "core/fs/file_ops.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen {

namespace {

// File names may hold line breaks, other controls and bytes that are not UTF-8; written raw
// they would end an entry early, let a name forge further entries or make the log invalid
// UTF-8. They are written escaped instead.
std::string one_line(const std::string& text) {
    return escape_controls(text);
}

std::string entry_start(const std::string& set_name) {
    const std::string stamp = format_local(local_now(), "%Y-%m-%d %H:%M:%S");
    return "[" + stamp + "] [" + one_line(set_name) + "] ";
}

}  // namespace

std::string run_log_entry(const std::string& set_name, const std::string& message) {
    // Each field is escaped on its own and the line ends are added afterwards, as escaping the
    // finished entry would escape them too.
    return entry_start(set_name) + one_line(message) + "\r\n\r\n";
}

std::string error_log_entry(const std::string& set_name, const std::string& path,
                            const std::string& kind, const std::string& text) {
    return entry_start(set_name) + one_line(path) + "\r\n  " + one_line(kind) + ": " +
           one_line(text) + "\r\n\r\n";
}

std::error_code append_to_log(const std::string& log_path, const std::string& text) {
    const std::string folder = platform::parent_path(log_path);
    // The error is dropped here, since the append below shows whether the log can be written.
    if (!folder.empty()) {
        (void)platform::create_directories(folder);
    }
    return platform::append_file(log_path, text);
}

std::string log_append_problem(const std::string& log_path) {
    if (log_path.empty()) {
        return "no log file is named";
    }
    const std::string folder = platform::parent_path(log_path);
    if (!folder.empty() && folder != log_path) {
        if (std::error_code ec = platform::create_directories(folder)) {
            return folder_failure(folder, ec);
        }
    }
    platform::FileStatus before;
    const bool existed = !platform::file_status(log_path, before, false);
    platform::FileStatus target;
    // A path that exists but whose second status fails goes on to the append, whose error then
    // gives the reason.
    if (existed && !platform::file_status(log_path, target, true) &&
        target.type != platform::EntryType::file) {
        return (target.type == platform::EntryType::folder ? "a folder, not a file: "
                                                           : "not a regular file: ") +
               log_path;
    }
    // An empty append opens the file, making it where it is absent, and adds nothing to a log that
    // is already there.
    if (std::error_code ec = platform::append_file(log_path, {})) {
        return ec == std::errc::not_supported ? "not a regular file: " + log_path
                                              : ec.message() + ": " + log_path;
    }
    // The check leaves no empty log behind; the first entry makes it again.
    platform::FileStatus after;
    // Removed only when it was absent before and is still empty, so an entry another writer added
    // in the meantime stays.
    if (!existed && !platform::file_status(log_path, after, false) && after.size == 0) {
        platform::remove_quietly(log_path);
    }
    return {};
}

void RunLog::error(const std::string& path, const std::string& kind, const std::string& text) {
    _append(error_log_entry(_set_name, path, kind, text));
}

void RunLog::info(const std::string& message) {
    _append(run_log_entry(_set_name, message));
}

std::string RunLog::write_failure() const {
    std::lock_guard guard(_lock);
    return _failure;
}

void RunLog::_append(const std::string& text) {
    if (_path.empty()) {
        return;
    }
    std::lock_guard guard(_lock);
    // Only the first failure is kept, and a later entry that succeeds does not clear it.
    if (std::error_code ec = append_to_log(_path, text); ec && _failure.empty()) {
        _failure = ec == std::errc::not_supported ? "not a regular file" : ec.message();
    }
}

}  // namespace trovalen
