// The log's export and clearing where links and FIFOs lie in their way.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "core/fs/log_file.h"
#include "platform/files.h"
#include "test_support.h"

namespace trovalen {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// A link where a temporary name of the export could be is never written through, and a FIFO
// put where the log should be is refused at once, for clearing as for reading.
TEST(LogFilePosix, NoLinkIsFollowedAndNoFifoBlocks) {
    TempDir dir;
    const std::string log = dir.str("backup_errors.log");
    write_file(log, "[1] entry\r\n");
    write_file(dir.path() / "precious.txt", "keep me");
    fs::create_symlink(dir.path() / "precious.txt", dir.path() / "report.txt.tmp");
    EXPECT_EQ(export_log(log, dir.str("report.txt")), "");
    EXPECT_EQ(read_file(dir.path() / "report.txt"), "[1] entry\r\n");
    EXPECT_EQ(read_file(dir.path() / "precious.txt"), "keep me");
    EXPECT_TRUE(fs::is_symlink(dir.path() / "report.txt.tmp"));

    // The chosen file itself a link: the link is replaced, the file it led to is not written.
    fs::create_symlink(dir.path() / "precious.txt", dir.path() / "linked.txt");
    EXPECT_EQ(export_log(log, dir.str("linked.txt")), "");
    EXPECT_FALSE(fs::is_symlink(dir.path() / "linked.txt"));
    EXPECT_EQ(read_file(dir.path() / "precious.txt"), "keep me");

    const std::string fifo = dir.str("fifo.log");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(clear_log(fifo), "Not a regular file");
    EXPECT_EQ(read_log_tail(fifo, 100).state, LogTail::State::failed);

    // Clearing through a link keeps the link and empties the file it leads to.
    fs::create_symlink(log, dir.path() / "log-link");
    EXPECT_EQ(clear_log(dir.str("log-link")), "");
    EXPECT_TRUE(fs::is_symlink(dir.path() / "log-link"));
    EXPECT_EQ(read_file(log), "");
}

}  // namespace
}  // namespace trovalen
