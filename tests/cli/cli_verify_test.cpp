// trovalen-cli verify, driven as a separate program: usage, the exit status of a backup that
// matches and of one that does not, the lines it prints, and a repair followed by a clean verify.
#include <gtest/gtest.h>

#include "cli_program.h"
#include "core/config/config.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "test_support.h"

namespace trovalen {
namespace {

using namespace test;

// A path as the program prints it.
std::string native(const std::string& path) {
    return platform::normalize_path(path);
}

// The list is taken by value so that the subcommand can go in front of it; callers pass only what
// follows "verify", and an empty list runs the bare subcommand.
platform::ProcessResult verify_cli(std::vector<std::string> args) {
    args.insert(args.begin(), "verify");
    return test::cli(args);
}

// Each test starts from a full backup that matches its source: two files of 11 bytes, one of them
// in a subfolder. Every difference a test then sees is one it made itself.
class CliVerifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The configuration path does not come from tmp, so a set stored by an earlier test could
        // still be there. The error_code overload keeps a failed removal from throwing.
        std::error_code ec;
        fs::remove(config_file_path(), ec);
        write_file(tmp.path() / "src" / "a.txt", "alpha alpha");
        write_file(tmp.path() / "src" / "sub" / "b.txt", "bravo bravo");
        const auto run = test::cli({"run", "--source", tmp.str("src"), "--dest", tmp.str("dest"),
                                    "--mode", "full", "--log", log()});
        // A fatal failure in SetUp keeps the test body from running, so no test verifies a backup
        // that was never made.
        ASSERT_EQ(run.exit_code, 0) << run.output;
    }
    // Names the folders directly instead of a stored set. Extra arguments go last, after a command
    // line that is already complete.
    std::vector<std::string> unsaved(std::vector<std::string> more = {}) const {
        std::vector<std::string> args = {"--source", tmp.str("src"), "--dest",    tmp.str("dest"),
                                         "--log",    log(),          "--threads", "2"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }
    // The log lies beside src and dest, not inside either, so writing it cannot itself become a
    // difference between the two trees.
    std::string log() const { return tmp.str("cli.log"); }

    TempDir tmp;
};

TEST_F(CliVerifyTest, UsageErrorsExitWithTwo) {
    const std::string src = tmp.str("src");
    const std::string dest = tmp.str("dest");
    // The backup matches, so a case with a good source and destination would exit with 0 if its
    // bad argument were merely ignored; 2 shows that the argument was refused.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"nothing to verify", {}},
        {"no destination", {"--source", src}},
        {"threads zero", {"--source", src, "--dest", dest, "--threads", "0"}},
        {"threads not a number", {"--source", src, "--dest", dest, "--threads", "all"}},
        {"unknown option", {"--source", src, "--dest", dest, "--fix"}},
        {"both forms", {"some-set", "--source", src, "--dest", dest}},
        {"no such set", {"no-such-set"}},
        {"log is a folder", {"--source", src, "--dest", dest, "--log", src}},
        {"invalid pattern", {"--source", src, "--dest", dest, "--exclude", "[a-"}},
    };
    for (const auto& [name, args] : cases) {
        SCOPED_TRACE(name);
        const auto result = verify_cli(args);
        EXPECT_EQ(result.exit_code, 2) << result.output;
    }
}

TEST_F(CliVerifyTest, WhatAPatternLeavesOutIsNoDifference) {
    // Written after the backup of SetUp, so it has no copy: the plain verify exits with 4, and the
    // same trees exit with 0 once the pattern leaves the file out.
    write_file(tmp.path() / "src" / "scratch.tmp", "not backed up");
    const auto missing = verify_cli(unsaved());
    EXPECT_EQ(missing.exit_code, 4) << missing.output;
    const auto excluded = verify_cli(unsaved({"--exclude", "*.tmp"}));
    EXPECT_EQ(excluded.exit_code, 0) << excluded.output;
}

TEST_F(CliVerifyTest, DamageExitsWithFourAndARepairLeavesACleanVerify) {
    const auto clean = verify_cli(unsaved());
    EXPECT_EQ(clean.exit_code, 0) << clean.output;
    EXPECT_NE(clean.output.find("Verify complete \xE2\x80\x94 2 files match"), std::string::npos)
        << clean.output;

    const fs::path copy = tmp.path() / "dest" / "sub" / "b.txt";
    // The old time is read before the write and put back with it. "bravo brava" has the same 11
    // bytes in length as "bravo bravo", so size and time agree and only a comparison of the
    // contents can find the damage.
    const double mtime = get_mtime(copy);
    write_file(copy, "bravo brava", mtime);
    fs::remove(tmp.path() / "dest" / "a.txt");
    const auto damaged = verify_cli(unsaved());
    EXPECT_EQ(damaged.exit_code, 4) << damaged.output;
    EXPECT_NE(damaged.output.find("content differs although size and time agree: " +
                                  native(tmp.str("src/sub/b.txt")) + " -> " +
                                  native(tmp.str("dest/sub/b.txt"))),
              std::string::npos)
        << damaged.output;
    EXPECT_NE(damaged.output.find("copy missing: " + native(tmp.str("src/a.txt"))),
              std::string::npos)
        << damaged.output;

    // The exit status tells the state after the repair: 0, although this run met two differences,
    // the altered b.txt and the missing a.txt.
    const auto repaired = verify_cli(unsaved({"--repair"}));
    EXPECT_EQ(repaired.exit_code, 0) << repaired.output;
    EXPECT_NE(repaired.output.find(native(tmp.str("dest/sub/b.txt")) + " \xE2\x80\x94 repaired"),
              std::string::npos)
        << repaired.output;
    EXPECT_NE(repaired.output.find("2 repaired"), std::string::npos) << repaired.output;
    // The repair goes from source to copy; the damaged text must not survive.
    EXPECT_EQ(read_file(copy), "bravo bravo");

    // Without --repair this run can only report, so 0 means that the repaired files really are on
    // disk.
    const auto again = verify_cli(unsaved());
    EXPECT_EQ(again.exit_code, 0) << again.output;
}

TEST_F(CliVerifyTest, AStoredSyncSetIsVerifiedSideAgainstSide) {
    ConfigManager config;
    config.load();
    BackupSet set;
    set.name = "Pair";
    set.sources = {tmp.str("src")};
    set.destination = tmp.str("side-b");
    set.mode = BackupMode::sync;
    // The set has to be saved before the program starts, since that separate process knows it only
    // from the configuration file.
    ASSERT_TRUE(config.add_set(set));
    const auto sync = test::cli({"run", "Pair", "--log", log()});
    ASSERT_EQ(sync.exit_code, 0) << sync.output;
    const auto clean = verify_cli({"Pair", "--log", log()});
    EXPECT_EQ(clean.exit_code, 0) << clean.output;
    // The file exists only on the destination side, and in a sync set that counts as a difference
    // too.
    write_file(tmp.path() / "side-b" / "extra.txt", "only here");
    const auto one_side = verify_cli({"Pair", "--log", log()});
    EXPECT_EQ(one_side.exit_code, 4) << one_side.output;
    EXPECT_NE(
        one_side.output.find("missing on the other side: " + native(tmp.str("side-b/extra.txt"))),
        std::string::npos)
        << one_side.output;
    // Takes the stored set away again. A test that an ASSERT ended early does not get here, which
    // the removal in SetUp makes up for.
    fs::remove(config_file_path());
}

}  // namespace
}  // namespace trovalen
