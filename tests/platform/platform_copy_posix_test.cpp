// Copying files and their metadata on POSIX systems.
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

// Exact nanoseconds; a double of seconds cannot carry them.
void set_mtime_ns(const std::string& path, std::int64_t ns) {
    // The first slot is the access time, which UTIME_OMIT leaves as it is; the second is the
    // modification time, split into whole seconds and the rest. 1600000000987654321 becomes
    // 1600000000 s and 987654321 ns. A time before 1970 that is no whole second leaves a negative
    // rest, which utimensat refuses.
    const struct timespec times[2] = {
        {0, UTIME_OMIT}, {static_cast<time_t>(ns / 1'000'000'000), ns % 1'000'000'000}};
    // A failed ASSERT returns from this helper only: the failure is recorded, but the calling test
    // runs on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Copy progress in chunks of chunk_size that writes down the byte count after every chunk.
CopyProgress recording_progress(std::size_t chunk_size, std::vector<std::uint64_t>& seen) {
    CopyProgress progress;
    progress.chunk_size = chunk_size;
    // The vector is captured by reference, so it must outlive the returned progress. Returning
    // true lets the copy go on; CancelMidway returns false to stop it.
    progress.on_chunk = [&seen](std::uint64_t done) {
        seen.push_back(done);
        return true;
    };
    return progress;
}

TEST(PosixCopy, ContentsInChunksAndMetadata) {
    TempDir tmp;
    std::string data;
    // The letters repeat every 26 bytes and 65536 is no multiple of 26, so a chunk written in
    // another's place changes the text and fails the comparison.
    for (int i = 0; i < 300000; ++i) {
        data.push_back(static_cast<char>('a' + (i * 7) % 26));
    }
    test::write_file(tmp.path() / "src", data);
    ::chmod(tmp.str("src").c_str(), 0640);
    // Set after the file is written, because writing would move the modification time again.
    set_mtime_ns(tmp.str("src"), 1600000000987654321LL);

    std::vector<std::uint64_t> reports;
    const CopyProgress progress = recording_progress(65536, reports);
    FileStatus st;
    // An error code counts as true when it holds an error, so ASSERT_FALSE means success. The copy
    // also fills st with the status of the source, which copy_metadata needs further down.
    ASSERT_FALSE(copy_file_contents(tmp.str("src"), tmp.str("dest"), progress, st));
    EXPECT_EQ(test::read_file(tmp.path() / "dest"), data);
    EXPECT_EQ(st.size, data.size());
    EXPECT_EQ(st.mtime, 1600000000987654321LL);
    EXPECT_EQ(st.permissions, 0640u);
    // The counts are running totals, not chunk sizes: four full chunks make 262144, and a last
    // short one of 37856 bytes reaches 300000.
    const std::vector<std::uint64_t> expected = {65536, 131072, 196608, 262144, 300000};
    EXPECT_EQ(reports, expected);

    // The metadata goes on after the contents, as writing to the destination would change its
    // modification time.
    ASSERT_FALSE(copy_metadata(st, tmp.str("dest")));
    FileStatus copied;
    ASSERT_FALSE(file_status(tmp.str("dest"), copied));
    EXPECT_EQ(copied.mtime, 1600000000987654321LL) << "nanoseconds must survive";
    // Compared with the access time noted in st, not with the source as it is now, since reading
    // the source may have moved its own.
    EXPECT_EQ(copied.atime, st.atime);
    EXPECT_EQ(copied.permissions, 0640u);

    // An existing destination is emptied first, not merged into.
    test::write_file(tmp.path() / "small", "xy");
    // Far longer than the new content: without the emptying, 998 of the 'z' bytes would remain
    // behind "xy".
    test::write_file(tmp.path() / "big", std::string(1000, 'z'));
    ASSERT_FALSE(copy_file_contents(tmp.str("small"), tmp.str("big"), {}, st));
    EXPECT_EQ(test::read_file(tmp.path() / "big"), "xy");

    // An empty file copies to an empty file.
    test::write_file(tmp.path() / "empty", "");
    ASSERT_FALSE(copy_file_contents(tmp.str("empty"), tmp.str("empty2"), progress, st));
    EXPECT_EQ(test::read_file(tmp.path() / "empty2"), "");
}

TEST(PosixCopy, CancelMidway) {
    TempDir tmp;
    test::write_file(tmp.path() / "src", std::string(10 * 4096, 'q'));
    int calls = 0;
    CopyProgress progress;
    progress.chunk_size = 4096;
    // The first two calls return true (1 < 3, 2 < 3) and the third returns false, so the refusal
    // comes with seven of the ten chunks still to copy.
    progress.on_chunk = [&](std::uint64_t) { return ++calls < 3; };
    FileStatus st;
    EXPECT_EQ(copy_file_contents(tmp.str("src"), tmp.str("dest"), progress, st),
              std::errc::operation_canceled);
    EXPECT_EQ(calls, 3) << "the copy must stop at the first refusal";
    struct stat ds {};
    ASSERT_EQ(::stat(tmp.str("dest").c_str(), &ds), 0) << "the caller removes the partial file";
    // The callback runs once its chunk is written, so the refused third chunk is in the file too:
    // 12288 of 40960 bytes.
    EXPECT_EQ(ds.st_size, 3 * 4096);
}

TEST(PosixCopy, Failures) {
    TempDir tmp;
    FileStatus st;
    EXPECT_EQ(copy_file_contents(tmp.str("missing"), tmp.str("d"), {}, st),
              std::errc::no_such_file_or_directory);
    // A source that cannot be opened must not leave an empty destination behind.
    EXPECT_FALSE(exists(tmp.str("d")));
    std::filesystem::create_directory(tmp.path() / "folder");
    EXPECT_TRUE(copy_file_contents(tmp.str("folder"), tmp.str("d"), {}, st));
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // copy that waited would hang the test.
    ASSERT_EQ(::mkfifo(tmp.str("fifo").c_str(), 0600), 0);
    EXPECT_TRUE(copy_file_contents(tmp.str("fifo"), tmp.str("d"), {}, st))
        << "a FIFO is refused, not waited on";
    test::write_file(tmp.path() / "src", "x");
    // The copy does not create a missing parent folder of the destination.
    EXPECT_TRUE(copy_file_contents(tmp.str("src"), tmp.str("nofolder/d"), {}, st));
}

// Where copy_file_range is refused (another file system on older kernels, a pipe, a device), the
// copy carries on with plain reads and writes, chunk by chunk.
TEST(PosixCopy, FallbackToReadAndWrite) {
    TempDir tmp;
    std::string data(200000, '\0');
    // 13 is odd, so the pattern runs through all 256 byte values, zero bytes and line ends
    // included.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 13 + 5);
    test::write_file(tmp.path() / "src", data);
    const std::string fifo = tmp.str("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    // The reader has to run in its own thread: opening a FIFO for writing waits for a reader, and
    // the pipe holds far less than 200000 bytes.
    std::thread reader([&] { received = test::read_file(fifo); });
    std::vector<std::uint64_t> seen;
    const CopyProgress progress = recording_progress(65536, seen);
    FileStatus st;
    const std::error_code ec = copy_file_contents(tmp.str("src"), fifo, progress, st);
    // Joined before any ASSERT, because leaving the test with a joinable thread would end the
    // program. Only after the join may received be read here.
    reader.join();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(received, data);
    // Three full chunks make 196608 bytes, and the last one brings the remaining 3392.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{65536, 131072, 196608, 200000}));

    // Across file systems, when the test machine has a second one at hand.
    struct stat here {
    }, shm{};
    // Different device numbers mean different file systems. Where there is no second writable one,
    // this part is passed over without a skip.
    if (::stat(tmp.str().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
        here.st_dev != shm.st_dev && ::access("/dev/shm", W_OK) == 0) {
        const std::string other = "/dev/shm/trovalen-copy-test-" + std::to_string(::getpid());
        // EXPECT rather than ASSERT, so that a failure still reaches the removal below; the file
        // lies outside the TempDir, which would not clean it up.
        EXPECT_FALSE(copy_file_contents(tmp.str("src"), other, progress, st));
        std::string copied;
        EXPECT_FALSE(read_file(other, copied));
        EXPECT_EQ(copied, data);
        remove_quietly(other);
    }
}

TEST(PosixCopy, FullDiskIsReported) {
    if (!exists("/dev/full")) {
        GTEST_SKIP() << "/dev/full is missing";
    }
    TempDir tmp;
    test::write_file(tmp.path() / "src", std::string(100000, 'x'));
    FileStatus st;
    // Every write to /dev/full fails with "no space", so the error must come back from the writing
    // side of the copy.
    const std::error_code ec = copy_file_contents(tmp.str("src"), "/dev/full", {}, st);
    EXPECT_EQ(ec, std::errc::no_space_on_device) << ec.message();
}

TEST(PosixFiles, SetFileTimeSetsALinkItself) {
    TempDir tmp;
    test::write_file(tmp.path() / "target", "x");
    std::filesystem::create_symlink(tmp.path() / "target", tmp.path() / "link");
    FileStatus before;
    ASSERT_FALSE(file_status(tmp.str("target"), before));
    // The odd last nanosecond shows that the time is not rounded on its way to the link.
    ASSERT_FALSE(set_file_time(tmp.str("link"), 1'500'000'000'000'000'001));
    FileStatus link;
    FileStatus target;
    // The last argument false reads the status of the link itself instead of its target.
    ASSERT_FALSE(file_status(tmp.str("link"), link, false));
    ASSERT_FALSE(file_status(tmp.str("target"), target));
    EXPECT_EQ(link.mtime, 1'500'000'000'000'000'001);
    // Had the call followed the link, the target would now carry the new time.
    EXPECT_EQ(target.mtime, before.mtime);
}

}  // namespace
}  // namespace trovalen::platform
