// Runs on Windows (under Wine in the cross build) where the system's rules differ from POSIX:
// drive-letter snapshot roots, letter case ignored when the destination lies inside a source,
// the read-only attribute travelling with a copy, files held open by other programs, junctions,
// names the classic path rules rewrite, paths in the long form, and names that differ only in
// case.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/backup/backup_engine.h"
#include "engine_run.h"
#include "junction_fixture_win.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "platform/paths.h"
#include "test_support.h"

namespace trovalen {
namespace {

using namespace test;

// The sync runs keep state in the data folder under the profile: only with the test
// registration's private folders.
const bool PRIVATE_HOME = test::require_private_home();

bool under_wine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

bool starts_with(const std::string& text, const std::string& start) {
    return text.rfind(start, 0) == 0;
}

// The snapshot root of the examples, on drives that need not exist: a plan reads the sources
// only and writes nothing.
TEST(WinEngineSnapshots, DriveLetterExamples) {
    TempDir dir;
    write_file(dir.path() / "src" / "report.txt", "x");
    struct Case {
        const char* destination;
        const char* root;
    };
    const Case cases[] = {
        {"D:\\Backups\\Docs", "D:\\Backups\\Timestamp_Docs\\"},
        {"D:/Backups/Docs/", "D:\\Backups\\Timestamp_Docs\\"},
        {"E:\\", "E:\\Timestamp_\\"},
    };
    for (const Case& c : cases) {
        BackupSet set = engine_set({dir.str("src")}, c.destination);
        set.timestamp_mode = SnapshotMode::timestamp_only;
        BackupEngine engine(set, BackupMode::full, {}, {}, {}, dir.str("run.log"));
        const auto planned = engine.plan();
        ASSERT_TRUE(planned) << c.destination << ": " << test::failure_of(planned);
        const std::vector<PlannedOperation>& operations = *planned;
        ASSERT_EQ(operations.size(), 1u) << c.destination;
        EXPECT_TRUE(starts_with(operations[0].target, c.root)) << operations[0].target;
        EXPECT_TRUE(operations[0].target.ends_with("\\report.txt")) << operations[0].target;
    }
}

TEST(WinEngineScan, DestinationInsideSourceIsSkippedWhateverItsCase) {
    TempDir dir;
    write_file(dir.path() / "Src" / "a.txt", "alpha");
    write_file(dir.path() / "Src" / "sub" / "b.txt", "bravo");
    fs::create_directories(dir.path() / "Src" / "backup");
    // The set names the folders in other letters than the disk holds them.
    const std::string destination = dir.str() + "\\SRC\\BACKUP";
    const BackupSet set = engine_set({dir.str("src")}, destination);
    for (const BackupMode mode : {BackupMode::full, BackupMode::full}) {
        const RunOutcome outcome = run_engine(set, mode, dir.str("run.log"));
        ASSERT_TRUE(outcome.success) << outcome.message;
        EXPECT_TRUE(outcome.errors.empty());
        EXPECT_EQ(outcome.files_scan_total, 2);
    }
    EXPECT_EQ(read_file(dir.path() / "Src" / "backup" / "sub" / "b.txt"), "bravo");
    EXPECT_FALSE(fs::exists(dir.path() / "Src" / "backup" / "backup"));
    EXPECT_EQ(test::count_files(dir.path() / "Src" / "backup"), 2u);
}

TEST(WinEngineCopy, ReadOnlySourceGivesReadOnlyDestinationThatCannotBeReplaced) {
    TempDir dir;
    const fs::path source = dir.path() / "src" / "locked.txt";
    write_file(source, "first");
    write_file(dir.path() / "src" / "plain.txt", "plain");
    SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_READONLY);
    const BackupSet set = engine_set({dir.str("src")}, dir.str("dest"));
    const fs::path copy = dir.path() / "dest" / "locked.txt";

    RunOutcome outcome = run_engine(set, BackupMode::full, dir.str("run.log"));
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_TRUE(outcome.errors.empty());
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_TRUE(GetFileAttributesW(copy.c_str()) & FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(GetFileAttributesW((dir.path() / "dest" / "plain.txt").c_str()) &
                 FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(test::get_mtime(copy), test::get_mtime(source));

    if (under_wine()) {
        GTEST_SKIP() << "Wine's MoveFileExW replaces a read-only file, which Windows refuses; "
                        "the failing replacement can only be seen on Windows";
    }
    SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_NORMAL);
    write_file(source, "second version");
    SetFileAttributesW(source.c_str(), FILE_ATTRIBUTE_READONLY);
    outcome = run_engine(set, BackupMode::full, dir.str("run.log"));
    EXPECT_TRUE(outcome.success) << outcome.message;
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_TRUE(starts_with(outcome.errors[0], utf8(source) + "|PermissionError: "))
        << outcome.errors[0];
    EXPECT_EQ(read_file(copy), "first");
    EXPECT_NE(read_file(dir.path() / "run.log").find("PermissionError"), std::string::npos);
}

TEST(WinEngineCopy, DestinationHeldOpenIsAPerFileErrorUntilReleased) {
    TempDir dir;
    write_file(dir.path() / "src" / "report.docx", "first");
    write_file(dir.path() / "src" / "other.txt", "other");
    const BackupSet set = engine_set({dir.str("src")}, dir.str("dest"));
    ASSERT_TRUE(run_engine(set, BackupMode::full, dir.str("run.log")).success);

    write_file(dir.path() / "src" / "report.docx", "second");
    const fs::path copy = dir.path() / "dest" / "report.docx";
    HANDLE held = CreateFileW(copy.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    RunOutcome outcome = run_engine(set, BackupMode::full, dir.str("run.log"));
    CloseHandle(held);
    EXPECT_TRUE(outcome.success) << outcome.message;
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_TRUE(starts_with(outcome.errors[0], utf8(dir.path() / "src" / "report.docx") + "|"))
        << outcome.errors[0];
    EXPECT_NE(outcome.errors[0].find("PermissionError"), std::string::npos) << outcome.errors[0];
    EXPECT_EQ(read_file(copy), "first");
    EXPECT_EQ(read_file(dir.path() / "dest" / "other.txt"), "other");

    // Released, the next run replaces it; the temporary file of the failed rename is reused.
    outcome = run_engine(set, BackupMode::full, dir.str("run.log"));
    EXPECT_TRUE(outcome.success) << outcome.message;
    EXPECT_TRUE(outcome.errors.empty());
    EXPECT_EQ(read_file(copy), "second");
    EXPECT_TRUE(test::temporary_copies(dir.path() / "dest").empty());
}

TEST(WinEngineSync, FileHeldOpenByAnotherProgramIsNotDeleted) {
    TempDir dir;
    BackupSet set = engine_set({dir.str("A")}, dir.str("B"));
    set.name = "Pair";
    set.mode = BackupMode::sync;
    set.sync_deletions = true;
    write_file(dir.path() / "A" / "x.txt", "x");
    write_file(dir.path() / "B" / "y.txt", "y");
    const double old = 1'600'000'000.0;
    test::set_mtime(dir.path() / "A" / "x.txt", old);
    test::set_mtime(dir.path() / "B" / "y.txt", old);
    RunOutcome outcome = run_engine(set, BackupMode::sync, dir.str("run.log"));
    ASSERT_TRUE(outcome.success) << outcome.message;
    ASSERT_TRUE(fs::exists(dir.path() / "A" / "y.txt"));
    // The run view records the end of a successful run.
    const platform::CivilTime end =
        platform::to_local_time(static_cast<platform::FileTime>(old + 1000) * 1'000'000'000);
    char text[32];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d", end.year, end.month, end.day,
                  end.hour, end.minute, end.second);
    set.last_run = text;

    // y.txt is deleted on one side; the other side's copy is held open by a program that does
    // not share deletion, so all three attempts meet a sharing violation.
    fs::remove(dir.path() / "A" / "y.txt");
    const fs::path held_path = dir.path() / "B" / "y.txt";
    HANDLE held = CreateFileW(held_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    outcome = run_engine(set, BackupMode::sync, dir.str("run.log"));
    CloseHandle(held);
    EXPECT_TRUE(outcome.success) << outcome.message;
    ASSERT_EQ(outcome.errors.size(), 1u) << outcome.message;
    EXPECT_NE(outcome.errors[0].find("PermissionError"), std::string::npos) << outcome.errors[0];
    EXPECT_NE(outcome.errors[0].find("y.txt"), std::string::npos) << outcome.errors[0];
    EXPECT_TRUE(fs::exists(held_path));
}

TEST(WinEngineScan, JunctionOntoAWalkedTargetIsEnteredOnce) {
    TempDir scratch;
    const std::optional<fs::path> fixture = test::junction_fixture(scratch);
    if (!fixture) {
        GTEST_SKIP() << "junctions can be neither made nor found here";
    }
    TempDir dir;
    const BackupSet set = engine_set({utf8(*fixture / "source")}, dir.str("dest"));
    const RunOutcome outcome = run_engine(set, BackupMode::full, dir.str("run.log"));
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_TRUE(outcome.errors.empty());
    // docs is an ordinary folder and walked as one; of the two junctions onto it only the first
    // is entered, and the one back at the walk's own root not at all.
    const fs::path dest = dir.path() / "dest";
    EXPECT_EQ(read_file(dest / "docs" / "sub" / "b.txt"), "beta-beta");
    const bool one = fs::exists(dest / "junction_one" / "a.txt");
    const bool two = fs::exists(dest / "junction_two" / "a.txt");
    EXPECT_NE(one, two);
    EXPECT_FALSE(fs::exists(dest / "junction_to_root"));
    EXPECT_EQ(test::count_files(dest), 4u);
    EXPECT_EQ(outcome.files_scan_total, 4);
}

TEST(WinEngineCopy, AJunctionInsideTheDestinationIsAnErrorForItsFilesNeverAWayOut) {
    TempDir scratch;
    const std::optional<fs::path> fixture = test::junction_fixture(scratch);
    if (!fixture) {
        GTEST_SKIP() << "junctions can be neither made nor found here";
    }
    // other/junction_to_source leads to source: a file bound for it must not land there.
    TempDir dir;
    write_file(dir.path() / "src" / "junction_to_source" / "planted.txt", "must stay out");
    const BackupSet set = engine_set({dir.str("src")}, utf8(*fixture / "other"));
    const RunOutcome outcome = run_engine(set, BackupMode::full, dir.str("run.log"));
    ASSERT_TRUE(outcome.success) << outcome.message;
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_NE(outcome.errors[0].find("symbolic link or junction"), std::string::npos)
        << outcome.errors[0];
    EXPECT_FALSE(fs::exists(*fixture / "source" / "planted.txt"));
    EXPECT_TRUE(test::temporary_copies(*fixture / "source").empty());
}

TEST(WinEngineScan, DestinationReachedThroughAJunctionInTheSourceIsLeftOut) {
    TempDir scratch;
    const std::optional<fs::path> fixture = test::junction_fixture(scratch);
    if (!fixture) {
        GTEST_SKIP() << "junctions can be neither made nor found here";
    }
    // other/junction_to_source leads to source, in which docs is the destination; source's
    // own junction_one and junction_two lead to docs itself. What the run would copy is asked
    // for only: nothing is written into the shared fixture.
    const BackupSet set =
        engine_set({utf8(*fixture / "other")}, utf8(*fixture / "source" / "docs"));
    BackupEngine engine(set, BackupMode::full, nullptr, nullptr, nullptr, std::string());
    const auto planned = engine.plan();
    ASSERT_TRUE(planned) << test::failure_of(planned);
    const std::vector<PlannedOperation>& operations = *planned;
    std::vector<std::string> copied;
    for (const auto& operation : operations) {
        copied.push_back(fs::path(test::from_utf8(operation.source)).filename().string());
    }
    EXPECT_EQ(copied, std::vector<std::string>{"c.txt"});
}

// Removes a tree whose names std::filesystem cannot reach, through the platform layer.
void remove_tree(const std::string& folder) {
    std::vector<platform::DirEntry> entries;
    platform::list_directory(folder, entries);
    for (const auto& entry : entries) {
        const std::string child = platform::join_path(folder, entry.name);
        if (entry.type == platform::EntryType::folder) {
            remove_tree(child);
        } else {
            platform::delete_file(child);
        }
    }
    platform::remove_empty_directory(folder);
}

// Names that the system's classic path rules open as devices, call "not found" or read as
// another name are copied like any other, on the first run and the next.
TEST(WinEngineCopy, NamesWindowsWouldRewriteAreCopiedLikeAnyOther) {
    TempDir dir;
    const std::string source = dir.str("src");
    const std::string dest = dir.str("dest");
    const std::vector<std::pair<std::string, std::string>> files = {
        {"CON", "console name"},
        {"AUX.log", "aux"},
        {"nul.txt", "null"},
        {"name ", "blank"},
        {"trail.", "dotted"},
        {"trail", "plain"},
        {"dir.\\inner.txt", "inside dir."},
    };
    for (const auto& [name, content] : files) {
        const std::string path = platform::join_path(source, name);
        ASSERT_FALSE(platform::create_directories(platform::parent_path(path))) << name;
        ASSERT_FALSE(platform::write_file_atomic(path, content)) << name;
    }
    const BackupSet set = engine_set({source}, dest);
    for (const BackupMode mode : {BackupMode::full, BackupMode::incremental}) {
        const RunOutcome outcome = run_engine(set, mode, dir.str("run.log"));
        EXPECT_TRUE(outcome.success) << outcome.message;
        EXPECT_EQ(outcome.errors, std::vector<std::string>());
        EXPECT_EQ(outcome.files_scan_total, 7);
        for (const auto& [name, content] : files) {
            std::string copied;
            EXPECT_FALSE(platform::read_file(platform::join_path(dest, name), copied)) << name;
            EXPECT_EQ(copied, content) << name;
        }
    }
    remove_tree(source);
    remove_tree(dest);
}

// A source or destination given in the long form is the folder its plain form names: a
// destination inside the source is left out of the walk whichever form either has.
TEST(WinEngineScan, LongFormPathsNestLikeThePlainOnes) {
    struct Case {
        const char* what;
        bool long_source;
        bool long_dest;
    };
    const Case cases[] = {
        {"long destination", false, true},
        {"long source", true, false},
        {"both long", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir.path() / "Small" / "a.txt", "alpha");
        write_file(dir.path() / "Small" / "sub" / "b.txt", "bravo");
        const std::string source = (c.long_source ? "\\\\?\\" : "") + dir.str("Small");
        const std::string dest = (c.long_dest ? "\\\\?\\" : "") + dir.str("Small") + "\\bk";
        const BackupSet set = engine_set({source}, dest);
        for (int round = 0; round < 2; ++round) {
            const RunOutcome outcome = run_engine(set, BackupMode::full, dir.str("run.log"));
            ASSERT_TRUE(outcome.success) << outcome.message;
            EXPECT_EQ(outcome.errors, std::vector<std::string>());
            EXPECT_EQ(outcome.files_scan_total, 2);
        }
        EXPECT_EQ(read_file(dir.path() / "Small" / "bk" / "sub" / "b.txt"), "bravo");
        EXPECT_FALSE(fs::exists(dir.path() / "Small" / "bk" / "bk"));
        EXPECT_EQ(test::count_files(dir.path() / "Small" / "bk"), 2u);
    }
}

// Two names that differ only in letter case (a case-sensitive folder, a share) would land on
// one file in the destination, one silently overwriting the other on every run.
TEST(WinEngineScan, NamesDifferingOnlyInCaseAreErrorsNotOverwrites) {
    const char* fixture = std::getenv("TROVALEN_CASE_FIXTURE");
    if (fixture == nullptr || *fixture == '\0') {
        GTEST_SKIP() << "a folder with names that differ only in case is made by the Wine runner";
    }
    TempDir dir;
    const BackupSet set = engine_set({fixture}, dir.str("dest"));
    for (const BackupMode mode : {BackupMode::full, BackupMode::incremental}) {
        RunOutcome outcome = run_engine(set, mode, dir.str("run.log"));
        EXPECT_TRUE(outcome.success) << outcome.message;
        ASSERT_EQ(outcome.errors.size(), 2u);
        std::sort(outcome.errors.begin(), outcome.errors.end());
        const std::string names[] = {"REPORT.txt", "Report.txt"};
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_TRUE(starts_with(outcome.errors[i],
                                    platform::join_path(fixture, names[i]) + "|FileExistsError: "))
                << outcome.errors[i];
            EXPECT_NE(outcome.errors[i].find("differ only in letter case"), std::string::npos)
                << outcome.errors[i];
        }
        EXPECT_EQ(read_file(dir.path() / "dest" / "other.txt"), "other");
        EXPECT_FALSE(fs::exists(dir.path() / "dest" / "report.txt"));  // in either case
    }
    EXPECT_NE(read_file(dir.path() / "run.log").find("differ only in letter case"),
              std::string::npos);
}

}  // namespace
}  // namespace trovalen
