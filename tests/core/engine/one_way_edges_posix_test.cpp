// The one-way run on real trees, where nothing may go wrong in silence: names that differ only
// in letter case on a case-blind exFAT mount, same-size edits within two seconds where times are
// kept exactly, snapshots that say when they are not whole, failed snapshot copies, and the
// leftovers of killed runs.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "core/backup/backup_engine.h"
#include "core/engine/source_overlap.h"
#include "core/fs/engine_constants.h"
#include "engine_run.h"
#include "test_support.h"

namespace trovalen {
namespace {

using namespace test;

constexpr std::int64_t NS = 1'000'000'000;

// Sets a file's modification time to the nanosecond.
void set_mtime_ns(const fs::path& path, std::int64_t ns) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / NS);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % NS);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    if (fs::exists(folder)) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A same-size edit moves only the time. Where the destination keeps times exactly it is copied
// however little later it is; on exFAT, which stores them in coarse steps, a copy it rounded is
// never taken for an edit, while an edit seconds later still is.
TEST(OneWayEdges, SameSizeEditsWithinTwoSecondsAreCopiedWhereTimesAreExact) {
    CaseBlindDisk disk;
    struct Target {
        const char* name;
        std::string dest;
        bool exact;
    };
    TempDir tmp;
    std::vector<Target> targets = {{"ext4", tmp.str("dest"), true}};
    if (disk.ok()) {
        targets.push_back({"exFAT", disk.str("dest"), false});
    }
    const std::int64_t t0 = 1'700'000'000LL * NS + 123'456'789;
    for (const Target& target : targets) {
        SCOPED_TRACE(target.name);
        const fs::path src = tmp.path() / ("src-" + std::string(target.name));
        write_file(src / "ledger" / "balance.txt", "balance=100");
        for (int i = 0; i < 5; ++i) {
            write_file(src / "ledger" / ("other" + std::to_string(i)), "same");
            set_mtime_ns(src / "ledger" / ("other" + std::to_string(i)), t0 + i * 7'777'777);
        }
        set_mtime_ns(src / "ledger" / "balance.txt", t0);
        const BackupSet set = engine_set({src.string()}, target.dest);
        RunOutcome first = run_engine(set, BackupMode::incremental, tmp.str("run.log"));
        ASSERT_TRUE(first.success) << first.message;
        ASSERT_TRUE(has(first.message, "6 files copied, 0 errors")) << first.message;
        // Nothing changed: nothing copied, also where the copies' times were rounded.
        RunOutcome again = run_engine(set, BackupMode::incremental, tmp.str("run.log"));
        EXPECT_TRUE(has(again.message, "0 files copied, 0 errors")) << again.message;

        write_file(src / "ledger" / "balance.txt", "balance=900");
        set_mtime_ns(src / "ledger" / "balance.txt", t0 + NS);  // one second later
        RunOutcome edited = run_engine(set, BackupMode::incremental, tmp.str("run.log"));
        const fs::path copy = fs::path(target.dest) / "ledger" / "balance.txt";
        if (target.exact) {
            EXPECT_TRUE(has(edited.message, "1 files copied, 0 errors")) << edited.message;
            EXPECT_EQ(read_file(copy), "balance=900");
        } else {
            EXPECT_TRUE(has(edited.message, "0 files copied, 0 errors")) << edited.message;
        }
        set_mtime_ns(src / "ledger" / "balance.txt", t0 + 5 * NS);
        RunOutcome later = run_engine(set, BackupMode::incremental, tmp.str("run.log"));
        EXPECT_EQ(read_file(copy), "balance=900");
        RunOutcome settled = run_engine(set, BackupMode::incremental, tmp.str("run.log"));
        EXPECT_TRUE(has(settled.message, "0 files copied, 0 errors")) << settled.message;
    }
}

// Two source folders Docs and docs would be merged on a case-blind destination, one file
// replacing the other on every run. The first by name is copied; the other is one error, with
// everything below it, on every run, and nothing flips.
TEST(OneWayEdges, FoldersDifferingOnlyInCaseOnACaseBlindDestination) {
    CaseBlindDisk disk;
    if (!disk.ok()) {
        GTEST_SKIP() << disk.reason();
    }
    TempDir tmp;
    write_file(tmp.path() / "src" / "Docs" / "a.txt", "from Docs");
    write_file(tmp.path() / "src" / "Docs" / "same.txt", "Docs' version");
    write_file(tmp.path() / "src" / "docs" / "b.txt", "from docs");
    write_file(tmp.path() / "src" / "docs" / "same.txt", "docs' version");
    write_file(tmp.path() / "src" / "DOCS", "a file of that name too");
    write_file(tmp.path() / "src" / "plain" / "c.txt", "untouched");
    const BackupSet set = engine_set({tmp.str("src")}, disk.str("dest"));
    for (const BackupMode mode :
         {BackupMode::full, BackupMode::incremental, BackupMode::incremental}) {
        const RunOutcome outcome = run_engine(set, mode, tmp.str("run.log"), 4);
        ASSERT_TRUE(outcome.success) << outcome.message;
        ASSERT_EQ(outcome.errors.size(), 2u) << outcome.message;
        std::vector<std::string> errors = outcome.errors;
        std::sort(errors.begin(), errors.end());
        EXPECT_TRUE(errors[0].starts_with(tmp.str("src/DOCS") + "|FileExistsError: ")) << errors[0];
        EXPECT_TRUE(errors[1].starts_with(tmp.str("src/docs") + "|FileExistsError: ")) << errors[1];
        for (const auto& error : errors) {
            EXPECT_TRUE(has(error, "differ only in letter case")) << error;
        }
        EXPECT_EQ(read_file(disk.path() / "dest" / "Docs" / "a.txt"), "from Docs");
        EXPECT_EQ(read_file(disk.path() / "dest" / "Docs" / "same.txt"), "Docs' version");
        EXPECT_FALSE(fs::exists(disk.path() / "dest" / "Docs" / "b.txt"));
        EXPECT_EQ(read_file(disk.path() / "dest" / "plain" / "c.txt"), "untouched");
    }
    // On a destination that keeps case apart, all of them are copied.
    const RunOutcome local = run_engine(engine_set({tmp.str("src")}, tmp.str("local")),
                                        BackupMode::full, tmp.str("run.log"));
    EXPECT_TRUE(local.errors.empty());
    EXPECT_EQ(read_file(tmp.path() / "local" / "docs" / "same.txt"), "docs' version");
    EXPECT_EQ(read_file(tmp.path() / "local" / "Docs" / "same.txt"), "Docs' version");
}

// A snapshot copy that fails leaves the snapshot short of that file: an error of the run.
TEST(OneWayEdges, FailedSnapshotCopiesAreErrorsOfTheRun) {
    TempDir tmp;
    write_file(tmp.path() / "src" / "a.txt", "alpha");
    write_file(tmp.path() / "src" / "sub" / "b.txt", "bravo");
    write_file(tmp.path() / "not-a-folder", "a file where the snapshot root's parent should be");
    BackupSet set = engine_set({tmp.str("src")}, tmp.str("dest"));
    set.timestamp_mode = SnapshotMode::standard_and_timestamp;
    set.timestamp_dest = tmp.str("not-a-folder/snaps");
    const RunOutcome outcome = run_engine(set, BackupMode::incremental, tmp.str("run.log"));
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_TRUE(has(outcome.message, "2 files copied, 2 errors")) << outcome.message;
    EXPECT_EQ(outcome.errors.size(), 2u);
    EXPECT_EQ(read_file(tmp.path() / "dest" / "sub" / "b.txt"), "bravo");
}

// A snapshot takes its stamp only once its run has completed: a run that stops part-way leaves a
// folder that says so, which later runs leave alone and never take for a whole one.
TEST(OneWayEdges, SnapshotsAreInProgressUntilTheirRunCompletes) {
    TempDir tmp;
    for (int i = 0; i < 40; ++i) {
        write_file(tmp.path() / "src" / ("f" + std::to_string(i)), std::string(1000, 'x'));
    }
    for (const SnapshotMode mode :
         {SnapshotMode::timestamp_only, SnapshotMode::standard_and_timestamp}) {
        const fs::path snaps = tmp.path() / (mode == SnapshotMode::timestamp_only ? "a" : "b");
        BackupSet set = engine_set({tmp.str("src")}, tmp.str("dest"));
        set.timestamp_mode = mode;
        set.timestamp_dest = snaps.string();
        // Stopped after its first copy.
        {
            std::atomic<BackupEngine*> self{nullptr};
            bool success = true;
            BackupEngine engine(
                set, BackupMode::full,
                [&](const ProgressInfo& p) {
                    if (p.files_done >= 1 && self.load() != nullptr) {
                        self.load()->cancel();
                    }
                },
                [&](bool ok, const std::string&) { success = ok; }, nullptr, tmp.str("run.log"));
            self = &engine;
            engine.start();
            ASSERT_TRUE(engine.wait(60000));
            EXPECT_FALSE(success);
        }
        const std::vector<std::string> after_cancel = names_in(snaps);
        if (mode == SnapshotMode::timestamp_only) {
            ASSERT_EQ(after_cancel.size(), 1u);
            EXPECT_EQ(engine_file_kind(after_cancel[0]), EngineFile::snapshot_in_progress)
                << after_cancel[0];
        } else {
            // Its snapshot copies come after the copy phase, which was cut short: none made.
            EXPECT_TRUE(after_cancel.empty());
        }
        const RunOutcome done = run_engine(set, BackupMode::full, tmp.str("run.log"));
        ASSERT_TRUE(done.success) << done.message;
        std::vector<std::string> whole;
        for (const std::string& name : names_in(snaps)) {
            if (engine_file_kind(name) != EngineFile::snapshot_in_progress) {
                whole.push_back(name);
            }
        }
        ASSERT_EQ(whole.size(), 1u);
        EXPECT_EQ(count_files(snaps / whole[0]), 40u) << whole[0];
        EXPECT_EQ(names_in(snaps).size(), after_cancel.size() + 1);
    }
}

// What killed runs left half written is removed by the next run that lists the folder holding
// it anyway: in folders it does not write into and beside the index cache too.
TEST(OneWayEdges, LeftoversOfKilledRunsAreSweptWhereTheIndexLists) {
    TempDir tmp;
    write_file(tmp.path() / "src" / "keep" / "a.txt", "alpha");
    write_file(tmp.path() / "src" / "b.txt", "bravo");
    const BackupSet set = engine_set({tmp.str("src")}, tmp.str("dest"));
    ASSERT_TRUE(run_engine(set, BackupMode::incremental, tmp.str("run.log")).success);
    const fs::path dest = tmp.path() / "dest";
    const std::vector<fs::path> leftovers = {
        dest / "keep" / "a.txt.0123456789abcdef.trovalen.~part",
        dest / ".trovalen_index.bin.fedcba9876543210.tmp",
    };
    const std::vector<fs::path> users = {dest / "keep" / "notes.trovalen.~part",
                                         dest / "keep" / "draft.~part"};
    for (const auto& path : leftovers) {
        write_file(path, "half written");
    }
    for (const auto& path : users) {
        write_file(path, "the user's own");
    }
    const RunOutcome outcome = run_engine(set, BackupMode::incremental, tmp.str("run.log"));
    EXPECT_TRUE(has(outcome.message, "0 files copied, 0 errors")) << outcome.message;
    for (const auto& path : leftovers) {
        EXPECT_FALSE(fs::exists(path)) << path;
    }
    for (const auto& path : users) {
        EXPECT_EQ(read_file(path), "the user's own") << path;
    }
}

// Two sources holding one relative path would leave the backup with one of them, which one
// changing from run to run: the set is refused before anything is copied.
TEST(OneWayEdges, SourcesHoldingTheSamePathAreRefusedBeforeCopying) {
    TempDir tmp;
    const fs::path& t = tmp.path();
    write_file(t / "a" / "notes.txt", "a's notes");
    write_file(t / "a" / "docs" / "x.txt", "a's x");
    write_file(t / "a" / "docs" / "only-a.txt", "a");
    write_file(t / "b" / "docs" / "x.txt", "b's x");
    write_file(t / "b" / "docs" / "only-b.txt", "b");
    write_file(t / "c" / "docs" / "only-c.txt", "c");
    write_file(t / "c" / "more" / "c.txt", "c");
    write_file(t / "d" / "notes.txt" / "inside.txt", "a folder where a has a file");
    write_file(t / "single" / "notes.txt", "a file source");
    struct Case {
        const char* name;
        std::vector<std::string> sources;
        std::string shared;  // the destination path named; empty: the run goes through
    };
    const Case cases[] = {
        {"one source", {"a"}, ""},
        {"folders merge, their files differ", {"a", "c"}, ""},
        {"one file in both", {"a", "b"}, "docs/x.txt"},
        {"a file and a folder of one name", {"a", "d"}, "notes.txt"},
        {"a file source and a folder source's file", {"single/notes.txt", "a"}, "notes.txt"},
        {"a folder source's file and a file source", {"a", "single/notes.txt"}, "notes.txt"},
        {"two file sources of one name", {"single/notes.txt", "a/notes.txt"}, "notes.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> sources;
        for (const auto& source : c.sources) {
            sources.push_back((t / source).string());
        }
        const fs::path dest = t / "dest" / c.name;
        for (const BackupMode mode : {BackupMode::full, BackupMode::incremental}) {
            const RunOutcome outcome =
                run_engine(engine_set(sources, dest.string()), mode, tmp.str("run.log"), 4);
            if (c.shared.empty()) {
                EXPECT_TRUE(outcome.success) << outcome.message;
                EXPECT_TRUE(has(outcome.message, " 0 errors")) << outcome.message;
                continue;
            }
            EXPECT_FALSE(outcome.success);
            EXPECT_TRUE(outcome.message.starts_with("Scan failed: Two sources hold the same path"))
                << outcome.message;
            EXPECT_TRUE(has(outcome.message, "'" + (dest / c.shared).string() + "'"))
                << outcome.message;
            EXPECT_TRUE(!fs::exists(dest) || count_files(dest) == 0u);
        }
        // What the editor warns of: names two sources hold at their top.
        const auto shared = shared_top_names(sources);
        if (c.shared.empty() && c.sources.size() > 1) {
            ASSERT_EQ(shared.size(), 1u);  // docs: both hold it, whatever lies inside
            EXPECT_EQ(shared[0].first, "docs");
        } else if (!c.shared.empty()) {
            EXPECT_FALSE(shared.empty());
        } else {
            EXPECT_TRUE(shared.empty());
        }
    }
}

// A destination that cannot be made is the run's one failure, not one error per file.
TEST(OneWayEdges, ADestinationThatCannotBeMadeFailsTheRunOnce) {
    TempDir tmp;
    for (int i = 0; i < 20; ++i) {
        write_file(tmp.path() / "src" / ("f" + std::to_string(i)), "x");
    }
    write_file(tmp.path() / "file", "a file where a folder should be");
    for (const bool snapshot_only : {false, true}) {
        SCOPED_TRACE(snapshot_only);
        BackupSet set =
            engine_set({tmp.str("src")}, snapshot_only ? tmp.str("dest") : tmp.str("file/dest"));
        if (snapshot_only) {
            set.timestamp_mode = SnapshotMode::timestamp_only;
            set.timestamp_dest = tmp.str("file/snaps");
        }
        for (const int threads : {0, 4}) {
            const RunOutcome outcome =
                run_engine(set, BackupMode::incremental, tmp.str("run.log"), threads);
            EXPECT_FALSE(outcome.success);
            EXPECT_TRUE(outcome.message.starts_with("Destination could not be created: '" +
                                                    tmp.str("file/")))
                << outcome.message;
            EXPECT_TRUE(has(outcome.message, "Not a directory")) << outcome.message;
            EXPECT_TRUE(outcome.errors.empty());
        }
    }
}

// Nothing is left out in silence: links are copied as links, empty folders are made, and what
// still cannot be backed up (a named pipe, a socket) is counted in the completion and logged
// with its reason. An unchanged run then copies nothing, links and folders included.
TEST(OneWayEdges, LinksEmptyFoldersAndLeftOutEntries) {
    TempDir tmp;
    const fs::path src = tmp.path() / "src";
    write_file(src / "real.txt", "real");
    write_file(tmp.path() / "outside" / "secret.txt", "not to be read through a link");
    fs::create_directories(src / "empty" / "deeper");
    fs::create_directories(src / "only-pipe");
    fs::create_symlink("real.txt", src / "relative-link");
    fs::create_symlink(tmp.path() / "outside" / "secret.txt", src / "absolute-link");
    fs::create_symlink(tmp.path() / "outside", src / "folder-link");
    fs::create_symlink("nowhere", src / "dangling");
    ASSERT_EQ(::mkfifo((src / "only-pipe" / "fifo").c_str(), 0600), 0);
    write_file(src / "notes.trovalen.~part", "a user's file that looks like the engine's");
    const fs::path dest = tmp.path() / "dest";
    const BackupSet set = engine_set({src.string()}, dest.string());
    for (const int threads : {0, 4}) {
        SCOPED_TRACE(threads);
        fs::remove_all(dest);
        const RunOutcome first =
            run_engine(set, BackupMode::incremental, tmp.str("run.log"), threads);
        ASSERT_TRUE(first.success) << first.message;
        EXPECT_TRUE(has(first.message, "6 files copied, 0 errors, 1 left out, elapsed"))
            << first.message;
        EXPECT_EQ(read_file(dest / "real.txt"), "real");
        EXPECT_EQ(read_file(dest / "notes.trovalen.~part"),
                  "a user's file that looks like the engine's");
        for (const char* link : {"relative-link", "absolute-link", "folder-link", "dangling"}) {
            ASSERT_TRUE(fs::is_symlink(dest / link)) << link;
            EXPECT_EQ(fs::read_symlink(dest / link), fs::read_symlink(src / link)) << link;
        }
        EXPECT_TRUE(fs::is_directory(dest / "empty" / "deeper"));
        EXPECT_TRUE(fs::is_directory(dest / "only-pipe"));
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "only-pipe" / "fifo")));
        EXPECT_TRUE(
            has(read_file(tmp.path() / "run.log"),
                "Left out '" + (src / "only-pipe" / "fifo").string() + "': a special file"));
        EXPECT_TRUE(temporary_copies(dest).empty());

        const RunOutcome again =
            run_engine(set, BackupMode::incremental, tmp.str("run.log"), threads);
        EXPECT_TRUE(has(again.message, "0 files copied, 0 errors, 1 left out")) << again.message;
        // A link changed to point elsewhere is copied again.
        fs::remove(src / "relative-link");
        fs::create_symlink("elsewhere.txt", src / "relative-link");
        const RunOutcome changed =
            run_engine(set, BackupMode::incremental, tmp.str("run.log"), threads);
        EXPECT_TRUE(has(changed.message, "1 files copied, 0 errors")) << changed.message;
        EXPECT_EQ(fs::read_symlink(dest / "relative-link"), "elsewhere.txt");
        fs::remove(src / "relative-link");
        fs::create_symlink("real.txt", src / "relative-link");
    }
}

// exFAT holds no symbolic links: each is an error that says so, never a copy of its target.
TEST(OneWayEdges, LinksOntoAFileSystemWithoutLinksSaySo) {
    CaseBlindDisk disk;
    if (!disk.ok()) {
        GTEST_SKIP() << disk.reason();
    }
    TempDir tmp;
    write_file(tmp.path() / "src" / "real.txt", "real");
    fs::create_symlink("real.txt", tmp.path() / "src" / "link");
    const RunOutcome outcome = run_engine(engine_set({tmp.str("src")}, disk.str("dest")),
                                          BackupMode::full, tmp.str("run.log"));
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_TRUE(has(outcome.message, "1 files copied, 1 errors")) << outcome.message;
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_TRUE(has(outcome.errors[0], "cannot hold")) << outcome.errors[0];
    EXPECT_FALSE(fs::exists(disk.path() / "dest" / "link"));
    EXPECT_TRUE(temporary_copies(disk.path() / "dest").empty());
}

}  // namespace
}  // namespace trovalen
