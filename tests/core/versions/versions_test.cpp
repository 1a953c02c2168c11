// Versions on real trees: each run a complete tree whose unchanged files share the version
// before's files, a killed run's version neither used nor kept, the retention rules (a table over
// a fake clock, and "last" on real runs), and restores back to the sources or into a folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "core/common/date_time.h"
#include "core/fs/engine_constants.h"
#include "core/run/version_store.h"
#include "core/versions/versions.h"
#include "engine_run.h"
#include "platform/files.h"
#include "test_support.h"

namespace trovalen {
namespace {

using namespace test;

// In seconds, the unit of both the ages in the retention table and the clock reading given to
// versions_to_keep.
constexpr std::int64_t HOUR = 3600;
constexpr std::int64_t DAY = 24 * HOUR;

// Tells one file from another whatever its name: two hard links to a file give equal identities,
// while a copy with the same bytes does not. A failed lookup is recorded as a test failure and a
// default identity comes back, so the comparison that follows then means nothing.
platform::FileIdentity identity(const fs::path& path) {
    platform::FileIdentity out;
    EXPECT_FALSE(platform::file_identity(utf8(path), out, false)) << path;
    return out;
}

// Drops the in-progress folders and keeps the order of list_version_folders, newest first. The
// tests rely on that order: front() and index 0 are the newest complete version.
std::vector<VersionFolder> complete_versions(const std::string& root) {
    std::vector<VersionFolder> out;
    for (auto& version : list_version_folders(root)) {
        if (!version.in_progress) {
            out.push_back(std::move(version));
        }
    }
    return out;
}

// Gives each test its own temporary tree with three source files of 9, 5 and 13 bytes, all with
// one modification time, and a set in versions mode. The tests change the source between calls of
// run() and then look at the folders under root().
class VersionsTest : public ::testing::Test {
protected:
    VersionsTest() {
        write_file(_dir.path() / "src" / "same.txt", "unchanged", 1'700'000'000);
        write_file(_dir.path() / "src" / "sub" / "edit.txt", "first", 1'700'000'000);
        write_file(_dir.path() / "src" / "sub" / "gone.txt", "to be deleted", 1'700'000'000);
        _set = engine_set({_dir.str("src")}, _dir.str("dst"));
        _set.timestamp_mode = SnapshotMode::versions;
    }
    // Makes one more version from the source as it stands now. A failed run is recorded but does
    // not stop the test, and the outcome is handed back for tests that check its message.
    RunOutcome run() {
        RunOutcome outcome = run_engine(_set, BackupMode::incremental, _dir.str("log.txt"), 4);
        EXPECT_TRUE(outcome.success) << outcome.message;
        return outcome;
    }
    // Versions gather beside the destination, in a folder named "Timestamp_" plus the
    // destination's last component, so "dst" itself is not part of this path.
    std::string root() const { return _dir.str("Timestamp_dst"); }
    std::string log() const { return read_file(_dir.path() / "log.txt"); }

    TempDir _dir;
    BackupSet _set;
};

TEST_F(VersionsTest, UnchangedFilesShareTheVersionBeforesFilesAndTheDestinationIsLeftAlone) {
    run();
    // Both the size (5 to 7 bytes) and the time (100 seconds later) change, so the file counts as
    // edited by either measure.
    write_file(_dir.path() / "src" / "sub" / "edit.txt", "second!", 1'700'000'100);
    fs::remove(_dir.path() / "src" / "sub" / "gone.txt");
    // The one copied is edit.txt and the one linked is same.txt. The deleted gone.txt appears in
    // neither count.
    EXPECT_EQ(mask_elapsed(run().message),
              "Completed \xE2\x80\x94 1 files copied, 1 unchanged linked, 0 errors, elapsed ##:##");

    const auto versions = complete_versions(root());
    ASSERT_EQ(versions.size(), 2u);
    const fs::path newer = from_utf8(versions[0].folder);
    const fs::path older = from_utf8(versions[1].folder);
    // Equal contents would also hold for a plain copy; only equal identities show that the two
    // versions share one file on disk.
    EXPECT_EQ(identity(newer / "same.txt"), identity(older / "same.txt"));
    // The edited file has to be a new file. Writing through the shared link would change the older
    // version's text as well.
    EXPECT_FALSE(identity(newer / "sub" / "edit.txt") == identity(older / "sub" / "edit.txt"));
    EXPECT_EQ(read_file(newer / "sub" / "edit.txt"), "second!");
    EXPECT_EQ(read_file(older / "sub" / "edit.txt"), "first");
    EXPECT_EQ(get_mtime(newer / "sub" / "edit.txt"), 1'700'000'100);
    EXPECT_FALSE(fs::exists(newer / "sub" / "gone.txt"));
    EXPECT_TRUE(fs::exists(older / "sub" / "gone.txt"));
    // In this mode the run writes to the version folder alone and does not even create the
    // destination.
    EXPECT_FALSE(fs::exists(_dir.path() / "dst"));
    EXPECT_TRUE(temporary_copies(root()).empty());
    EXPECT_EQ(log().find("full space"), std::string::npos);

    // Listed newest first, with what each adds of its own.
    auto listed = list_versions(_set, true);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].stamp, versions[0].stamp);
    EXPECT_EQ((*listed)[0].files, 2);
    EXPECT_EQ((*listed)[0].bytes_not_shared, 7);  // the edited file alone
    EXPECT_EQ((*listed)[1].files, 3);
    // All three files count here: 9 for same.txt, 5 for edit.txt, 13 for gone.txt. The bytes of
    // same.txt are charged to the older version, although the newer one links to the same file.
    EXPECT_EQ((*listed)[1].bytes_not_shared, 9 + 5 + 13);
}

TEST_F(VersionsTest, AVersionLeftInProgressByAKilledRunIsNeitherTheBaseNorKept) {
    run();
    const std::string complete = complete_versions(root()).front().folder;
    // A newer run was killed half way: its copy of same.txt differs, and it must not be taken.
    const fs::path killed = from_utf8(root()) / "2999-01-01_00-00-00.in-progress";
    // The year 2999 sorts ahead of any stamp a real run makes, so choosing the base by the newest
    // stamp alone would pick this folder. The time equals the source's, but the text is shorter.
    write_file(killed / "same.txt", "half", 1'700'000'000);
    run();

    EXPECT_FALSE(fs::exists(killed));
    const auto versions = complete_versions(root());
    ASSERT_EQ(versions.size(), 2u);
    // The new version must link to the file of the first complete run, which proves that the base
    // was that run and not the killed one.
    EXPECT_EQ(identity(from_utf8(versions[0].folder) / "same.txt"),
              identity(from_utf8(complete) / "same.txt"));
    EXPECT_NE(log().find("left in progress"), std::string::npos);
    auto latest = find_version(_set, "latest");
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->folder, versions[0].folder);
}

TEST_F(VersionsTest, KeepLastThreeAfterSixRunsLeavesTheThreeNewest) {
    _set.versions_keep = VersionsKeep::last;
    _set.versions_keep_last = 3;
    std::vector<std::string> made;
    for (int i = 0; i < 6; ++i) {
        // Every text from "run 0" to "run 5" is 5 bytes long, so between runs the size stays the
        // same and only the contents and the time, one second later each run, tell the edits
        // apart.
        write_file(_dir.path() / "src" / "sub" / "edit.txt", "run " + std::to_string(i),
                   1'700'000'000 + i);
        run();
        // The stamp is noted straight after its run, since later runs remove the older folders and
        // it could not be read from disk at the end.
        made.push_back(complete_versions(root()).front().stamp);
    }
    const auto versions = complete_versions(root());
    ASSERT_EQ(versions.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        // Newest first against oldest first: versions 0, 1 and 2 are made[5], made[4] and made[3].
        EXPECT_EQ(versions[i].stamp, made[5 - i]);
    }
    EXPECT_EQ(read_file(from_utf8(versions[0].folder) / "sub" / "edit.txt"), "run 5");
    // With three kept, the first version goes when the fourth run ends. Its line is still found
    // after the sixth, so the log has to hold the earlier runs too.
    EXPECT_NE(log().find("Removed version " + made[0]), std::string::npos);

    // A run that missed a source (a drive not plugged in) removes nothing: the older versions
    // are the ones that still hold it.
    _set.sources.push_back(_dir.str("unplugged"));
    // The run still counts as a success and adds its own version to the three already there, which
    // makes four, one more than the rule would leave.
    run();
    EXPECT_EQ(complete_versions(root()).size(), 4u);
}

// "smart" and "last" as a table: versions given by their age at the fake clock's reading.
TEST(Retention, WhichVersionsEachRuleKeeps) {
    // 2026-06-15 12:00, a Monday.
    const std::int64_t now = days_from_civil(2026, 6, 15) * DAY + 12 * HOUR;
    // The entries of ages and keep pair up by index: keep[i] is the expected answer for the
    // version that is ages[i] seconds old.
    struct Case {
        const char* name;
        RetentionRule rule;
        std::vector<std::int64_t> ages;  // seconds before now, newest first
        std::vector<bool> keep;
    };
    // Entries written as now minus a date turn that date into an age, which the loop turns back
    // into its midnight. The smart cases carry a count of 1 and still keep several versions, so
    // the count matters to "last" alone. In the 500 and 501 day case the dates are 2025-01-31 and
    // 2025-01-30, one month, so just the newer stays.
    const std::vector<Case> cases = {
        {"all keeps everything", {VersionsKeep::all, 1}, {0, DAY, 400 * DAY}, {true, true, true}},
        {"last 2", {VersionsKeep::last, 2}, {0, 10, 20, 30}, {true, true, false, false}},
        {"last more than there are", {VersionsKeep::last, 9}, {0, 10}, {true, true}},
        {"smart: everything of the last 24 hours",
         {VersionsKeep::smart, 1},
         {0, HOUR, 23 * HOUR},
         {true, true, true}},
        // 2 days ago at 11:00, 10:00 and 02:00: one day, the newest stays.
        {"smart: the newest of each day",
         {VersionsKeep::smart, 1},
         {2 * DAY + HOUR, 2 * DAY + 2 * HOUR, 2 * DAY + 10 * HOUR, 3 * DAY},
         {true, false, false, true}},
        // 40 and 41 days back are one week (a Wednesday and a Tuesday); 45 the week before.
        {"smart: the newest of each week after 30 days",
         {VersionsKeep::smart, 1},
         {40 * DAY, 41 * DAY, 45 * DAY},
         {true, false, true}},
        // Beyond 52 weeks: 2025-03-31 and 2025-03-02 share March, 2025-02-27 is February.
        {"smart: the newest of each month after 52 weeks",
         {VersionsKeep::smart, 1},
         {now - days_from_civil(2025, 3, 31) * DAY, now - days_from_civil(2025, 3, 2) * DAY,
          now - days_from_civil(2025, 2, 27) * DAY},
         {true, false, true}},
        {"smart never removes the newest, however old",
         {VersionsKeep::smart, 1},
         {500 * DAY, 501 * DAY},
         {true, false}},
        {"a single version stays", {VersionsKeep::last, 1}, {0}, {true}},
    };
    for (const Case& c : cases) {
        std::vector<std::int64_t> times;
        for (std::int64_t age : c.ages) {
            // Ages rise while times fall, so the list handed over is newest first, as
            // versions_to_keep is given it throughout this table.
            times.push_back(now - age);
        }
        EXPECT_EQ(versions_to_keep(times, now, c.rule), c.keep) << c.name;
    }
    // No versions gives an empty answer, even under the rule that holds on to the newest.
    EXPECT_TRUE(versions_to_keep({}, now, {VersionsKeep::smart, 1}).empty());
}

// The number after a stamp tells apart runs of the same second and is compared as a number: "-10"
// is newer than "-2", though as text it would sort before it. A stamp without a number is the
// oldest of its second.
TEST(VersionFolders, StampsSortNewestFirstWithRunNumbersAndOtherNamesLeftOut) {
    TempDir dir;
    for (const char* name :
         {"2026-01-02_03-04-05", "2026-01-02_03-04-05-2", "2026-01-02_03-04-05-10",
          "2025-12-31_23-59-59", "2026-01-03_00-00-00.in-progress", "notes", "2026-01-02"}) {
        fs::create_directories(dir.path() / "root" / name);
    }
    // Its name is a valid stamp and the newest of all, so it would head the list if plain files
    // were taken for versions.
    write_file(dir.path() / "root" / "2027-01-01_00-00-00", "a file, not a version");
    std::vector<std::string> order;
    for (const auto& version : list_version_folders(dir.str("root"))) {
        // The star stands for the in-progress flag. The expected "2026-01-03_00-00-00*" also shows
        // that the stamp comes without the ".in-progress" ending.
        order.push_back(version.stamp + (version.in_progress ? "*" : ""));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"2026-01-03_00-00-00*", "2026-01-02_03-04-05-10",
                                               "2026-01-02_03-04-05-2", "2026-01-02_03-04-05",
                                               "2025-12-31_23-59-59"}));
}

struct RestoreOutcome {
    bool success = false;
    std::string message;
    RestoreSummary summary;
    std::vector<std::string> errors;
};

// Runs one restore to its end and gathers what the callbacks report. The outcome and its mutex are
// declared before the engine, so they outlive it and the references held by the callbacks stay
// valid. The summary is read only after wait() returns.
RestoreOutcome restore(const BackupSet& set, const RestoreOptions& options,
                       const std::string& log) {
    RestoreOutcome outcome;
    std::mutex lock;
    RestoreEngine engine(
        set, options,
        RunCallbacks{{},
                     [&](const std::string&, const std::string& path, const std::string&) {
                         // Callbacks may arrive from the engine's own threads, so each takes the
                         // lock before it touches the outcome.
                         std::lock_guard guard(lock);
                         outcome.errors.push_back(path);
                     },
                     [&](bool success, const std::string& message) {
                         std::lock_guard guard(lock);
                         outcome.success = success;
                         outcome.message = message;
                     }},
        log, 4);
    engine.start();
    EXPECT_TRUE(engine.wait(120000));
    outcome.summary = engine.summary();
    return outcome;
}

TEST_F(VersionsTest, RestoreBringsFilesBackAndNeverReplacesADifferingOneUnasked) {
    run();
    // Noted before the second run, while the first version is still the newest; it is the one that
    // holds gone.txt and the old text of edit.txt.
    const std::string first = complete_versions(root()).front().stamp;
    write_file(_dir.path() / "src" / "sub" / "edit.txt", "second", 1'700'000'100);
    fs::remove(_dir.path() / "src" / "sub" / "gone.txt");
    run();
    const std::string log_file = _dir.str("log.txt");
    const fs::path src = _dir.path() / "src";

    // A file deleted from the source goes back where it came from, with its time; the file
    // that is there unchanged is skipped.
    RestoreOptions back;
    back.version = first;
    // Paths are relative to the version's folder and use forward slashes. With no target folder
    // set, each goes back to its place in the source.
    back.paths = {"sub/gone.txt", "same.txt"};
    RestoreOutcome outcome = restore(_set, back, log_file);
    EXPECT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(outcome.summary.restored, 1);
    EXPECT_EQ(outcome.summary.identical, 1);
    EXPECT_EQ(read_file(src / "sub" / "gone.txt"), "to be deleted");
    EXPECT_EQ(get_mtime(src / "sub" / "gone.txt"), 1'700'000'000);

    // A folder into another folder, keeping its path below the version.
    RestoreOptions elsewhere;
    elsewhere.version = first;
    elsewhere.to = _dir.str("out");
    elsewhere.paths = {"sub"};
    outcome = restore(_set, elsewhere, log_file);
    EXPECT_TRUE(outcome.success) << outcome.message;
    // Naming a folder takes in what lies below it, here edit.txt and gone.txt; same.txt lies
    // outside it and must not appear.
    EXPECT_EQ(outcome.summary.restored, 2);
    EXPECT_EQ(read_file(_dir.path() / "out" / "sub" / "edit.txt"), "first");
    EXPECT_FALSE(fs::exists(_dir.path() / "out" / "same.txt"));

    // The source's edit.txt differs from the first version's: kept and reported...
    RestoreOptions older;
    older.version = first;
    older.paths = {"sub/edit.txt"};
    outcome = restore(_set, older, log_file);
    // A file left alone because it differs does not fail the restore: it counts once as kept and
    // once as an error, and its target path is reported, while the outcome remains a success.
    EXPECT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(outcome.summary.kept, 1);
    EXPECT_EQ(outcome.summary.errors, 1);
    EXPECT_EQ(outcome.errors, std::vector<std::string>{utf8(src / "sub" / "edit.txt")});
    EXPECT_EQ(read_file(src / "sub" / "edit.txt"), "second");
    // ...and replaced when asked, through a temporary name.
    older.overwrite = true;
    outcome = restore(_set, older, log_file);
    EXPECT_EQ(outcome.summary.restored, 1);
    EXPECT_EQ(outcome.summary.errors, 0);
    EXPECT_EQ(read_file(src / "sub" / "edit.txt"), "first");
    EXPECT_TRUE(temporary_copies(utf8(src)).empty());

    // A version that is not there, and a path that leaves the version, fail at the start.
    for (const auto& [version, path] :
         std::vector<std::pair<std::string, std::string>>{{"1999-01-01_00-00-00", "same.txt"},
                                                          {"latest", "../log.txt"},
                                                          {"latest", "sub/gone.txt"}}) {
        // The third case fails because gone.txt was deleted before the second run, so the latest
        // version lacks it, even though the source has it again by now.
        RestoreOptions bad;
        bad.version = version;
        bad.paths = {path};
        bad.to = _dir.str("never");
        outcome = restore(_set, bad, log_file);
        EXPECT_FALSE(outcome.success) << version << " " << path;
        EXPECT_FALSE(outcome.summary.finished);
        // The target folder must not exist afterwards, so the request is refused before anything
        // is created.
        EXPECT_FALSE(fs::exists(_dir.path() / "never"));
    }
}

TEST(Versions, ASetWithoutVersionsHasItsDestinationAsTheOneVersionCurrent) {
    TempDir dir;
    write_file(dir.path() / "dst" / "a.txt", "abc");
    write_file(dir.path() / "dst" / "sub" / "b.txt", "de");
    write_file(dir.path() / "dst" / CACHE_FILENAME, "not shown");
    // The source folder is never created: listing the versions needs the destination only.
    BackupSet set = engine_set({dir.str("src")}, dir.str("dst"));
    auto versions = list_versions(set, true);
    ASSERT_TRUE(versions);
    ASSERT_EQ(versions->size(), 1u);
    EXPECT_EQ((*versions)[0].stamp, "current");
    EXPECT_TRUE((*versions)[0].current);
    EXPECT_EQ((*versions)[0].files, 2);
    // 3 bytes of a.txt and 2 of b.txt; the cache file adds neither to the bytes nor to the file
    // count.
    EXPECT_EQ((*versions)[0].bytes, 5);
    auto latest = find_version(set, "latest");
    ASSERT_TRUE(latest);
    EXPECT_TRUE(latest->current);

    // An empty path means the top folder of the version.
    auto entries = list_version_folder((*versions)[0], "");
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);  // folders first, the engine's cache left out
    // By name alone "a.txt" would come first, so this order shows that folders are put ahead of
    // files.
    EXPECT_EQ((*entries)[0].name, "sub");
    EXPECT_TRUE((*entries)[0].folder);
    EXPECT_EQ((*entries)[1].name, "a.txt");
    EXPECT_EQ((*entries)[1].size, 3);
    // The path would lead back to this very folder, yet it is refused because it steps out of the
    // version on the way.
    EXPECT_FALSE(list_version_folder((*versions)[0], "../dst"));
}

}  // namespace
}  // namespace trovalen
