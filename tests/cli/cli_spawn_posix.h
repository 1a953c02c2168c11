// trovalen-cli started without waiting for it, for the tests that watch it or send it signals
// while it runs.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace trovalen::test {

// Starts the program TROVALEN_CLI names with these arguments, its output and errors into the
// file output; returns its process id. prefix: a program (and its arguments) to start it
// through, which finds it last on its command line; cwd: the folder it starts in (default:
// this one).
inline pid_t spawn_cli(const std::vector<std::string>& args, const std::string& output,
                       const std::vector<std::string>& prefix = {}, const std::string& cwd = {}) {
    std::vector<std::string> all = prefix;
    all.push_back(std::getenv("TROVALEN_CLI"));
    all.insert(all.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            ::_exit(126);
        }
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        std::vector<char*> argv;
        for (auto& arg : all) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Waits for the process to end: its exit status, or 128 + the signal that ended it.
inline int wait_exit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace trovalen::test
