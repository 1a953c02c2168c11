// Two trovalen-cli runs on one destination at once: the second fails at once and says why, and
// the lock goes with the process that held it, however it ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "cli_program.h"
#include "cli_spawn_posix.h"
#include "core/fs/engine_constants.h"
#include "platform/files.h"
#include "test_support.h"

namespace trovalen {
namespace {

using namespace test;

// True when the process holds a lock on the file at path, as the system lists its locks.
bool holds_lock(pid_t pid, const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return false;
    }
    std::ifstream locks("/proc/locks");
    const std::string owner = " " + std::to_string(pid) + " ";
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    for (std::string line; std::getline(locks, line);) {
        if (line.find(owner) != std::string::npos && line.find(inode) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(CliRunLock, SecondRunOnOneDestinationFailsAtOnceAndAKilledHolderLetsGo) {
    if (std::getenv("TROVALEN_CLI") == nullptr) {
        GTEST_SKIP() << "TROVALEN_CLI is not set";
    }
    if (!fs::exists("/proc/locks")) {
        GTEST_SKIP() << "no /proc/locks to see the holder's lock in";
    }
    struct Case {
        const char* holder;
        const char* second;
    };
    for (const Case& c : {Case{"full", "incremental"}, Case{"incremental", "full"},
                          Case{"sync", "sync"}, Case{"full", "sync"}}) {
        SCOPED_TRACE(std::string(c.holder) + " then " + c.second);
        TempDir tmp;
        {
            // Large enough that the holder is still copying when it is stopped.
            fs::create_directories(tmp.path() / "src");
            std::ofstream out(tmp.path() / "src" / "big.bin", std::ios::binary);
            const std::string block(1 << 20, 'b');
            for (int i = 0; i < 512; ++i) {
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        write_file(tmp.path() / "src" / "small.txt", "small");
        fs::create_directories(tmp.path() / "dest");
        const std::string dest = platform::absolute_path(tmp.str("dest"));
        auto args = [&](const char* mode) {
            return std::vector<std::string>{"run",    "--source", tmp.str("src"),
                                            "--dest", dest,       "--mode",
                                            mode,     "--log",    tmp.str("run.log")};
        };
        const fs::path lock = fs::path(dest) / RUN_LOCK_FILENAME;
        const pid_t holder = spawn_cli(args(c.holder), tmp.str("holder.txt"));
        bool held = false;
        int status = 0;
        while (!(held = holds_lock(holder, lock)) && ::waitpid(holder, &status, WNOHANG) == 0) {
        }
        if (!held) {
            GTEST_SKIP() << "the run ended before it could be stopped";
        }
        ::kill(holder, SIGSTOP);

        const platform::ProcessResult second = test::cli(args(c.second));
        EXPECT_EQ(second.exit_code, 1) << second.output;
        EXPECT_NE(second.output.find("Another run is using the folder: " + dest), std::string::npos)
            << second.output;

        // Killed while it holds the lock, the holder takes it along.
        ::kill(holder, SIGKILL);
        ::waitpid(holder, &status, 0);
        const platform::ProcessResult after = test::cli(args(c.second));
        EXPECT_EQ(after.exit_code, 0) << after.output;
        EXPECT_EQ(read_file(tmp.path() / "dest" / "small.txt"), "small");
    }
}

}  // namespace
}  // namespace trovalen
