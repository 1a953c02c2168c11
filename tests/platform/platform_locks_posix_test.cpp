// File locks on POSIX systems.
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "platform/network.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/signature.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace trovalen::platform {
namespace {

using test::TempDir;

TEST(PosixFileLock, ReleasedWhenTheProcessHoldingItDies) {
    TempDir tmp;
    const std::string path = tmp.str("c.json.lock");
    // The pipe tells the parent when the child holds the lock. Without it the kill could come
    // before the lock was taken, and the test would prove nothing.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        FileLock lock;
        if (lock_file(path, lock)) {
            ::_exit(1);
        }
        (void)::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    // Blocks until the child has written its byte, which it does only after lock_file succeeded.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    // SIGKILL leaves the child no chance to unlock, so only the system can release the lock.
    // Waiting for the child makes sure it is gone before the parent tries.
    int status = 0;
    ::waitpid(child, &status, 0);
    FileLock lock;
    EXPECT_FALSE(lock_file(path, lock));  // would wait for ever if the dead child still held it
    EXPECT_TRUE(lock.held());
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(PosixFileLock, TryLockNeverBlocksOnASpecialFileNorFollowsALink) {
    TempDir tmp;
    const std::string fifo = tmp.str("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::write_file(tmp.path() / "elsewhere", "");
    std::filesystem::create_symlink(tmp.path() / "elsewhere", tmp.path() / "link");
    FileLock lock;
    // Opening the FIFO in the usual blocking way could wait for ever, as nothing holds its other
    // end.
    EXPECT_EQ(try_lock_file(fifo, lock), std::errc::not_supported);
    EXPECT_EQ(try_lock_file("/dev/null", lock), std::errc::not_supported);
    // The link leads to a regular file that could be locked, so the refusal is due to the link
    // alone.
    EXPECT_EQ(try_lock_file(tmp.str("link"), lock), std::errc::too_many_symbolic_link_levels);
    // The same lock object went through all three refusals and must not count as held after them.
    EXPECT_FALSE(lock.held());
}

}  // namespace
}  // namespace trovalen::platform
