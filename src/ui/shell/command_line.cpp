/*
 * Turns the argument list into a CommandLineResult in one pass from left to right. Each argument
 * starting with "--" is cut at its first "=", and the name part is matched against the option
 * table, whole or as a prefix. The first usage error ends the pass, so callers must look at
 * usage_error before they trust options, which may be half filled by then.
 */
#include "ui/shell/command_line.h"

#include <array>

namespace trovalen::ui {

namespace {

constexpr std::array<const char*, 3> OPTIONS{"--run-set", "--minimized", "--quit"};

// A value may not look like an option itself (a lone "-" or a negative number is a value).
bool looks_like_option(const std::string& argument) {
    // "-5" and "-.5" pass as values, "-x" and "--quit" do not; the size test also keeps
    // argument[1] in range.
    if (argument.size() < 2 || argument[0] != '-') {
        return false;
    }
    const char next = argument[1];
    return !(next >= '0' && next <= '9') && next != '.';
}

std::string error_text(const std::string& text) {
    return std::string(USAGE) + "\ntrovalen: error: " + text + "\n";
}

}  // namespace

CommandLineResult parse_command_line(const std::vector<std::string>& arguments) {
    CommandLineResult result;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--") {
            break;  // the rest are plain arguments, which the program ignores
        }
        // Single-dash arguments and stray words end here, including the word after an unknown
        // option.
        if (argument.rfind("--", 0) != 0) {
            continue;
        }
        const std::size_t equals = argument.find('=');
        // Without "=" equals is npos, and substr then takes the whole argument.
        const std::string name = argument.substr(0, equals);
        std::vector<std::string> matches;
        for (const char* option : OPTIONS) {
            const std::string full = option;
            if (full == name) {
                // An exact name wins over any longer option that it also begins.
                matches = {full};
                break;
            }
            if (full.rfind(name, 0) == 0) {
                matches.push_back(full);
            }
        }
        // "--m" leaves one match and "--foo" none, which is ignored; "--=x" has the name "--",
        // which begins all three.
        if (matches.size() != 1) {
            if (matches.size() > 1) {
                result.usage_error = error_text("ambiguous option: " + name +
                                                " could match --run-set, --minimized, --quit");
                return result;
            }
            continue;
        }
        if (matches[0] == "--run-set") {
            if (equals != std::string::npos) {
                result.options.run_set_id = argument.substr(equals + 1);
            } else if (i + 1 < arguments.size() && !looks_like_option(arguments[i + 1])) {
                // Steps past the value too, so that the loop does not read it again as an
                // argument.
                result.options.run_set_id = arguments[++i];
            } else {
                result.usage_error = error_text("argument --run-set: expected one argument");
                return result;
            }
        } else {
            if (equals != std::string::npos) {
                result.usage_error =
                    error_text("argument " + matches[0] + ": ignored explicit argument '" +
                               argument.substr(equals + 1) + "'");
                return result;
            }
            if (matches[0] == "--quit") {
                result.options.quit = true;
            } else {
                result.options.minimized = true;
            }
        }
    }
    return result;
}

}  // namespace trovalen::ui
