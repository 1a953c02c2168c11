// trovalen-cli run on Windows (under Wine in the cross build): typed paths are read by the
// system's rules for typed paths, so a trailing dot or blank never makes a folder that Explorer
// can neither open nor delete, and a device name is the device, never a file of that name.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli_program.h"
#include "core/config/config.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "test_support.h"

namespace trovalen {
namespace {

using namespace test;

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<platform::DirEntry> entries;
    platform::list_directory(folder, entries);
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(CliRunWin, TypedDestinationsLoseTrailingDotsAndBlanks) {
    TempDir tmp;
    write_file(tmp.path() / "src" / "a.txt", "alpha");
    const std::string log = tmp.str("cli.log");
    for (const std::string typed : {"dst ", "dst2.", "dst3 . ."}) {
        SCOPED_TRACE("typed '" + typed + "'");
        const auto result = cli({"run", "--source", tmp.str("src") + "\\", "--dest",
                                 tmp.str("") + "\\" + typed, "--log", log});
        EXPECT_EQ(result.exit_code, 0) << result.output;
    }
    EXPECT_EQ(names_in(tmp.str("")),
              (std::vector<std::string>{"cli.log", "dst", "dst2", "dst3", "src"}));
    for (const char* folder : {"dst", "dst2", "dst3"}) {
        EXPECT_EQ(read_file(tmp.path() / folder / "a.txt"), "alpha") << folder;
    }
}

// "--log NUL" names the device, as it does for any program, never a file named NUL in the
// current folder, which Explorer could not delete; the device takes no log entries, so the run
// refuses it as any log that cannot be appended to.
TEST(CliRunWin, LogOnADeviceMakesNoFileOfItsName) {
    TempDir tmp;
    write_file(tmp.path() / "src" / "a.txt", "alpha");
    const std::string here = platform::absolute_path(".");
    const std::vector<std::string> before = names_in(here);
    for (const std::string device : {"NUL", "nul"}) {
        SCOPED_TRACE(device);
        const auto result =
            cli({"run", "--source", tmp.str("src"), "--dest", tmp.str("dst"), "--log", device});
        EXPECT_EQ(result.exit_code, 2) << result.output;
        EXPECT_NE(result.output.find("not a regular file: \\\\.\\" + device), std::string::npos)
            << result.output;
    }
    EXPECT_EQ(names_in(here), before);
}

// A listed name holding a backslash (from a share, or a POSIX name seen through Wine) is an
// error of its own: "a\\b.txt" beside the folder "a" is not read as a\\b.txt, whose copy would
// be counted while the file stayed behind, and "x\\y.txt" makes no folder x.
TEST(CliRunWin, ListedNamesHoldingASeparatorAreErrorsOfTheirOwn) {
    const char* tree = std::getenv("TROVALEN_SEPARATOR_TREE");
    if (tree == nullptr) {
        GTEST_SKIP() << "the tree is made outside Windows (tests/cli/make_separator_names.sh)";
    }
    std::string source = std::string("Z:") + tree + "/src";
    std::replace(source.begin(), source.end(), '/', '\\');
    TempDir tmp;
    const auto result =
        cli({"run", "--source", source, "--dest", tmp.str("dst"), "--log", tmp.str("cli.log")});
    EXPECT_EQ(result.exit_code, 4) << result.output;
    for (const char* name : {"a\\b.txt", "x\\y.txt"}) {
        EXPECT_NE(
            result.output.find("path separator, so it cannot be read or copied under that name: '" +
                               source + "\\" + name + "'"),
            std::string::npos)
            << name << "\n"
            << result.output;
    }
    EXPECT_NE(result.output.find("Completed \xE2\x80\x94 1 files copied, 2 errors"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(names_in(tmp.str("dst")), std::vector<std::string>{"a"});
    EXPECT_EQ(names_in(tmp.str("dst\\a")), std::vector<std::string>{"c.txt"});
}

// A name holding control characters is shown with escapes that hold no backslash: in
// "...\\bell\\x01.txt" the escape would read as one more folder of the path.
TEST(CliRunWin, ControlCharactersInNamesAreShownWithoutABackslash) {
    const char* tree = std::getenv("TROVALEN_SEPARATOR_TREE");
    if (tree == nullptr) {
        GTEST_SKIP() << "the tree is made outside Windows (tests/cli/make_separator_names.sh)";
    }
    std::string source = std::string("Z:") + tree + "/controls";
    std::replace(source.begin(), source.end(), '/', '\\');
    TempDir tmp;
    const auto result =
        cli({"run", "--source", source, "--dest", tmp.str("dst"), "--log", tmp.str("cli.log")});
    for (const char* name : {"bell<U+0001>.txt", "tab<U+0009>x.txt"}) {
        EXPECT_NE(result.output.find("'" + source + "\\" + name + "'"), std::string::npos)
            << name << "\n"
            << result.output;
    }
    for (const char* escape : {"\\x01", "\\x09", "\x01", "\t"}) {
        EXPECT_EQ(result.output.find(escape), std::string::npos) << result.output;
    }
    EXPECT_EQ(read_file(tmp.path() / "dst" / "plain.txt"), "plain");
}

// The system's text for a file held open by another program ends where the path begins:
// "...used by another process: 'path'", never ".: 'path'".
TEST(CliRunWin, SystemTextsRunIntoThePathWithoutTheirPeriod) {
    TempDir tmp;
    write_file(tmp.path() / "src" / "a.txt", "alpha");
    write_file(tmp.path() / "src" / "held.txt", "held");
    HANDLE held = CreateFileW((tmp.path() / "src" / "held.txt").c_str(), GENERIC_READ, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const auto result = cli(
        {"run", "--source", tmp.str("src"), "--dest", tmp.str("dst"), "--log", tmp.str("cli.log")});
    CloseHandle(held);
    EXPECT_EQ(result.exit_code, 4) << result.output;
    const std::string path = "'" + platform::join_path(tmp.str("src"), "held.txt") + "'";
    const std::size_t at = result.output.find(": " + path);
    ASSERT_NE(at, std::string::npos) << result.output;
    ASSERT_GT(at, 0u);
    EXPECT_NE(result.output[at - 1], '.') << result.output;
    EXPECT_EQ(result.output.find(".: '"), std::string::npos) << result.output;
    EXPECT_EQ(read_file(tmp.path() / "dst" / "a.txt"), "alpha");
}

// The program's own files in a user's folders are hidden, as Explorer shows them: the
// destination's index, and the lock files beside the configuration (which every store change
// takes) and in the destination (there while a run holds it, removed after).
TEST(CliRunWin, TheProgramsOwnFilesAreHidden) {
    TempDir tmp;
    write_file(tmp.path() / "src" / "a.txt", "alpha");
    // The first run finds an empty destination and writes no index; the second writes it and
    // the third, after a new file, replaces it.
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        if (run == 2) {
            write_file(tmp.path() / "src" / "b.txt", "bravo");
        }
        const auto result = cli({"run", "--source", tmp.str("src"), "--dest", tmp.str("dst"),
                                 "--log", tmp.str("cli.log")});
        ASSERT_EQ(result.exit_code, 0) << result.output;
        const std::string index = platform::join_path(tmp.str("dst"), ".trovalen_index.bin");
        platform::FileStatus status;
        if (run > 0) {
            ASSERT_FALSE(platform::file_status(index, status));
            EXPECT_TRUE(status.hidden);
        }
        const std::string run_lock = platform::join_path(tmp.str("dst"), ".trovalen_run.lock");
        if (!platform::file_status(run_lock, status)) {
            EXPECT_TRUE(status.hidden);
        }
        EXPECT_FALSE(platform::file_status(tmp.str("dst\\a.txt"), status));
        EXPECT_FALSE(status.hidden);  // what is copied keeps its own attributes
    }
    const auto exported = cli({"export", tmp.str("sets.json")});
    ASSERT_EQ(exported.exit_code, 0) << exported.output;
    platform::FileStatus status;
    if (!platform::file_status(CONFIG_FILE() + ".lock", status)) {
        EXPECT_TRUE(status.hidden);
    }
    platform::FileLock lock;
    ASSERT_FALSE(platform::lock_file(tmp.str("made.lock"), lock));
    ASSERT_FALSE(platform::file_status(tmp.str("made.lock"), status));
    EXPECT_TRUE(status.hidden);
    ASSERT_FALSE(platform::try_lock_file(tmp.str("tried.lock"), lock));
    ASSERT_FALSE(platform::file_status(tmp.str("tried.lock"), status));
    EXPECT_TRUE(status.hidden);
}

}  // namespace
}  // namespace trovalen
