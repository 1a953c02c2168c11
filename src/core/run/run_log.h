// The plain-text log every run appends to: UTF-8, CRLF line ends, each entry opening with the
// local time and the set's name in square brackets.
#pragma once

#include <mutex>
#include <string>
#include <system_error>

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
// written is skipped: no run depends on it; the error tells those who say so.
std::error_code append_to_log(const std::string& log_path, const std::string& text);
// Whether entries can be appended to the log at log_path, without writing one: its folder is
// made as a first entry would make it, and the file opened for appending (and removed again when
// this made it). The text says why not (what is in the way of its folder, or the system's
// reason), empty when it can.
std::string log_append_problem(const std::string& log_path);

// One run's log: its file and the set's name. Entries from several threads are written whole,
// one after the other. A log without a file (a preview) writes nothing.
class RunLog {
public:
    RunLog(std::string path, std::string set_name)
        : _path(std::move(path)), _set_name(std::move(set_name)) {}

    void error(const std::string& path, const std::string& kind, const std::string& text);
    void info(const std::string& message);
    // Why an entry of this run could not be written (the first failure), empty while every one
    // was.
    std::string write_failure() const;
    const std::string& path() const { return _path; }

private:
    void _append(const std::string& text);

    std::string _path;
    std::string _set_name;
    mutable std::mutex _lock;
    std::string _failure;
};

}  // namespace trovalen
