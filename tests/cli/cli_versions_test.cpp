// trovalen-cli versions and restore, driven as a separate program: the version lines of a
// stored set, the exit status of a restore that kept a differing file and of one told to
// overwrite it, and the usage errors of restore and of run's --keep.
#include <gtest/gtest.h>

#include "cli_program.h"
#include "core/config/config.h"
#include "platform/paths.h"
#include "test_support.h"

namespace trovalen {
namespace {

using namespace test;

// Each test starts with a stored set that has two complete versions of the same unchanged source.
// The id and the name differ, and the tests address the set by its id.
class CliVersionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::error_code ec;
        fs::remove(config_file_path(), ec);
        // Both files hold 5 bytes, which gives the 10 bytes expected in the version lines. Nothing
        // touches them between the two runs, so the second version has nothing new to store.
        write_file(tmp.path() / "src" / "a.txt", "alpha", 1'700'000'000);
        write_file(tmp.path() / "src" / "sub" / "b.txt", "bravo", 1'700'000'000);
        BackupSet set = BackupSet::make_new();
        set.id = "kept-set";
        set.name = "Kept";
        set.sources = {tmp.str("src")};
        set.destination = tmp.str("dest");
        set.timestamp_mode = SnapshotMode::versions;
        ConfigManager config;
        config.load();
        ASSERT_TRUE(config.add_set(set));
        // The runs below pass no --log, so the log path has to come from the stored settings. The
        // settings are changed in a copy, and update_settings puts them back.
        Settings settings = config.get_settings();
        settings.log_file_path = tmp.str("cli.log");
        ASSERT_TRUE(config.update_settings(settings));
        for (int i = 0; i < 2; ++i) {
            const auto run = cli({"run", "kept-set"});
            ASSERT_EQ(run.exit_code, 0) << run.output;
        }
    }

    TempDir tmp;
};

TEST_F(CliVersionsTest, VersionsListsEachCompleteVersionNewestFirst) {
    const auto listed = cli({"versions", "kept-set"});
    ASSERT_EQ(listed.exit_code, 0) << listed.output;
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Only text ended by a newline is taken as a line, so the count of 2 below also needs the last
    // version line to be terminated.
    for (std::size_t end; (end = listed.output.find('\n', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(listed.output.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 2u) << listed.output;
    // The starts of the lines are compared as text: the second line must sort before the first.
    // Stamps written from the year down to the second, such as 1999-01-01_00-00-00, sort in the
    // order of time.
    EXPECT_LT(lines[1].substr(0, 21), lines[0].substr(0, 21));
    // The newer version shares every byte with the one before.
    EXPECT_NE(lines[0].find("\t2 files\t10 bytes\t0 bytes not shared"), std::string::npos)
        << lines[0];
    // The oldest version has none before it to share with, so all 10 bytes are its own.
    EXPECT_NE(lines[1].find("\t2 files\t10 bytes\t10 bytes not shared"), std::string::npos)
        << lines[1];
}

TEST_F(CliVersionsTest, RestoreKeepsADifferingFileWithExitFourAndReplacesItWhenAsked) {
    // Prepares both outcomes of one restore: a.txt differs from the version in size, time and
    // content, while b.txt is gone and can be put back without replacing anything.
    write_file(tmp.path() / "src" / "a.txt", "edited since", 1'700'000'500);
    fs::remove(tmp.path() / "src" / "sub" / "b.txt");

    // With no --to the files go back to the source folder, and with no --overwrite the edited
    // a.txt stays. One kept file is enough for exit status 4, though b.txt was restored.
    auto result = cli({"restore", "kept-set"});
    EXPECT_EQ(result.exit_code, 4) << result.output;
    EXPECT_NE(result.output.find("1 files restored, 0 already there, 1 kept"), std::string::npos)
        << result.output;
    EXPECT_EQ(read_file(tmp.path() / "src" / "a.txt"), "edited since");
    EXPECT_EQ(read_file(tmp.path() / "src" / "sub" / "b.txt"), "bravo");

    // The trailing path limits the restore to that file; now the edit is replaced, nothing is kept
    // back, and the status is 0.
    result = cli({"restore", "kept-set", "--overwrite", "a.txt"});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(read_file(tmp.path() / "src" / "a.txt"), "alpha");

    // A folder can be picked as well. It keeps its place below the target, out/sub/b.txt, and
    // a.txt, which lies outside it, is not restored.
    result = cli({"restore", "kept-set", "--version", "latest", "--to", tmp.str("out"), "sub"});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(read_file(tmp.path() / "out" / "sub" / "b.txt"), "bravo");
    EXPECT_FALSE(fs::exists(tmp.path() / "out" / "a.txt"));

    // A well-formed stamp that names no existing version is a failed restore, status 1, not a
    // usage error, status 2.
    result = cli({"restore", "kept-set", "--version", "1999-01-01_00-00-00"});
    EXPECT_EQ(result.exit_code, 1) << result.output;
}

TEST_F(CliVersionsTest, UsageErrorsExitWithTwo) {
    const std::string src = tmp.str("src");
    const std::string dest = tmp.str("other");
    // The --keep cases show its conditions: it needs versions as the snapshot mode, a count of at
    // least one or a known word, and a run that names its folders, since it is refused for a
    // stored set.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"restore without a set", {"restore"}},
        {"restore with an unknown option", {"restore", "kept-set", "--force"}},
        {"restore to nothing", {"restore", "kept-set", "--to"}},
        {"restore of no such set", {"restore", "no-such-set"}},
        {"versions without a set", {"versions"}},
        {"keep without versions", {"run", "--source", src, "--dest", dest, "--keep", "smart"}},
        {"keep last zero",
         {"run", "--source", src, "--dest", dest, "--snapshots", "versions", "--keep", "last:0"}},
        {"keep unknown",
         {"run", "--source", src, "--dest", dest, "--snapshots", "versions", "--keep", "weekly"}},
        {"keep for a stored set", {"run", "kept-set", "--keep", "all"}},
    };
    for (const auto& [name, args] : cases) {
        SCOPED_TRACE(name);
        const auto result = cli(args);
        EXPECT_EQ(result.exit_code, 2) << result.output;
    }
    const auto help = cli({"--help"});
    EXPECT_NE(help.output.find("  versions SET"), std::string::npos);
    EXPECT_NE(help.output.find("  restore SET"), std::string::npos);
    EXPECT_NE(help.output.find("--keep all|smart|last:N"), std::string::npos);
}

TEST_F(CliVersionsTest, AnUnsavedRunKeepsTheLastVersionsItIsToldTo) {
    // Three runs with last:2 must leave two versions, so the third run has to remove the first
    // one's.
    for (int i = 0; i < 3; ++i) {
        const auto run =
            cli({"run", "--source", tmp.str("src"), "--dest", tmp.str("other"), "--snapshots",
                 "versions", "--keep", "last:2", "--log", tmp.str("cli.log")});
        ASSERT_EQ(run.exit_code, 0) << run.output;
    }
    std::size_t versions = 0;
    // The versions of an unsaved run lie in a folder beside the destination, named after it. Only
    // directories are counted, so a plain file there would not pass for a version.
    for (const auto& entry : fs::directory_iterator(tmp.path() / "Timestamp_other")) {
        versions += entry.is_directory() ? 1 : 0;
    }
    EXPECT_EQ(versions, 2u);
    // The destination folder itself is not created in this mode.
    EXPECT_FALSE(fs::exists(tmp.path() / "other"));
}

}  // namespace
}  // namespace trovalen
