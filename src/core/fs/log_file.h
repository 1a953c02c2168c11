// Reading, clearing and exporting the log file, for the window's logs page and the command line
// alike. Every function may run on any thread; none blocks on a FIFO or a device put where the
// log should be, and none holds up a run that appends meanwhile.
#pragma once

#include <cstdint>
#include <string>

namespace trovalen {

// The newest part of a log, ready to show.
struct LogTail {
    enum class State { missing, empty, text, failed };
    State state = State::missing;
    // State::text: UTF-8, each invalid sequence replaced by U+FFFD, CR LF made LF; only whole
    // lines. State::failed: why the file could not be read.
    std::string text;
    std::uint64_t size = 0;      // the file's size when it was read
    std::uint64_t left_out = 0;  // bytes at its start that text leaves out
};
// Only a regular file is read. Beyond limit bytes, the newest whole lines within the limit are
// kept: text starts at a line's start, never inside a line or a character.
LogTail read_log_tail(const std::string& path, std::uint64_t limit);

// Cuts the log to nothing in place, so that it keeps its permissions (and any link to it) for
// the next run. Empty when done, else why not.
std::string clear_log(const std::string& path);

// Copies the log to dest with its times, through a new file of a unique name beside dest (made
// exclusively, never an existing file or a link opened) and one replacing rename: a failed
// export leaves dest as it was and nothing else behind. A dest that is the log itself is refused.
// Empty when done, else why not.
std::string export_log(const std::string& log, const std::string& dest);

}  // namespace trovalen
