// This program and the programs it starts.
#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace trovalen::platform {

std::string executable_path();
// The program's arguments (without the program name) as UTF-8. Windows hands main() its
// arguments in the ANSI code page, which cannot hold every file name, so they are read from the
// wide command line there; on POSIX they are argv as given. Also switches a Windows console to
// UTF-8 output, so the program's UTF-8 texts show as written, and back to its own code page at
// exit.
std::vector<std::string> command_line_arguments(int argc, char** argv);
std::string data_install_dir();  // where an installed program's shared files lie ("" if none)
// Whether standard error is a terminal that redraws a line on "\r\x1b[K" (on Windows a console,
// with its virtual-terminal mode turned on here when it has one; "NUL" is no terminal).
bool standard_error_is_terminal();

struct ProcessResult {
    int exit_code = -1;  // 128 + the signal's number when a signal ended it (POSIX)
    std::string output;  // standard output and standard error, together
};
// Runs a program (no shell) with the given arguments and waits for it. An error means it could
// not be started; a program that ran reports its exit status in result.
std::error_code run_process(const std::string& program, const std::vector<std::string>& arguments,
                            ProcessResult& result);
// Starts a program detached from this process (its own process group / session).
std::error_code start_detached(const std::string& program,
                               const std::vector<std::string>& arguments);

// Marks this process as the running window program until it ends, in a form other programs
// can see without talking to it: on Windows a named mutex, "Local\\Trovalen-Running", that the
// installer and uninstaller look for (the system drops it when the process ends, however it
// ends). Nothing on POSIX, which has no installer to ask.
void mark_program_running();

}  // namespace trovalen::platform
