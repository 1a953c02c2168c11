// The program's command line: --run-set SET_ID (or --run-set=SET_ID) and --minimized.
// Options may stand in any order and be shortened to any unambiguous prefix; an option given
// twice counts with its last value; other arguments are ignored.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace trovalen::ui {

struct CommandLine {
    std::optional<std::string> run_set_id;  // an empty value counts as absent
    bool minimized = false;
    // Asks the program that runs to quit as its own Quit does (the installer's way to close it
    // before replacing its files); with no program running it does nothing.
    bool quit = false;

    bool has_run_set() const { return run_set_id && !run_set_id->empty(); }
};

struct CommandLineResult {
    CommandLine options;
    // Set on a usage error: the program prints it to standard error and ends with status 2.
    std::optional<std::string> usage_error;
};

inline constexpr const char* USAGE = "usage: trovalen [--run-set RUN_SET] [--minimized] [--quit]";

// arguments without the program's own name.
CommandLineResult parse_command_line(const std::vector<std::string>& arguments);

}  // namespace trovalen::ui
