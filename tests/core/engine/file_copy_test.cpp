// The engine's file tools on their own: one copy through its temporary name, deletion with
// retries, and the speed and time-left estimate on a clock the test sets.
#include <gtest/gtest.h>

#include <atomic>

#include "core/fs/file_error.h"
#include "core/fs/file_ops.h"
#include "core/run/transfer_speed.h"
#include "platform/desktop.h"
#include "platform/paths.h"
#include "test_support.h"

namespace trovalen {

namespace {

using namespace test;

// Guards the checks on mode bits, which do not apply on Windows.
bool posix_permissions() {
    return !platform::running_on_windows();
}

// GoogleTest builds a new fixture for each test, so every test gets its own folder and a cancel
// flag that starts out false.
class FileCopyTest : public ::testing::Test {
protected:
    // Gives the normalized string the engine's functions take; the checks themselves go through
    // tmp.path().
    std::string path(const std::string& relative) const {
        return platform::normalize_path(tmp.str(relative));
    }

    // Three outcomes are possible: true for a finished copy, false for a cancelled one, and a
    // thrown FileError for a failure.
    bool copy(const std::string& source, const std::string& dest) {
        return copy_file(source, dest, &cancel);
    }

    TempDir tmp;
    std::atomic<bool> cancel{false};
};

TEST_F(FileCopyTest, CopyKeepsTimesToTheNanosecondAndPermissionBits) {
    write_file(tmp.path() / "a.txt", "contents");
    // A double near 1.6e9 has steps of about 238 ns, so the last digits of this literal are
    // already rounded. The check below therefore compares the two files' times with each other,
    // never with this number.
    test::set_mtime(tmp.path() / "a.txt", 1600000000.123456789);
    if (posix_permissions()) {
        // Under the common umask 022 a new file gets 0644, so 0640 shows that the bits came from
        // the source.
        fs::permissions(tmp.path() / "a.txt", fs::perms(0640));
    }
    ASSERT_TRUE(copy(path("a.txt"), path("b.txt")));
    EXPECT_EQ(read_file(tmp.path() / "b.txt"), "contents");
    EXPECT_EQ(fs::last_write_time(tmp.path() / "a.txt"), fs::last_write_time(tmp.path() / "b.txt"));
    if (posix_permissions()) {
        EXPECT_EQ(fs::status(tmp.path() / "b.txt").permissions(), fs::perms(0640));
    }
    EXPECT_TRUE(test::temporary_copies(tmp.path()).empty());
}

// On POSIX systems, renaming over a file needs write permission on its folder and not on the file,
// so a read-only destination can still be replaced.
TEST_F(FileCopyTest, ReadOnlyResultsAreReplacedAndAUsersPartFileIsLeftAlone) {
    if (!posix_permissions()) {
        GTEST_SKIP() << "Windows refuses to replace a read-only file; that is a per-file error";
    }
    write_file(tmp.path() / "a.txt", "new version");
    fs::permissions(tmp.path() / "a.txt", fs::perms(0444));
    write_file(tmp.path() / "b.txt", "old version");
    fs::permissions(tmp.path() / "b.txt", fs::perms(0444));
    // A read-only file of the user's own under the name older versions wrote their copies to.
    write_file(tmp.path() / "b.txt.~part", "the user's own");
    fs::permissions(tmp.path() / "b.txt.~part", fs::perms(0444));
    ASSERT_TRUE(copy(path("a.txt"), path("b.txt")));
    EXPECT_EQ(read_file(tmp.path() / "b.txt"), "new version");
    EXPECT_EQ(fs::status(tmp.path() / "b.txt").permissions(), fs::perms(0444));
    EXPECT_EQ(read_file(tmp.path() / "b.txt.~part"), "the user's own");
    // The user's b.txt.~part still exists at this point, so an empty result also shows that the
    // helper does not count it as one of the engine's.
    EXPECT_TRUE(test::temporary_copies(tmp.path()).empty());
}

// The rows share dest.txt, whose contents are checked once after the loop, so damage done by any
// row shows there.
TEST_F(FileCopyTest, FailuresRaiseAndLeaveTheDestinationAlone) {
    write_file(tmp.path() / "dest.txt", "keep me");
    struct Case {
        const char* name;
        std::string source;
        std::string dest;
        const char* kind;
    };
    write_file(tmp.path() / "real.txt", "real");
    // A null kind leaves the kind unchecked: for a folder as source, only the FileError and the
    // path in its text are required.
    const std::vector<Case> cases = {
        {"missing source", path("nope.txt"), path("dest.txt"), "FileNotFoundError"},
        {"missing destination folder", path("real.txt"), path("no-folder/dest.txt"),
         "FileNotFoundError"},
        {"source is a folder", path(""), path("dest.txt"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            copy(c.source, c.dest);
            ADD_FAILURE() << "no error raised";
        } catch (const FileError& error) {
            if (c.kind != nullptr) {
                EXPECT_EQ(to_text(error.kind()), c.kind);
            }
            // The source must be named even in the row where the missing thing is the
            // destination's folder.
            EXPECT_NE(std::string(error.what()).find(c.source), std::string::npos) << error.what();
        }
        EXPECT_TRUE(test::temporary_copies(tmp.path()).empty());
    }
    EXPECT_EQ(read_file(tmp.path() / "dest.txt"), "keep me");
}

TEST_F(FileCopyTest, CancelledCopyReturnsFalseAndWritesNothing) {
    write_file(tmp.path() / "a.txt", "contents");
    write_file(tmp.path() / "b.txt", "old");
    // The flag is set before the call, so this covers a copy cancelled from the outset, not one
    // stopped halfway.
    cancel.store(true);
    EXPECT_FALSE(copy(path("a.txt"), path("b.txt")));
    EXPECT_EQ(read_file(tmp.path() / "b.txt"), "old");
    EXPECT_TRUE(test::temporary_copies(tmp.path()).empty());
}

TEST_F(FileCopyTest, RemoveWithRetry) {
    write_file(tmp.path() / "gone.txt", "x");
    remove_with_retry(path("gone.txt"));
    EXPECT_FALSE(fs::exists(tmp.path() / "gone.txt"));
    // A missing file is raised at once, without retries.
    try {
        remove_with_retry(path("gone.txt"));
        ADD_FAILURE() << "no error raised";
    } catch (const FileError& error) {
        EXPECT_EQ(to_text(error.kind()), "FileNotFoundError");
        EXPECT_NE(std::string(error.what()).find("gone.txt"), std::string::npos);
    }
}

// Samples are (seconds before now, bytes): the first starts the copy phase, each later one is
// an update at that moment. Then the speed before the last update; bytes done and total.
struct SpeedCase {
    const char* name;
    std::vector<std::pair<double, std::int64_t>> samples;
    // Put into progress just before the last update, replacing whatever the earlier updates
    // computed.
    double speed_before;
    std::int64_t bytes_done;
    std::int64_t bytes_total;
    double speed_after;
    double eta_after;
    std::size_t samples_after;
};

// Speed is bytes gained over the window divided by its seconds, and time left is the remaining
// bytes divided by speed: 1000 bytes in 2 s give 500, and the 4000 left take 8 s. With a speed of
// 100 already set, 2500 bytes in 30 s move it only to about 98.67. A last sample just 5 s old
// keeps the speed at 50 and adds no sample.
TEST(TransferSpeedTest, SpeedEstimateFollowsItsRules) {
    const std::vector<SpeedCase> cases = {
        {"under 2 s since the start: nothing measured", {{1.5, 0}}, 0, 1000, 5000, 0, 0, 1},
        {"2 s since the start: the first measurement", {{2, 0}}, 0, 1000, 5000, 500, 8, 2},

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
        const double now = 1000.0;
        // The lambda holds a reference to this variable, so it must be declared before speed and
        // outlive it.
        double clock = 0.0;
        TransferSpeed speed([&clock] { return clock; });
        ProgressInfo progress;
        // The clock is set before start, which takes its first sample at that moment: 20 s before
        // now is 980.
        clock = now - c.samples.front().first;
        speed.start(c.samples.front().second);
        for (std::size_t i = 1; i < c.samples.size(); ++i) {
            clock = now - c.samples[i].first;
            progress.bytes_done = c.samples[i].second;
            speed.update(progress);
        }
        clock = now;
        // Zero makes the next measurement count as the first. In the last row (1100 - 1000) / 20
        // gives 5 in full, where blending would give 0.4.
        progress.speed_bps = c.speed_before;
        progress.bytes_done = c.bytes_done;
        progress.bytes_total = c.bytes_total;
        speed.update(progress);
        // The tolerance grows with the expected value but stays above zero when that value is 0.
        EXPECT_NEAR(progress.speed_bps, c.speed_after, 1e-9 * (1 + c.speed_after));
        EXPECT_NEAR(progress.eta_seconds, c.eta_after, 1e-9 * (1 + c.eta_after));
        EXPECT_EQ(speed.sample_count(), c.samples_after);
    }
}

}  // namespace
}  // namespace trovalen
