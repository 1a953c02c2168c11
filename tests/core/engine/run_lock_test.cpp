// The run lock of a destination: taken before the run looks at the destination, also for one
// that does not exist yet, gone with the run, and never skipped because something else sits
// at its name.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/backup/backup_engine.h"
#include "core/fs/engine_constants.h"
#include "core/fs/file_ops.h"
#include "core/run/run_lock.h"
#include "engine_run.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "special_files.h"
#include "test_support.h"

namespace trovalen {
namespace {

using namespace test;

TEST(RunLock, NewDestinationIsLockedWhileTheRunCopiesAndLeftCleanAfter) {
    TempDir tmp;
    for (int i = 0; i < 40; ++i) {
        write_file(tmp.path() / "src" / ("f" + std::to_string(i)), std::string(3000, 'x'));
    }
    const std::string dest = platform::absolute_path(tmp.str("new/dest"));
    const std::string lock_path = platform::join_path(dest, RUN_LOCK_FILENAME);
    // Asked from the run's own progress reports: a second lock on the destination is refused
    // from the scan on, before anything has been written or swept there.
    std::mutex guard;
    std::vector<std::string> seen;
    BackupEngine engine(
        engine_set({tmp.str("src")}, dest), BackupMode::incremental,
        [&](const ProgressInfo& p) {
            platform::FileLock second;
            const std::error_code error = platform::try_lock_file(lock_path, second);
            std::lock_guard hold(guard);
            seen.push_back(std::string(to_text(p.phase)) + ":" +
                           (error == std::errc::resource_unavailable_try_again ? "held" : "free"));
        },
        [](bool, const std::string&) {},
        [](const std::string&, const std::string&, const std::string&) {}, tmp.str("run.log"), 1);
    engine.start();
    ASSERT_TRUE(engine.wait(60000));
    ASSERT_FALSE(seen.empty());
    for (const std::string& report : seen) {
        EXPECT_NE(report.find(":held"), std::string::npos) << report;
    }
    EXPECT_EQ(count_files(tmp.path() / "new" / "dest"), 40u);
    EXPECT_FALSE(fs::exists(fs::path(test::from_utf8(lock_path)))) << "the lock goes with the run";

    // A run that writes nothing leaves no folder it made only for its lock.
    const RunOutcome empty = run_engine(engine_set({tmp.str("missing")}, tmp.str("other")),
                                        BackupMode::incremental, tmp.str("run.log"));
    EXPECT_TRUE(empty.success) << empty.message;
    EXPECT_FALSE(fs::exists(tmp.path() / "other"));
}

TEST(RunLock, SomethingElseAtTheLockNameRefusesTheRun) {
    struct Case {
        const char* what;
        bool (*plant)(TempDir&, const fs::path& at);
    };
    const Case cases[] = {
        {"a folder", [](TempDir&, const fs::path& at) { return fs::create_directories(at); }},
        {"a link to a file",
         [](TempDir& tmp, const fs::path& at) {
             write_file(tmp.path() / "elsewhere", "");
             return make_file_link(tmp.str("elsewhere"), test::utf8(at));
         }},
        {"a dangling link",
         [](TempDir& tmp, const fs::path& at) {
             return make_file_link(tmp.str("nowhere"), test::utf8(at));
         }},
        {"a FIFO", [](TempDir&, const fs::path& at) { return make_fifo(test::utf8(at)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        write_file(tmp.path() / "src" / "a.txt", "alpha");
        fs::create_directories(tmp.path() / "dest");
        const fs::path at = tmp.path() / "dest" / RUN_LOCK_FILENAME;
        if (!c.plant(tmp, at)) {
            continue;  // this system has no such thing
        }
        for (const BackupMode mode : {BackupMode::full, BackupMode::incremental}) {
            const RunOutcome outcome =
                run_engine(engine_set({tmp.str("src")}, tmp.str("dest")), mode, tmp.str("run.log"));
            EXPECT_FALSE(outcome.success);
            EXPECT_NE(outcome.message.find("could not be taken"), std::string::npos)
                << outcome.message;
            EXPECT_FALSE(fs::exists(tmp.path() / "dest" / "a.txt"));
        }
        // Nothing was put in place of what was there.
        EXPECT_TRUE(fs::exists(fs::symlink_status(at)));
    }
}

TEST(RunLock, TakenTwiceTheSecondIsRefusedAndALockRemovedMeanwhileIsMadeAgain) {
    TempDir tmp;
    const std::string folder = platform::absolute_path(tmp.str("d"));
    std::vector<RunLock> first;
    ASSERT_EQ(test::failure_of(take_run_lock(folder, first)), "");
    ASSERT_EQ(first.size(), 1u);
    std::vector<RunLock> second;
    EXPECT_EQ(test::failure_of(take_run_lock(folder, second)), run_in_use_message(folder));
    EXPECT_TRUE(second.empty());
    first.clear();
    EXPECT_FALSE(fs::exists(tmp.path() / "d")) << "made for the lock alone, it goes with it";
    ASSERT_EQ(test::failure_of(take_run_lock(folder, second)), "");
    write_file(tmp.path() / "d" / "kept.txt", "k");
    second.clear();
    EXPECT_TRUE(fs::exists(tmp.path() / "d" / "kept.txt"));
    EXPECT_FALSE(fs::exists(tmp.path() / "d" / RUN_LOCK_FILENAME));
}

// Nested destinations run at once: while one run holds its lock, the other's sweep leaves the
// temporaries in the folders they share alone, and takes them once that lock is free.
TEST(RunLock, NestedDestinationsLeaveEachOthersTemporariesWhileLocked) {
    struct Case {
        const char* locked;  // the destination held by the other run, below the scratch folder
        const char* run;     // the destination of this run
        const char* source;  // what is copied into it, so that the run writes into nest/inner/sub
    };
    const Case cases[] = {{"nest/inner", "nest", "outer"}, {"nest", "nest/inner", "inner"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.run);
        TempDir tmp;
        write_file(tmp.path() / "outer" / "inner" / "sub" / "a.txt", "a");
        write_file(tmp.path() / "inner" / "sub" / "a.txt", "a");
        const fs::path sub = tmp.path() / "nest" / "inner" / "sub";
        const std::string temporary = temporary_name("b.txt");
        write_file(sub / from_utf8(temporary), "another run's copy in progress");
        const BackupSet set = engine_set({tmp.str(c.source)}, tmp.str(c.run));
        {
            std::vector<RunLock> other;
            ASSERT_EQ(test::failure_of(take_run_lock(tmp.str(c.locked), other)), "");
            const RunOutcome outcome = run_engine(set, BackupMode::full, tmp.str("run.log"));
            ASSERT_TRUE(outcome.success) << outcome.message;
            EXPECT_TRUE(fs::exists(sub / "a.txt"));
            EXPECT_TRUE(fs::exists(sub / from_utf8(temporary))) << "swept under a live lock";
        }
        const RunOutcome outcome = run_engine(set, BackupMode::full, tmp.str("run.log"));
        ASSERT_TRUE(outcome.success) << outcome.message;
        EXPECT_FALSE(fs::exists(sub / from_utf8(temporary))) << "a leftover once nobody runs";
    }
}

}  // namespace
}  // namespace trovalen
