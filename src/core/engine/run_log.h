// The plain-text log every run appends to: UTF-8, CRLF line ends, each entry opening with the
// local time and the set's name in square brackets.
#pragma once

#include <mutex>
#include <string>

namespace trovalen {

// One run entry of the log: "[local time] [set name] message", CRLF, then an empty line. Line
// breaks in the name or the message are escaped, so that no text can end the entry early and
// forge another.
std::string run_log_entry(const std::string& set_name, const std::string& message);
// One error entry: "[local time] [set name] path", then "  kind: text", then an empty line;
// escaped the same way.
std::string error_log_entry(const std::string& set_name, const std::string& path,
                            const std::string& kind, const std::string& text);
// Appends text to the log file at log_path, creating its folder first. A log that cannot be
// written is skipped: no run depends on it.
void append_to_log(const std::string& log_path, const std::string& text);

// One run's log: its file and the set's name. Entries from several threads are written whole,
// one after the other. A log without a file (a preview) writes nothing.
class RunLog {
public:
    RunLog(std::string path, std::string set_name)
        : _path(std::move(path)), _set_name(std::move(set_name)) {}

    void error(const std::string& path, const std::string& kind, const std::string& text);
    void info(const std::string& message);

private:
    void _append(const std::string& text);

    std::string _path;
    std::string _set_name;
    std::mutex _lock;
};

}  // namespace trovalen
