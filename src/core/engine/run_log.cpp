// The plain-text log every run appends to: UTF-8, CRLF line ends, each entry opening with the
// local time and the set's name in square brackets.
#include "core/common/date_time.h"
#include "core/engine/backup_engine.h"
#include "platform/platform.h"

namespace trovalen {

namespace {

// File names may hold line breaks; written raw they would end an entry early and let a name
// forge further entries. They are written escaped instead.
std::string one_line(const std::string& text) {
    if (text.find_first_of("\r\n") == std::string::npos) {
        return text;
    }
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string error_message(const FileError& error) {
    return error.kind() + ": " + error.what();
}

const std::string& app_data_dir() {
    static const std::string folder =
        platform::case_fold_path(platform::normalize_path(BASE_DIR()));
    return folder;
}

std::string run_log_entry(const std::string& set_name, const std::string& message) {
    const std::string stamp = format_local(local_now(), "%Y-%m-%d %H:%M:%S");
    return "[" + stamp + "] [" + one_line(set_name) + "] " + one_line(message) + "\r\n\r\n";
}

void append_to_log(const std::string& log_path, const std::string& text) {
    const std::string folder = platform::parent_path(log_path);
    if (!folder.empty()) {
        (void)platform::create_directories(folder);
    }
    (void)platform::append_file(log_path, text);
}

void BackupEngine::_append_log(const std::string& text) {
    if (_dry_run || _log_file.empty()) {
        return;
    }
    std::lock_guard guard(_log_lock);
    append_to_log(_log_file, text);
}

void BackupEngine::_log_error(const std::string& path, const std::string& kind,
                              const std::string& text) {
    const std::string stamp = format_local(local_now(), "%Y-%m-%d %H:%M:%S");
    _append_log("[" + stamp + "] [" + one_line(_set.name) + "] " + one_line(path) + "\r\n  " +
                one_line(kind) + ": " + one_line(text) + "\r\n\r\n");
}

void BackupEngine::_log_info(const std::string& message) {
    _append_log(run_log_entry(_set.name, message));
}

void BackupEngine::_report_file_error(const std::string& path, const std::string& kind,
                                      const std::string& text) {
    _update([](ProgressInfo& p) { p.error_count += 1; });
    _log_error(path, kind, text);
    if (_on_error) {
        try {
            _on_error(_set.name, path, kind + ": " + text);
        } catch (...) {
            // A receiver's failure must not end the run.
        }
    }
}

}  // namespace trovalen
