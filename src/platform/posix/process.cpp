// This program and the programs it starts, on POSIX systems: posix_spawn with clean signal
// settings, output collected through a pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/posix/common.h"
#include "platform/process.h"

extern char** environ;

namespace trovalen::platform {

using posix::errc;
using posix::Fd;
using posix::last_error;

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

std::string executable_path() {
    char buffer[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0) {
        return {};
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string data_install_dir() {
#if defined(TROVALEN_DATA_INSTALL_DIR)
    const std::string dir = TROVALEN_DATA_INSTALL_DIR;
    if (is_directory(dir)) {
        return dir;
    }
#endif
    return {};
}

namespace {

std::vector<char*> make_argv(const std::string& program,
                             const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : arguments) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

// posix_spawn's file actions and attributes, destroyed on every way out. A test or a window may
// have ignored or blocked signals; every child starts clean, with none blocked and each at its
// default. extra_flags adds posix_spawn flags of the caller's (a session of its own).
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    explicit SpawnSetup(short extra_flags = 0) {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK |
                                                           POSIX_SPAWN_SETSIGDEF | extra_flags));
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Starts program, looked up on PATH, with these actions and attributes.
    std::error_code spawn(const std::string& program, const std::vector<std::string>& arguments,
                          pid_t& pid) const {
        std::vector<char*> argv = make_argv(program, arguments);
        const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
        return rc == 0 ? std::error_code() : std::error_code(rc, std::system_category());
    }
};

int decode_wait_status(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);  // as a shell reports it
    }
    return -1;
}

int wait_exit_code(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return decode_wait_status(status);
}

}  // namespace

std::error_code run_process(const std::string& program, const std::vector<std::string>& arguments,
                            ProcessResult& result) {
    result = {};
    if (program.empty()) {
        return errc(std::errc::no_such_file_or_directory);
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return last_error();
    }
    Fd read_end(pipe_fds[0]);
    Fd write_end(pipe_fds[1]);

    SpawnSetup setup;
    // The child reads nothing, and writes both its streams into the one pipe; the pipe's own
    // descriptors close at exec, so the child's end is only its 1 and 2.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 2);
    pid_t pid = 0;
    if (std::error_code ec = setup.spawn(program, arguments, pid)) {
        return ec;
    }
    (void)write_end.close();

    // Read until the pipe ends. A program may leave a background child behind that holds the
    // pipe open (a session daemon started on demand); once the program itself has ended and the
    // pipe has gone quiet, its output is complete.
    char buffer[8192];
    std::optional<int> exit_code;
    for (;;) {
        pollfd p{read_end.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, exit_code ? 0 : 100);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready > 0) {
            const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            result.output.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (exit_code)
            break;  // ended, and nothing more to read
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exit_code = decode_wait_status(status);
        }
    }
    (void)read_end.close();
    result.exit_code = exit_code ? *exit_code : wait_exit_code(pid);
    return {};
}

std::error_code start_detached(const std::string& program,
                               const std::vector<std::string>& arguments) {
    if (program.empty()) {
        return errc(std::errc::no_such_file_or_directory);
    }
    // Its own session: no terminal hang-up or Ctrl-C of ours reaches it, and it outlives us.
    SpawnSetup setup(POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (std::error_code ec = setup.spawn(program, arguments, pid)) {
        return ec;
    }
    // The child stays ours until it ends; a waiting thread collects its exit so that no zombie is
    // left while we run. The thread never keeps the process from ending.
    std::thread([pid] { (void)wait_exit_code(pid); }).detach();
    return {};
}

bool standard_error_is_terminal() {
    return ::isatty(::fileno(stderr)) != 0;
}

void mark_program_running() {}

}  // namespace trovalen::platform
