// The live progress line of a long command on standard error, with the lines that interrupt it
// (errors, differences) written whole above it.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "commands.h"
#include "platform/process.h"

namespace trovalen::cli {

class Display {
public:
    Display() : _terminal(platform::standard_error_is_terminal()) {}

    bool terminal() const { return _terminal; }

    void progress(const std::string& line) {
        std::lock_guard guard(_lock);
        if (_terminal) {
            std::fprintf(stderr, "\r\x1b[K%s", line.c_str());
            _line_open = true;
        } else {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        std::fflush(stderr);
    }
    void error(const std::string& path, const std::string& message) {
        std::lock_guard guard(_lock);
        _close_line();
        std::fprintf(stderr, "ERROR %s: %s\n", shown(path).c_str(), shown(message).c_str());
        std::fflush(stderr);
    }
    // A line of the command's result, on standard output.
    void result(const std::string& line) {
        std::lock_guard guard(_lock);
        _close_line();
        std::fflush(stderr);
        std::fprintf(stdout, "%s\n", line.c_str());
        std::fflush(stdout);
    }
    // Redraws the progress line from current() (empty: nothing to show yet) until the engine's
    // wait says it has ended: at most every 100 ms on a terminal, every second into a file.
    template <typename Engine, typename Current>
    void follow(Engine& engine, Current current) {
        const auto redraw = std::chrono::milliseconds(_terminal ? 100 : 1000);
        auto last_draw = std::chrono::steady_clock::now() - redraw;
        while (!engine.wait(100)) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last_draw < redraw) {
                continue;
            }
            last_draw = now;
            if (const std::string line = current(); !line.empty()) {
                progress(line);
            }
        }
    }
    void finish() {
        std::lock_guard guard(_lock);
        _close_line();
    }

private:
    void _close_line() {
        if (_line_open) {
            std::fputs("\r\x1b[K", stderr);
            _line_open = false;
        }
    }

    bool _terminal;
    std::mutex _lock;
    bool _line_open = false;
};

}  // namespace trovalen::cli
