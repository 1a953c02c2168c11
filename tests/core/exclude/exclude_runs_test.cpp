// Exclude patterns on real trees, in every mode: what is left out is neither copied, counted,
// deleted nor remembered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>

#include "core/backup/backup_engine.h"
#include "core/engine/size_calc.h"
#include "core/sync/sync_state.h"
#include "engine_run.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "test_support.h"

namespace trovalen {
namespace {

using namespace test;

const bool PRIVATE_HOME = test::require_private_home();

// The files below root, relative, "/" between names; the engine's own files aside.
std::set<std::string> files_under(const fs::path& root) {
    std::set<std::string> files;
    if (!fs::exists(root)) {
        return files;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() &&
            entry.path().filename().string().rfind(".trovalen_", 0) != 0) {
            files.insert(fs::relative(entry.path(), root).generic_string());
        }
    }
    return files;
}

// A project folder with the usual junk beside what matters.
void make_project(const fs::path& root) {
    write_file(root / "main.cpp", "int main() {}");
    write_file(root / "notes.tmp", "scratch");
    write_file(root / "Thumbs.db", "thumbs");
    write_file(root / "build" / "main.o", std::string(1000, 'o'));
    write_file(root / "build" / "deep" / "lib.a", std::string(500, 'a'));
    write_file(root / "docs" / "build" / "index.html", "kept: only the top build is anchored");
    write_file(root / "web" / "node_modules" / "x" / "index.js", std::string(300, 'j'));
    write_file(root / "web" / "app.js", "app");
    write_file(root / "web" / "app.js.tmp", "swap");
}

const std::vector<std::string> PATTERNS = {"# junk",  "*.tmp",         "Thumbs.db",
                                           "/build/", "node_modules/", ""};
const std::set<std::string> KEPT = {"main.cpp", "docs/build/index.html", "web/app.js"};

TEST(ExcludeRuns, OneWayLeavesOutFilesAndWholeFoldersInEveryMode) {
    for (const BackupMode mode : {BackupMode::full, BackupMode::incremental}) {
        SCOPED_TRACE(std::string(to_text(mode)));
        TempDir tmp;
        make_project(tmp.path() / "src");
        // What the destination already holds that the patterns match stays as it is.
        write_file(tmp.path() / "dst" / "old.tmp", "kept in the destination");
        write_file(tmp.path() / "dst" / "build" / "stale.o", "also kept");
        BackupSet set = engine_set({tmp.str("src")}, tmp.str("dst"));
        set.exclude = PATTERNS;

        const RunOutcome first = run_engine(set, mode, tmp.str("run.log"));
        ASSERT_TRUE(first.success) << first.message;
        EXPECT_TRUE(first.errors.empty());
        // The count that sizes the progress bar never enters a folder left out either.
        EXPECT_EQ(first.files_scan_total, static_cast<std::int64_t>(KEPT.size()));
        std::set<std::string> expected = KEPT;
        expected.insert({"old.tmp", "build/stale.o"});
        EXPECT_EQ(files_under(tmp.path() / "dst"), expected);
        EXPECT_EQ(read_file(tmp.path() / "dst" / "old.tmp"), "kept in the destination");

        // An unchanged second run copies nothing and still leaves everything alone.
        const RunOutcome second = run_engine(set, mode, tmp.str("run.log"));
        ASSERT_TRUE(second.success) << second.message;
        EXPECT_EQ(files_under(tmp.path() / "dst"), expected);
    }
}

TEST(ExcludeRuns, SnapshotsLeaveOutTheSame) {
    TempDir tmp;
    make_project(tmp.path() / "src");
    BackupSet set = engine_set({tmp.str("src")}, tmp.str("dst"));
    set.exclude = PATTERNS;
    set.timestamp_mode = SnapshotMode::timestamp_only;
    set.timestamp_dest = tmp.str("snaps");
    const RunOutcome outcome = run_engine(set, BackupMode::full, tmp.str("run.log"));
    ASSERT_TRUE(outcome.success) << outcome.message;
    ASSERT_TRUE(fs::exists(tmp.path() / "snaps"));
    const auto snapshot = fs::directory_iterator(tmp.path() / "snaps")->path();
    EXPECT_EQ(files_under(snapshot), KEPT);
}

TEST(ExcludeRuns, PreviewListsWhatIsLeftOutOnceAFolder) {
    TempDir tmp;
    make_project(tmp.path() / "src");
    for (const BackupMode mode : {BackupMode::incremental, BackupMode::sync}) {
        SCOPED_TRACE(std::string(to_text(mode)));
        BackupSet set = engine_set({tmp.str("src")}, tmp.str("dst"));
        set.exclude = PATTERNS;
        BackupEngine engine(set, mode, {}, {}, {}, tmp.str("run.log"));
        std::vector<std::string> left_out;
        const auto planned = engine.plan(&left_out);
        ASSERT_TRUE(planned) << test::failure_of(planned);
        const std::vector<PlannedOperation>& operations = *planned;
        std::set<std::string> copied;
        for (const auto& operation : operations) {
            copied.insert(
                fs::relative(from_utf8(operation.source), tmp.path() / "src").generic_string());
        }
        EXPECT_EQ(copied, KEPT);
        std::set<std::string> listed;
        for (const auto& path : left_out) {
            listed.insert(fs::relative(from_utf8(path), tmp.path() / "src").generic_string());
        }
        EXPECT_EQ(listed, (std::set<std::string>{"notes.tmp", "Thumbs.db", "build",
                                                 "web/node_modules", "web/app.js.tmp"}));
        EXPECT_FALSE(fs::exists(tmp.path() / "dst"));
    }
}

TEST(ExcludeRuns, InvalidPatternFailsTheRunBeforeAnythingIsCopied) {
    TempDir tmp;
    make_project(tmp.path() / "src");
    for (const BackupMode mode : {BackupMode::full, BackupMode::sync}) {
        BackupSet set = engine_set({tmp.str("src")}, tmp.str("dst"));
        set.exclude = {"*.tmp", "[unclosed"};
        const RunOutcome outcome = run_engine(set, mode, tmp.str("run.log"));
        EXPECT_FALSE(outcome.success);
        EXPECT_NE(outcome.message.find("Exclude pattern on line 2, column 1: '[' is never closed"),
                  std::string::npos)
            << outcome.message;
        EXPECT_TRUE(files_under(tmp.path() / "dst").empty());
    }
}

TEST(ExcludeRuns, SizeEstimateCountsWhatIsLeftOutApart) {
    TempDir tmp;
    make_project(tmp.path() / "src");
    SourcesSize size;
    measure_sources_size(
        {tmp.str("src")}, {}, [&](const SourcesSize& result) { size = result; }, PATTERNS);
    // notes.tmp 7, Thumbs.db 6, build 1500, node_modules 300, app.js.tmp 4.
    EXPECT_EQ(size.left_out_files, 6);
    EXPECT_EQ(size.left_out_bytes, 7 + 6 + 1000 + 500 + 300 + 4);
    EXPECT_EQ(size.bytes, 13 + 36 + 3);
    SourcesSize invalid;
    measure_sources_size({tmp.str("src")}, {}, [&](const SourcesSize& result) { invalid = result; },
                         {"["});
    EXPECT_EQ(invalid.left_out_files, 0);
    EXPECT_EQ(invalid.bytes, size.bytes + size.left_out_bytes);
}

// Letter case counts where the source's file system tells it apart, and not where it does not.
TEST(ExcludeRuns, CaseRuleIsTheSourceFileSystems) {
    TempDir tmp;
    CaseBlindDisk disk;
    struct Side {
        const char* label;
        fs::path source;
        std::set<std::string> copied;
    };
    // The temporary folder's own file system decides its side (Windows ignores case).
    const bool tmp_folds = platform::folder_folds_case(utf8(tmp.path()), true).value_or(false);
    std::vector<Side> sides = {
        {"temporary folder", tmp.path() / "src",
         tmp_folds ? std::set<std::string>{} : std::set<std::string>{"Build/out.o", "a.TMP"}}};
    if (disk.ok()) {
        sides.push_back({"case-blind", disk.path() / "src", {}});
    } else {
        std::cout << "case-blind side skipped: " << disk.reason() << "\n";
    }
    for (const Side& side : sides) {
        SCOPED_TRACE(side.label);
        write_file(side.source / "a.TMP", "scratch");
        write_file(side.source / "Build" / "out.o", "object");
        BackupSet set = engine_set({utf8(side.source)}, tmp.str(std::string("dst-") + side.label));
        set.exclude = {"*.tmp", "/build/"};
        const RunOutcome outcome = run_engine(set, BackupMode::full, tmp.str("run.log"));
        ASSERT_TRUE(outcome.success) << outcome.message;
        EXPECT_EQ(files_under(tmp.path() / (std::string("dst-") + side.label)), side.copied);
        SourcesSize size;
        measure_sources_size(
            {utf8(side.source)}, {}, [&](const SourcesSize& result) { size = result; },
            set.exclude);
        EXPECT_EQ(size.left_out_files, side.copied.empty() ? 2 : 0);
    }
}

TEST(ExcludeRuns, SyncNeverSeesExcludedPathsAndAPatternAddedLaterDeletesNothing) {
    TempDir tmp;
    const fs::path a = tmp.path() / "A";
    const fs::path b = tmp.path() / "B";
    const double t0 = std::floor(now_seconds()) - 100000;
    write_file(a / "doc.txt", "doc", t0);
    write_file(a / "cache" / "blob.bin", "blob a", t0);
    write_file(a / "x.tmp", "tmp a", t0);
    write_file(b / "other.txt", "other", t0);
    BackupSet set = engine_set({utf8(a)}, utf8(b));
    set.mode = BackupMode::sync;
    set.sync_deletions = true;

    // The first sync knows no patterns: everything goes both ways and into the state.
    RunOutcome first = run_engine(set, BackupMode::sync, tmp.str("run.log"));
    ASSERT_TRUE(first.success) << first.message;
    const std::set<std::string> all = {"doc.txt", "cache/blob.bin", "x.tmp", "other.txt"};
    ASSERT_EQ(files_under(b), all);
    set.last_run = iso_at(now_seconds());

    // Then patterns are added, and the excluded files go from one side and change on the
    // other: with deletions on, none of it may reach the other side.
    set.exclude = {"*.tmp", "cache/", "new-junk"};
    fs::remove_all(a / "cache");
    write_file(b / "x.tmp", "tmp b, changed", t0 + 50);
    write_file(a / "new-junk", "never synced", t0);
    RunOutcome second = run_engine(set, BackupMode::sync, tmp.str("run.log"));
    ASSERT_TRUE(second.success) << second.message;
    EXPECT_TRUE(second.errors.empty());
    EXPECT_EQ(files_under(a), (std::set<std::string>{"doc.txt", "x.tmp", "other.txt", "new-junk"}));
    EXPECT_EQ(files_under(b),
              (std::set<std::string>{"doc.txt", "cache/blob.bin", "x.tmp", "other.txt"}));
    EXPECT_EQ(read_file(a / "x.tmp"), "tmp a");
    EXPECT_EQ(read_file(b / "x.tmp"), "tmp b, changed");

    // Nor does the state remember them, so that dropping the pattern later starts afresh
    // (copies, never deletions).
    const auto state = load_sync_state(
        sync_state_file(platform::absolute_path(utf8(a)), platform::absolute_path(utf8(b))),
        platform::absolute_path(utf8(a)), platform::absolute_path(utf8(b)));
    ASSERT_TRUE(state);
    std::set<std::string> keys;
    for (const auto& entry : state->files) {
        keys.insert(entry.first);
    }
    EXPECT_EQ(keys, (std::set<std::string>{"doc.txt", "other.txt"}));

    set.exclude.clear();
    set.last_run = iso_at(now_seconds());
    RunOutcome third = run_engine(set, BackupMode::sync, tmp.str("run.log"));
    ASSERT_TRUE(third.success) << third.message;
    EXPECT_TRUE(files_under(a).count("cache/blob.bin"));
    EXPECT_TRUE(files_under(b).count("new-junk"));
}

}  // namespace
}  // namespace trovalen
