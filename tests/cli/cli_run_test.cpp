// trovalen-cli run, driven as a separate program: both forms, options, dry runs, exit status.
#include <gtest/gtest.h>

#include <algorithm>

#include "cli_program.h"
#include "core/common/date_time.h"
#include "core/config/config.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "test_support.h"

namespace trovalen {
namespace {

using namespace test;

// The three bytes are the UTF-8 form of U+2014, written as escapes so that the comparison does not
// depend on how the compiler reads this source file. It is a std::string because two string
// literals cannot be joined with +.
const std::string EM_DASH = "\xE2\x80\x94";

// trovalen-cli run with these arguments.
platform::ProcessResult run_cli(std::vector<std::string> args) {
    // The list is taken by value, so the caller's vector keeps its contents and can be reused for
    // a second run, as the sync and exclude tests do.
    args.insert(args.begin(), "run");
    return test::cli(args);
}

// Drops all trailing line ends first, then returns what follows the last remaining '\n'.
// "a\nb\r\n" gives "b"; output of a single line comes back whole, and empty output stays empty.
std::string last_line(const std::string& output) {
    std::string text = output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    const std::size_t newline = text.rfind('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
}

// Each test starts with a fresh three-file source tree and no configuration file. The exit
// statuses the tests tell apart are 0 for a run that completed, 1 for a failed scan, 2 for a
// refused request, 3 for a damaged configuration and 4 for a run that completed with file errors.
class CliRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sizes matter: 5, 5 and 7 bytes. The totals expected from dry runs are sums of these,
        // so changing a text here changes those lines too.
        write_file(tmp.path() / "src" / "a.txt", "alpha");
        write_file(tmp.path() / "src" / "sub" / "b.txt", "bravo");
        write_file(tmp.path() / "src" / "sub" / "c.txt", "charlie");
        std::error_code ec;
        // The configuration file is shared by all tests and by the program they start, so a set
        // stored by an earlier test would otherwise still be found. The error_code form does not
        // throw, and a file that is not there is no error.
        fs::remove(config_file_path(), ec);
    }
    // Lies beside src and not inside it, so the log is never among the files to copy or count.
    std::string log() const { return tmp.str("cli.log"); }

    TempDir tmp;
};

TEST_F(CliRunTest, UsageErrorsExitWithTwo) {
    const std::string src = tmp.str("src");
    const std::string dest = tmp.str("dest");
    // Each case pairs a label for the failure trace with the arguments after "run". Most keep a
    // valid --source and --dest so that the one thing wrong is what the label names.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"nothing to run", {}},
        {"no destination", {"--source", src}},
        {"no source", {"--dest", dest}},
        {"unknown mode", {"--source", src, "--dest", dest, "--mode", "mirror"}},
        {"threads not a number", {"--source", src, "--dest", dest, "--threads", "many"}},
        {"threads negative", {"--source", src, "--dest", dest, "--threads", "-1"}},
        {"unknown snapshots", {"--source", src, "--dest", dest, "--snapshots", "daily"}},
        {"bad last run", {"--source", src, "--dest", dest, "--last-run", "yesterday"}},
        {"missing value", {"--source", src, "--dest"}},
        {"unknown option", {"--source", src, "--dest", dest, "--fast"}},
        {"set and sources", {"Nightly", "--source", src, "--dest", dest}},
        {"no such set", {"no-such-set"}},
        {"exclude without a value", {"--source", src, "--dest", dest, "--exclude"}},
        {"invalid pattern",
         {"--source", src, "--dest", dest, "--exclude", "*.tmp", "--exclude", "sub/[b"}},
        {"negation", {"--source", src, "--dest", dest, "--exclude", "!a.txt", "--dry-run"}},
        {"exclude for a stored set", {"Nightly", "--exclude", "*.tmp"}},
        {"verbose without dry run", {"--source", src, "--dest", dest, "--verbose"}},
    };
    for (const auto& [name, args] : cases) {
        SCOPED_TRACE(name);
        const auto result = run_cli(args);
        // EXPECT and not ASSERT, so one failing case does not hide the ones after it.
        EXPECT_EQ(result.exit_code, 2) << result.output;
        EXPECT_NE(result.output.find("trovalen-cli:"), std::string::npos) << result.output;
    }
    // One check covers the whole table, since every case that names a destination names this one:
    // a single run that got as far as copying would have left it behind.
    EXPECT_FALSE(fs::exists(dest));
}

// A log that cannot be appended to is refused before the run, with the reason, as a bad
// destination is: a run that went on would lose every entry in silence.
TEST_F(CliRunTest, LogThatCannotBeAppendedToIsRefusedBeforeTheRun) {
    write_file(tmp.path() / "plain.txt", "a file");
    fs::create_directories(tmp.path() / "logs");
    // In the first two cases a regular file stands where a parent folder is needed. The second
    // puts a further missing level below it, and the reason must still name plain.txt, the part of
    // the path that is in the way.
    const struct {
        std::string log;
        std::string reason;
    } cases[] = {
        {platform::join_path(tmp.str("plain.txt"), "run.log"),
         tmp.str("plain.txt") + " is not a folder"},
        {platform::join_path(tmp.str("plain.txt"), platform::join_path("deeper", "run.log")),
         tmp.str("plain.txt") + " is not a folder"},
        {tmp.str("logs"), ""},  // a folder where the file should be
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        const auto result =
            run_cli({"--source", tmp.str("src"), "--dest", tmp.str("dest"), "--log", c.log});
        EXPECT_EQ(result.exit_code, 2) << result.output;
        EXPECT_NE(result.output.find("trovalen-cli: --log: the log cannot be appended to: "),
                  std::string::npos)
            << result.output;
        EXPECT_NE(result.output.find(c.reason), std::string::npos) << result.output;
        EXPECT_FALSE(fs::exists(tmp.path() / "dest"));
    }
    // A log that can be appended to but does not exist yet is not made by the check alone: a
    // dry run leaves no empty file.
    const std::string fresh = tmp.str("logs/new.log");
    // The folder logs exists and new.log does not, so this path passes the check and the run then
    // writes its entry there. That a dry run makes no log is checked in
    // DryRunListsTheCopiesAndWritesNothing.
    const auto ok =
        run_cli({"--source", tmp.str("src"), "--dest", tmp.str("dest"), "--log", fresh});
    EXPECT_EQ(ok.exit_code, 0) << ok.output;
    EXPECT_NE(read_file(fresh).find("Completed"), std::string::npos);
}

TEST_F(CliRunTest, UnsavedSetRunsAndPrintsTheMessageLast) {
    // Both thread settings must give the same count, message and files.
    for (const char* threads : {"0", "4"}) {
        SCOPED_TRACE(threads);
        // Clears the previous pass's copies, so that c.txt found below was written by this pass.
        fs::remove_all(tmp.path() / "dest");
        const auto result = run_cli({"--source", tmp.str("src"), "--dest", tmp.str("dest"),
                                     "--mode", "full", "--threads", threads, "--log", log()});
        EXPECT_EQ(result.exit_code, 0) << result.output;
        // The elapsed time varies from run to run, so it is masked before the whole line is
        // compared.
        EXPECT_EQ(mask_elapsed(last_line(result.output)),
                  "Completed " + EM_DASH + " 3 files copied, 0 errors, elapsed ##:##");
        EXPECT_EQ(read_file(tmp.path() / "dest" / "sub" / "c.txt"), "charlie");
    }
    // The default mode is incremental: nothing left to copy.
    const auto again =
        run_cli({"--source", tmp.str("src"), "--dest", tmp.str("dest"), "--log", log()});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(mask_elapsed(last_line(again.output)),
              "Completed " + EM_DASH + " 0 files copied, 0 errors, elapsed ##:##");
    // A set built from arguments has no name of its own, so its log entries carry this fixed
    // label.
    EXPECT_NE(read_file(log()).find("] [Unsaved set] Completed "), std::string::npos);
}

TEST_F(CliRunTest, DryRunListsTheCopiesAndWritesNothing) {
    write_file(tmp.path() / "dest" / "a.txt", "alpha");
    // Must come after the write, which sets a new modification time. With equal size and equal
    // time a.txt counts as unchanged, which leaves two files to copy.
    test::set_mtime(tmp.path() / "dest" / "a.txt", test::get_mtime(tmp.path() / "src" / "a.txt"));
    const auto result = run_cli(
        {"--source", tmp.str("src"), "--dest", tmp.str("dest"), "--dry-run", "--log", log()});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    // The program prints normalized paths, so the expected ones are put through the same function
    // before they are compared.
    const std::string b = platform::normalize_path(tmp.str("src/sub/b.txt"));
    const std::string b_dest = platform::normalize_path(tmp.str("dest/sub/b.txt"));
    EXPECT_NE(result.output.find("copy  " + b + " -> " + b_dest + "  5.0 B\n"), std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("a.txt"), std::string::npos) << "unchanged files are not listed";
    // b.txt and c.txt: 5 + 7 = 12 bytes.
    EXPECT_EQ(last_line(result.output), "Total: 2 operations, 12.0 B");
    // Nothing at all may be left behind: no folder for the planned copies, no index in the
    // destination and no log, although --log was given.
    EXPECT_FALSE(fs::exists(tmp.path() / "dest" / "sub"));
    EXPECT_FALSE(fs::exists(tmp.path() / "dest" / ".trovalen_index.bin"));
    EXPECT_FALSE(fs::exists(log()));
}

// An unsaved pair has a state all the same: with --sync-deletions and no --last-run, a file
// deleted from one side after a sync is deleted from the other, as the dry run says first.
TEST_F(CliRunTest, UnsavedSyncPairDeletesByItsState) {
    // All three runs use this one list. The pair has no stored set to tie its state to, so the
    // later runs must name the same folders and mode to find what the first one recorded.
    const std::vector<std::string> pair = {"--source",         tmp.str("src"), "--dest",
                                           tmp.str("pair"),    "--mode",       "sync",
                                           "--sync-deletions", "--log",        log()};
    ASSERT_EQ(run_cli(pair).exit_code, 0);
    ASSERT_TRUE(fs::exists(tmp.path() / "pair" / "sub" / "b.txt"));
    // b.txt is now on one side only. Without the record of the first sync it could as well be a
    // new file in pair, to be copied back.
    fs::remove(tmp.path() / "src" / "sub" / "b.txt");
    std::vector<std::string> dry = pair;
    dry.push_back("--dry-run");
    const auto planned = run_cli(dry);
    EXPECT_EQ(planned.exit_code, 0) << planned.output;
    // The one operation is the deletion, which moves no bytes.
    EXPECT_EQ(last_line(planned.output), "Total: 1 operations, 0.0 B") << planned.output;
    EXPECT_TRUE(fs::exists(tmp.path() / "pair" / "sub" / "b.txt"));
    // The deletion must still be found here, so the dry run may not have updated the state: had it
    // forgotten b.txt, the file would look new.
    const auto result = run_cli(pair);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_FALSE(fs::exists(tmp.path() / "pair" / "sub" / "b.txt"));
    EXPECT_TRUE(fs::exists(tmp.path() / "pair" / "sub" / "c.txt"));
}

TEST_F(CliRunTest, ExcludedEntriesAreNotCopiedAndDryRunVerboseListsThem) {
    // Large enough that the total below would be plainly wrong if the excluded folder were
    // counted.
    write_file(tmp.path() / "src" / "sub" / "cache" / "big.bin", std::string(1000, 'x'));
    write_file(tmp.path() / "src" / "a.tmp", "scratch");
    // One pattern of each kind: a wildcard on the name, a folder at any depth, and a path anchored
    // at the source root.
    const std::vector<std::string> patterns = {"--exclude", "*.tmp",     "--exclude",
                                               "cache/",    "--exclude", "/sub/c.txt"};
    std::vector<std::string> args = {"--source",  tmp.str("src"), "--dest", tmp.str("dest"),
                                     "--dry-run", "--verbose",    "--log",  log()};
    args.insert(args.end(), patterns.begin(), patterns.end());
    const auto preview = run_cli(args);
    EXPECT_EQ(preview.exit_code, 0) << preview.output;
    const auto src = [&](const std::string& relative) {
        return platform::normalize_path(tmp.str("src/" + relative));
    };
    // Each left-out entry once, a folder without what it holds.
    for (const char* relative : {"a.tmp", "sub/cache", "sub/c.txt"}) {
        // The newline after the path makes the match exact: "sub/cache" is found only as an entry
        // of its own, not as the start of a longer path.
        EXPECT_NE(preview.output.find("exclude  " + src(relative) + "\n"), std::string::npos)
            << relative << "\n"
            << preview.output;
    }
    EXPECT_EQ(preview.output.find("big.bin"), std::string::npos) << preview.output;
    // a.txt and sub/b.txt remain, 5 + 5 = 10 bytes.
    EXPECT_EQ(last_line(preview.output), "Total: 2 operations, 10.0 B");
    // Without --verbose only the copies are listed.
    args.erase(std::find(args.begin(), args.end(), "--verbose"));
    EXPECT_EQ(run_cli(args).output.find("exclude  "), std::string::npos);

    // --verbose has to be gone before this: without --dry-run it is a usage error, and the run
    // would exit with 2.
    args.erase(std::find(args.begin(), args.end(), "--dry-run"));
    const auto result = run_cli(args);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(mask_elapsed(last_line(result.output)),
              "Completed " + EM_DASH + " 2 files copied, 0 errors, elapsed ##:##");
    EXPECT_TRUE(fs::exists(tmp.path() / "dest" / "sub" / "b.txt"));
    EXPECT_FALSE(fs::exists(tmp.path() / "dest" / "sub" / "cache"));
    EXPECT_FALSE(fs::exists(tmp.path() / "dest" / "a.tmp"));
}

TEST_F(CliRunTest, SnapshotOptionsReachTheRun) {
    const auto result =
        run_cli({"--source", tmp.str("src"), "--dest", tmp.str("dest"), "--snapshots",
                 "timestamp_only", "--snapshot-root", tmp.str("snaps"), "--log", log()});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    // In this mode the files go to the snapshot root alone, so the destination is not even
    // created.
    EXPECT_FALSE(fs::exists(tmp.path() / "dest"));
    EXPECT_EQ(test::count_files(tmp.path() / "snaps"), 3u);
}

TEST_F(CliRunTest, FailedScanExitsWithOne) {
    // --dest is present, so this is not the usage error that leaving it out would be. The request
    // is accepted and the scan itself fails, hence 1 and not 2.
    const auto result = run_cli({"--source", tmp.str("src"), "--dest", "", "--log", log()});
    EXPECT_EQ(result.exit_code, 1) << result.output;
    EXPECT_EQ(last_line(result.output), "Scan failed: No destination folder defined.");
}

// An unsaved set gets the editor's questions as warnings, and runs.
TEST_F(CliRunTest, UnsavedSetWithSourcesOfOneNameIsWarnedAboutAndRuns) {
    // Both folders are called docs, which is what the warning is about. The files inside have
    // different names, so neither replaces the other and both can be checked.
    write_file(tmp.path() / "a" / "docs" / "x.txt", "x");
    write_file(tmp.path() / "b" / "docs" / "y.txt", "y");
    const auto result = run_cli({"--source", tmp.str("a/docs"), "--source", tmp.str("b/docs"),
                                 "--dest", tmp.str("dest"), "--log", log()});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("trovalen-cli: warning: Two or more source folders share the "
                                 "same name. Their contents may overwrite each other in the "
                                 "destination.\n"),
              std::string::npos)
        << result.output;
    // The contents of each source land directly in dest, with no docs folder between; that is why
    // equal names are worth a warning.
    EXPECT_TRUE(fs::exists(tmp.path() / "dest" / "x.txt"));
    EXPECT_TRUE(fs::exists(tmp.path() / "dest" / "y.txt"));
}

TEST_F(CliRunTest, StoredSetRunsWithItsOwnPatternsAndAnInvalidOneExitsWithTwo) {
    write_file(tmp.path() / "src" / "a.tmp", "scratch");
    std::string id;
    {
        // Closed at the end of the block, before the program starts. The set has to be on disk by
        // then, because the separate process reads it from there.
        ConfigManager config;
        config.load();
        BackupSet set = BackupSet::make_new();
        set.name = "Patterned";
        set.sources = {tmp.str("src")};
        set.destination = tmp.str("dest");
        // The first pattern drops a.tmp and the second drops b.txt and c.txt with their folder,
        // which leaves a.txt as the single file counted below.
        set.exclude = {"*.tmp", "sub/"};
        id = set.id;
        ASSERT_TRUE(config.add_set(set));
    }
    const auto result = run_cli({"Patterned", "--log", log()});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(test::count_files(tmp.path() / "dest"), 1u);
    EXPECT_TRUE(fs::exists(tmp.path() / "dest" / "a.txt"));
    {
        ConfigManager config;
        config.load();
        ASSERT_TRUE(config.modify_set(id, [](BackupSet& set) { set.exclude = {"ok", "bad["}; }));
    }
    const auto refused = run_cli({"Patterned", "--log", log()});
    EXPECT_EQ(refused.exit_code, 2) << refused.output;
    EXPECT_NE(refused.output.find("Exclude pattern on line 2, column 4: '[' is never closed"),
              std::string::npos)
        << refused.output;
}

TEST_F(CliRunTest, StoredSetRunsByNameOrIdAndRecordsLastRun) {
    std::string id;
    {
        ConfigManager config;
        config.load();
        BackupSet set = BackupSet::make_new();
        set.name = "Nightly";
        set.sources = {tmp.str("src")};
        set.destination = tmp.str("dest");
        // Stored as full so that the later --mode incremental has something to override.
        set.mode = BackupMode::full;
        id = set.id;
        ASSERT_TRUE(config.add_set(set));
        Settings settings = config.get_settings();
        // The runs by name and by id below give no --log, so the log path has to come from the
        // settings.
        settings.log_file_path = log();
        ASSERT_TRUE(config.update_settings(settings));
        config.save();
    }
    const auto by_name = run_cli({"Nightly"});
    EXPECT_EQ(by_name.exit_code, 0) << by_name.output;
    EXPECT_EQ(mask_elapsed(last_line(by_name.output)),
              "Completed " + EM_DASH + " 3 files copied, 0 errors, elapsed ##:##");
    EXPECT_NE(read_file(log()).find("] [Nightly] Completed "), std::string::npos);
    {
        // A new manager is needed to read what the other process wrote to the file.
        ConfigManager config;
        config.load();
        auto stored = config.get_set_by_id(id);
        ASSERT_TRUE(stored.has_value());
        EXPECT_TRUE(parse_iso(stored->last_run).has_value());
        // How it ended, for the set's card in the window.
        ASSERT_TRUE(stored->last_result.has_value());
        EXPECT_TRUE(stored->last_result->outcome == RunVerdict::completed);
        EXPECT_EQ(stored->last_result->errors, 0);
        EXPECT_TRUE(parse_iso(std::string_view(stored->last_result->at)).has_value());
    }
    // --mode overrides the stored mode: incremental finds nothing to do.
    const auto by_id = run_cli({id, "--mode", "incremental"});
    EXPECT_EQ(by_id.exit_code, 0) << by_id.output;
    EXPECT_EQ(mask_elapsed(last_line(by_id.output)),
              "Completed " + EM_DASH + " 0 files copied, 0 errors, elapsed ##:##");

    {
        ConfigManager config;
        config.load();
        BackupSet twin = BackupSet::make_new();
        // A second set of the same name makes "Nightly" ambiguous, which is refused with 2. The id
        // still names exactly one set and runs as before.
        twin.name = "Nightly";
        ASSERT_TRUE(config.add_set(twin));
        config.save();
    }
    EXPECT_EQ(run_cli({"Nightly"}).exit_code, 2);
    EXPECT_EQ(run_cli({id}).exit_code, 0);
}

// A folder where a file's copy must land makes that file fail whoever runs the test.
void block_every_copy(const fs::path& dest) {
    // These must match the files written by SetUp; the count of 3 errors depends on it.
    for (const char* name : {"a.txt", "sub/b.txt", "sub/c.txt"}) {
        write_file(dest / name / "in the way", "x");
    }
}

TEST_F(CliRunTest, RunThatCompletesWithFileErrorsExitsWithFour) {
    block_every_copy(tmp.path() / "dest");
    const auto failed_all = run_cli(
        {"--source", tmp.str("src"), "--dest", tmp.str("dest"), "--mode", "full", "--log", log()});
    EXPECT_EQ(failed_all.exit_code, 4) << failed_all.output;
    EXPECT_EQ(mask_elapsed(last_line(failed_all.output)),
              "Completed " + EM_DASH + " 0 files copied, 3 errors, elapsed ##:##");

    // With one obstacle gone a.txt can be copied while the other two still fail. A partly
    // successful run gives the same status as one that copied nothing.
    fs::remove_all(tmp.path() / "dest" / "a.txt");
    const auto failed_some = run_cli(
        {"--source", tmp.str("src"), "--dest", tmp.str("dest"), "--mode", "full", "--log", log()});
    EXPECT_EQ(failed_some.exit_code, 4) << failed_some.output;

    // A sync that completes but cannot bring every file in step says so the same way.
    write_file(tmp.path() / "pair" / "a.txt" / "in the way", "x");
    write_file(tmp.path() / "pair" / "sub" / "b.txt", "newer on this side");
    const auto sync = run_cli(
        {"--source", tmp.str("src"), "--dest", tmp.str("pair"), "--mode", "sync", "--log", log()});
    EXPECT_EQ(sync.exit_code, 4) << sync.output;
}

TEST_F(CliRunTest, SetWhoseIdLooksLikeAnOptionIsNamedByRunSetOrAfterDashes) {
    {
        ConfigManager config;
        config.load();
        BackupSet set = BackupSet::make_new();
        // Replaces the generated id with one that the argument parser would take for an option.
        set.id = "-x";
        set.name = "Dashed";
        set.sources = {tmp.str("src")};
        set.destination = tmp.str("dest");
        ASSERT_TRUE(config.add_set(set));
        Settings settings = config.get_settings();
        settings.log_file_path = log();
        ASSERT_TRUE(config.update_settings(settings));
    }
    // The first element spells out its type so that the type of the whole braced list can be
    // deduced; the others then follow it.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--run-set=-x"},
                                                 {"--run-set", "-x"},
                                                 {"--", "-x"},
                                                 {"--dry-run", "--run-set=-x"}}) {
        SCOPED_TRACE(args[0]);
        const auto result = run_cli(args);
        EXPECT_EQ(result.exit_code, 0) << result.output;
    }
    // The last pass was a dry run, so this copy comes from the earlier ones.
    EXPECT_EQ(read_file(tmp.path() / "dest" / "sub" / "c.txt"), "charlie");
    EXPECT_EQ(run_cli({"-x"}).exit_code, 2);  // plainly given, it is an unknown option
    EXPECT_EQ(run_cli({"--run-set=-x", "--", "Dashed"}).exit_code, 2);  // two sets
    EXPECT_EQ(run_cli({"--run-set"}).exit_code, 2);
}

TEST_F(CliRunTest, DamagedConfigurationExitsWithThree) {
    write_file(config_file_path(), "{ not json");
    const auto result = run_cli({"Nightly"});
    // The configuration is read before the name can be looked up, so damage gives 3 and not the 2
    // of an unknown set.
    EXPECT_EQ(result.exit_code, 3) << result.output;
    // SetUp clears the file only for tests of this fixture; anything else that reads the same path
    // would meet the damaged one.
    fs::remove(config_file_path());
}

}  // namespace
}  // namespace trovalen
