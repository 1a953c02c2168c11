// Reading and writing whole files on POSIX systems, and atomic replacement.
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

TEST(PosixAtomicWrite, ReplacesAndKeepsOldOnFailure) {
    TempDir tmp;
    const std::string target = tmp.str("config.json");
    // The first write creates the file, the second has to replace an existing one.
    ASSERT_FALSE(write_file_atomic(target, "first"));
    ASSERT_FALSE(write_file_atomic(target, "second"));
    EXPECT_EQ(test::read_file(target), "second");
    EXPECT_FALSE(exists(target + ".tmp"));
    ::chmod(target.c_str(), 0600);
    // Replacing by rename puts a new file in place of the old one, so the permissions survive only
    // if the write carries them over from the old target.
    ASSERT_FALSE(write_file_atomic(target, "third"));
    FileStatus st;
    ASSERT_FALSE(file_status(target, st));
    EXPECT_EQ(st.permissions, 0600u) << "a private file stays private";

    // A parent that is a regular file refuses the write for everyone, root included.
    test::write_file(tmp.path() / "blocker", "old");
    EXPECT_TRUE(write_file_atomic(tmp.str("blocker/x"), "new"));
    EXPECT_EQ(test::read_file(tmp.path() / "blocker"), "old");

    // A target the rename cannot replace (a folder with files) stays whole, and the temporary
    // file goes.
    test::write_file(tmp.path() / "held" / "x", "old");
    EXPECT_TRUE(write_file_atomic(tmp.str("held"), "new"));
    EXPECT_EQ(test::read_file(tmp.path() / "held" / "x"), "old");
    // Looks at the ending rather than at one fixed name, so a temporary file of any name ending in
    // .tmp is found, including one left by the refused write to "held".
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }

    // Root passes the permission bits, so the write would succeed and there would be nothing to
    // check.
    if (::getuid() != 0) {
        std::filesystem::create_directory(tmp.path() / "ro");
        test::write_file(tmp.path() / "ro" / "f", "old");
        ::chmod(tmp.str("ro").c_str(), 0555);
        // Mode 0555 allows no new entry in the folder, so the temporary file beside the target
        // cannot be made, and the old content must be untouched.
        EXPECT_EQ(write_file_atomic(tmp.str("ro/f"), "new"), std::errc::permission_denied);
        EXPECT_EQ(test::read_file(tmp.path() / "ro" / "f"), "old");
    }
}

// POSIX only: on Windows a replacing rename onto a file another rename is replacing that
// moment can fail with a sharing violation; the configuration's writers are serialised by its
// lock file there (and everywhere).
TEST(PosixAtomicWrite, WritesAtOnceAllSucceedAndLeaveOneWholeFile) {
    TempDir tmp;
    const std::string file = join_path(tmp.str(), "backup_config.json");
    constexpr int WRITERS = 6;
    constexpr int ROUNDS = 20;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < WRITERS; ++w) {
        // The number w is captured by value because the loop goes on changing it; everything else
        // is shared by reference and lives until the joins below.
        writers.emplace_back([&, w] {
            // Each writer fills its file with one letter of its own, so a mix of two writers or a
            // cut-off file can be told from a whole one.
            const std::string content(100000, static_cast<char>('a' + w));
            for (int round = 0; round < ROUNDS; ++round) {
                // Failures are only counted here, in an atomic shared by the threads, and checked
                // once after all 120 writes.
                if (write_file_atomic(file, content)) {
                    ++failures;
                }
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(failures.load(), 0);
    std::string text;
    ASSERT_FALSE(read_file(file, text));
    ASSERT_EQ(text.size(), 100000u);
    // Which writer came last is not known, so the first byte names the letter that all others must
    // match. The size check above makes sure there is a first byte.
    EXPECT_EQ(text, std::string(100000, text[0]));
    std::vector<DirEntry> entries;
    ASSERT_FALSE(list_directory(tmp.str(), entries));
    EXPECT_EQ(entries.size(), 1u);  // no temporary file left behind
}

TEST(PosixAtomicWrite, NeverWritesThroughALinkPlantedBesideTheFile) {
    TempDir tmp;
    test::write_file(tmp.path() / "outside" / "victim", "precious");
    const std::string target = tmp.str("config.json");
    ASSERT_FALSE(write_file_atomic(target, "first"));
    // The name the temporary file once had, planted as a link to a file elsewhere.
    std::filesystem::create_symlink(tmp.path() / "outside" / "victim", target + ".tmp");
    // A write that opened the fixed name would follow the link and put "second" into the victim.
    ASSERT_FALSE(write_file_atomic(target, "second"));
    EXPECT_EQ(test::read_file(tmp.path() / "outside" / "victim"), "precious");
    // Renaming the planted link onto the target would have turned the configuration file itself
    // into a link.
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(test::read_file(target), "second");
}

TEST(PosixFiles, SpecialFilesAreNeitherReadNorAppendedTo) {
    TempDir tmp;
    const std::string fifo = tmp.str("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::write_file(tmp.path() / "real", "real");
    std::filesystem::create_symlink(tmp.path() / "real", tmp.path() / "link");
    std::string text = "unchanged";

    // No reader: the open would wait for one.
    EXPECT_TRUE(append_file(fifo, "entry\r\n"));
    // With a reader it would be written into the pipe; it is refused instead.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // A non-blocking open for reading succeeds on a FIFO even without a writer, so the test can be
    // the reader without a second thread.
    ASSERT_GE(reader, 0);
    // Now that a reader exists, opening for writing would succeed, so the refusal has to come from
    // the type of the file.
    EXPECT_EQ(append_file(fifo, "entry\r\n"), std::errc::not_supported);
    char byte;
    // Zero means end of file: no byte went into the pipe and no writer still has it open. An open
    // but silent writer would give -1 instead.
    EXPECT_EQ(::read(reader, &byte, 1), 0);
    ::close(reader);
    EXPECT_EQ(append_file("/dev/null", "entry\r\n"), std::errc::not_supported);
    ASSERT_FALSE(append_file(tmp.str("link"), "+"));  // a link to a regular file is followed
    EXPECT_EQ(test::read_file(tmp.path() / "real"), "real+");

    // The number is the largest size accepted, and the last argument says whether a link is
    // followed.
    EXPECT_EQ(read_regular_file(fifo, text, 1000, true), std::errc::not_supported);
    // /dev/zero never ends, so it has to be refused by its type before anything is read.
    EXPECT_EQ(read_regular_file("/dev/zero", text, 1000, true), std::errc::not_supported);
    EXPECT_EQ(read_regular_file(tmp.str("link"), text, 1000, false),
              std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(read_regular_file(tmp.str(), text, 1000, true), std::errc::is_a_directory);
    // The file holds "real+", five bytes, after the append above. A limit of 4 refuses it and the
    // limit of 5 below accepts it, so the limit itself is still allowed.
    EXPECT_EQ(read_regular_file(tmp.str("real"), text, 4, true), std::errc::file_too_large);
    // None of the refused reads may have touched the caller's text.
    EXPECT_EQ(text, "unchanged");
    ASSERT_FALSE(read_regular_file(tmp.str("link"), text, 5, true));
    EXPECT_EQ(text, "real+");
}

TEST(PosixFiles, FileReaderReadsRegularFilesInPiecesOnly) {
    TempDir tmp;
    const std::string fifo = tmp.str("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::write_file(tmp.path() / "real", "0123456789");
    std::filesystem::create_symlink(tmp.path() / "real", tmp.path() / "link");
    FileReader reader;
    // The same reader is used for the refused opens and the good one, so a failed open must leave
    // it fit for another.
    EXPECT_EQ(reader.open(fifo, true), std::errc::not_supported);
    EXPECT_EQ(reader.open("/dev/zero", true), std::errc::not_supported);
    EXPECT_EQ(reader.open(tmp.str(), true), std::errc::is_a_directory);
    EXPECT_EQ(reader.open(tmp.str("link"), false), std::errc::too_many_symbolic_link_levels);
    ASSERT_FALSE(reader.open(tmp.str("link"), true));
    EXPECT_EQ(reader.size(), 10u);
    std::string text;
    char piece[4];
    // Starting got at 1 only lets the loop begin; a read of zero bytes is the end of the file.
    // With a buffer of four, full reads bring 4, 4 and 2 of the ten bytes, then 0.
    for (std::size_t got = 1; got > 0;) {
        ASSERT_FALSE(reader.read(piece, sizeof piece, got));
        text.append(piece, got);
    }
    EXPECT_EQ(text, "0123456789");
}

TEST(PosixFiles, ReadAndAppend) {
    TempDir tmp;
    const std::string log = tmp.str("log.txt");
    // The first append creates the file, the second adds to it, and the line ends must stay as
    // given.
    ASSERT_FALSE(append_file(log, "one\r\n"));
    ASSERT_FALSE(append_file(log, "two\r\n"));
    std::string text;
    ASSERT_FALSE(read_file(log, text));
    EXPECT_EQ(text, "one\r\ntwo\r\n");
    // One mebibyte with all byte values. The text still holds the log's content, which the read
    // must replace, not extend.
    std::string big(1 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 31);
    test::write_file(tmp.path() / "big", big);
    ASSERT_FALSE(read_file(tmp.str("big"), text));
    EXPECT_EQ(text, big);
    text = "unchanged";
    EXPECT_EQ(read_file(tmp.str("none"), text), std::errc::no_such_file_or_directory);
    // A failed read leaves the caller's text as it was.
    EXPECT_EQ(text, "unchanged");
}

}  // namespace
}  // namespace trovalen::platform
