// The engine's file tools on their own: one copy through its temporary name, deletion with
// retries, and the speed and time-left estimate.
#include <gtest/gtest.h>

#include <chrono>

#include "core/engine/backup_engine.h"
#include "platform/platform.h"
#include "test_support.h"

namespace trovalen {

struct EngineTestAccess {
    static bool copy(BackupEngine& engine, const std::string& source, const std::string& dest) {
        return engine._copy_file(source, dest, true);
    }
    static void remove(BackupEngine& engine, const std::string& path) {
        engine._remove_with_retry(path);
    }
    static std::vector<std::pair<double, std::int64_t>>& samples(BackupEngine& engine) {
        return engine._speed_samples;
    }
    static ProgressInfo& progress(BackupEngine& engine) { return engine._progress; }
    static void update_speed(BackupEngine& engine) { engine._update_speed(); }
};

namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

double monotonic_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool posix_permissions() {
    return platform::path_separator() == '/';
}

class FileCopyTest : public ::testing::Test {
protected:
    std::string path(const std::string& relative) const {
        return platform::normalize_path(tmp.str(relative));
    }

    TempDir tmp;
    BackupEngine engine{BackupSet{}, "full", {}, {}, {}, ""};
};

TEST_F(FileCopyTest, CopyKeepsTimesToTheNanosecondAndPermissionBits) {
    write_file(tmp.path() / "a.txt", "contents");
    test::set_mtime(tmp.path() / "a.txt", 1600000000.123456789);
    if (posix_permissions()) {
        fs::permissions(tmp.path() / "a.txt", fs::perms(0640));
    }
    ASSERT_TRUE(EngineTestAccess::copy(engine, path("a.txt"), path("b.txt")));
    EXPECT_EQ(read_file(tmp.path() / "b.txt"), "contents");
    EXPECT_EQ(fs::last_write_time(tmp.path() / "a.txt"), fs::last_write_time(tmp.path() / "b.txt"));
    if (posix_permissions()) {
        EXPECT_EQ(fs::status(tmp.path() / "b.txt").permissions(), fs::perms(0640));
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "b.txt.~part"));
}

TEST_F(FileCopyTest, ReadOnlyResultsAndLeftoversAreReplaced) {
    if (!posix_permissions()) {
        GTEST_SKIP() << "Windows refuses to replace a read-only file; that is a per-file error";
    }
    write_file(tmp.path() / "a.txt", "new version");
    fs::permissions(tmp.path() / "a.txt", fs::perms(0444));
    write_file(tmp.path() / "b.txt", "old version");
    fs::permissions(tmp.path() / "b.txt", fs::perms(0444));
    // A leftover of an earlier failure, read-only like its source.
    write_file(tmp.path() / "b.txt.~part", "half a copy");
    fs::permissions(tmp.path() / "b.txt.~part", fs::perms(0444));
    ASSERT_TRUE(EngineTestAccess::copy(engine, path("a.txt"), path("b.txt")));
    EXPECT_EQ(read_file(tmp.path() / "b.txt"), "new version");
    EXPECT_EQ(fs::status(tmp.path() / "b.txt").permissions(), fs::perms(0444));
    EXPECT_FALSE(fs::exists(tmp.path() / "b.txt.~part"));
}

TEST_F(FileCopyTest, FailuresRaiseAndLeaveTheDestinationAlone) {
    write_file(tmp.path() / "dest.txt", "keep me");
    struct Case {
        const char* name;
        std::string source;
        std::string dest;
        const char* kind;
    };
    write_file(tmp.path() / "real.txt", "real");
    const std::vector<Case> cases = {
        {"missing source", path("nope.txt"), path("dest.txt"), "FileNotFoundError"},
        {"missing destination folder", path("real.txt"), path("no-folder/dest.txt"),
         "FileNotFoundError"},
        {"source is a folder", path(""), path("dest.txt"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            EngineTestAccess::copy(engine, c.source, c.dest);
            ADD_FAILURE() << "no error raised";
        } catch (const FileError& error) {
            if (c.kind != nullptr) {
                EXPECT_EQ(error.kind(), c.kind);
            }
            EXPECT_NE(std::string(error.what()).find(c.source), std::string::npos) << error.what();
        }
        EXPECT_FALSE(fs::exists(c.dest + ".~part"));
    }
    EXPECT_EQ(read_file(tmp.path() / "dest.txt"), "keep me");
}

TEST_F(FileCopyTest, CancelledCopyReturnsFalseAndWritesNothing) {
    write_file(tmp.path() / "a.txt", "contents");
    write_file(tmp.path() / "b.txt", "old");
    engine.cancel();
    EXPECT_FALSE(EngineTestAccess::copy(engine, path("a.txt"), path("b.txt")));
    EXPECT_EQ(read_file(tmp.path() / "b.txt"), "old");
    EXPECT_FALSE(fs::exists(tmp.path() / "b.txt.~part"));
}

TEST_F(FileCopyTest, RemoveWithRetry) {
    write_file(tmp.path() / "gone.txt", "x");
    EngineTestAccess::remove(engine, path("gone.txt"));
    EXPECT_FALSE(fs::exists(tmp.path() / "gone.txt"));
    // A missing file is raised at once, without retries.
    try {
        EngineTestAccess::remove(engine, path("gone.txt"));
        ADD_FAILURE() << "no error raised";
    } catch (const FileError& error) {
        EXPECT_EQ(error.kind(), "FileNotFoundError");
        EXPECT_NE(std::string(error.what()).find("gone.txt"), std::string::npos);
    }
}

// Samples are (seconds before now, bytes); the speed before the update; bytes done and total.
struct SpeedCase {
    const char* name;
    std::vector<std::pair<double, std::int64_t>> samples;
    double speed_before;
    std::int64_t bytes_done;
    std::int64_t bytes_total;
    double speed_after;
    double eta_after;
    std::size_t samples_after;
};

TEST_F(FileCopyTest, SpeedEstimateFollowsItsRules) {
    const std::vector<SpeedCase> cases = {
        {"newest sample under 10 s old: nothing measured", {{5, 0}}, 0, 1000, 5000, 0, 0, 1},
        {"first measurement: the average since the start", {{20, 0}}, 0, 2000, 6000, 100, 40, 2},
        {"later ones move the speed 8 % of the way",
         {{30, 0}, {15, 1000}},
         100,
         2500,
         2500,
         0.08 * (2500.0 / 30) + 0.92 * 100,
         0,
         3},
        {"recompute the time left only", {{30, 0}, {5, 100}}, 50, 1000, 2000, 50, 20, 2},
        {"a window without bytes sets the speed to 0", {{20, 500}}, 100, 500, 900, 0, 0, 2},
        {"old samples leave the window, two stay",
         {{700, 0}, {650, 100}, {20, 1000}},
         0,
         1100,
         1100,
         5,
         0,
         2},
    };
    for (const SpeedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const double now = monotonic_now();
        auto& samples = EngineTestAccess::samples(engine);
        samples.clear();
        for (const auto& [age, bytes] : c.samples) {
            samples.emplace_back(now - age, bytes);
        }
        ProgressInfo& progress = EngineTestAccess::progress(engine);
        progress.speed_bps = c.speed_before;
        progress.bytes_done = c.bytes_done;
        progress.bytes_total = c.bytes_total;
        EngineTestAccess::update_speed(engine);
        // The engine reads the clock a moment after the samples were aged; the 1% margin absorbs
        // a thread preempted in between on a loaded machine or under an emulator.
        EXPECT_NEAR(progress.speed_bps, c.speed_after, 1e-2 * (1 + c.speed_after));
        EXPECT_NEAR(progress.eta_seconds, c.eta_after, 1e-2 * (1 + c.eta_after));
        EXPECT_EQ(samples.size(), c.samples_after);
    }
}

}  // namespace
}  // namespace trovalen
