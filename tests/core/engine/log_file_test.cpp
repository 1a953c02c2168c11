// The log's reading, clearing and export, shared by the logs page and the command line.
#include "core/fs/log_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "test_support.h"

namespace trovalen {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Wherever the limit cuts the file, the tail is its newest whole lines within the limit: it
// starts at a line's start (never inside a line or a character), ends where the file ends, and
// leaves out no line that would have fitted.
TEST(LogTail, EveryCutStartsAtAWholeLine) {
    TempDir dir;
    const std::string path = dir.str("log.txt");
    // CR LF entries, one of them with a character of several bytes, and an empty line.
    const std::string content =
        "[1] first\r\n  kind: text\r\n\r\n[2] J\xC3\xBCrgen \xE6\x97\xA5\r\n\r\n[3] last\r\n";
    write_file(path, content);
    for (std::uint64_t limit = 1; limit <= content.size() + 1; ++limit) {
        SCOPED_TRACE(limit);
        const LogTail tail = read_log_tail(path, limit);
        ASSERT_EQ(tail.size, content.size());
        if (limit >= content.size()) {
            EXPECT_EQ(tail.left_out, 0u);
        }
        const std::string kept = content.substr(static_cast<std::size_t>(tail.left_out));
        EXPECT_TRUE(tail.left_out == 0 || content[tail.left_out - 1] == '\n') << tail.left_out;
        EXPECT_LE(kept.size(), limit);
        // The line before the kept part would not have fitted.
        if (tail.left_out > 0) {
            const std::size_t previous = content.rfind('\n', tail.left_out - 2);
            const std::size_t previous_start = previous == std::string::npos ? 0 : previous + 1;
            EXPECT_GT(content.size() - previous_start, limit);
        }
        std::string expected;
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (!(kept[i] == '\r' && i + 1 < kept.size() && kept[i + 1] == '\n')) {
                expected += kept[i];
            }
        }
        EXPECT_EQ(tail.text, expected);
    }
}

TEST(LogTail, StatesAndInvalidText) {
    TempDir dir;
    const struct {
        const char* label;
        std::string bytes;
        LogTail::State state;
        std::string text;
    } cases[] = {
        {"blank", " \r\n\r\n", LogTail::State::empty, ""},
        {"invalid UTF-8", "a\xFF\xC3z\r\n", LogTail::State::text, "a\xEF\xBF\xBD\xEF\xBF\xBDz\n"},
        {"a lone CR stays", "a\rb\n", LogTail::State::text, "a\rb\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(dir.path() / "log.txt", c.bytes);
        const LogTail tail = read_log_tail(dir.str("log.txt"), 1000);
        EXPECT_EQ(tail.state, c.state);
        EXPECT_EQ(tail.text, c.text);
    }
    EXPECT_EQ(read_log_tail(dir.str("missing.txt"), 1000).state, LogTail::State::missing);
    const LogTail folder = read_log_tail(dir.str(""), 1000);
    EXPECT_EQ(folder.state, LogTail::State::failed);
    EXPECT_EQ(folder.text, "Not a regular file");
}

// Clearing cuts the file in place; exporting writes the chosen file whole through a name of
// its own: a file that happens to be called "<chosen>.tmp" is neither emptied nor removed.
TEST(LogFile, ClearKeepsTheFileAndExportLeavesOtherFilesAlone) {
    TempDir dir;
    const std::string log = dir.str("backup_errors.log");
    write_file(log, "[1] entry\r\n\r\n");
    const std::string dest = dir.str("report.txt");
    write_file(dir.path() / "report.txt.tmp", "someone else's file");
    write_file(dest, "an older export");

    EXPECT_EQ(export_log(log, dest), "");
    EXPECT_EQ(read_file(dest), "[1] entry\r\n\r\n");
    EXPECT_EQ(read_file(dir.path() / "report.txt.tmp"), "someone else's file");
    EXPECT_EQ(export_log(log, log), "The chosen file is the log file itself.");
    EXPECT_NE(export_log(dir.str("missing.log"), dir.str("other.txt")), "");
    EXPECT_FALSE(platform::exists(dir.str("other.txt")));
    std::vector<std::string> names;
    std::vector<platform::DirEntry> entries;
    ASSERT_FALSE(platform::list_directory(dir.str(""), entries));
    for (const auto& entry : entries) {
        names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"backup_errors.log", "report.txt", "report.txt.tmp"}));

    EXPECT_EQ(clear_log(log), "");
    EXPECT_EQ(read_file(log), "");
    EXPECT_EQ(read_log_tail(log, 100).state, LogTail::State::empty);
    EXPECT_NE(clear_log(dir.str("missing.log")), "");
    EXPECT_FALSE(platform::exists(dir.str("missing.log")));
    EXPECT_EQ(clear_log(dir.str("")), "Not a regular file");
}

}  // namespace
}  // namespace trovalen
