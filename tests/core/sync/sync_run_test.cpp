// Two-way sync through the engine, on real folder pairs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <set>

#include "core/backup/backup_engine.h"
#include "core/common/date_time.h"
#include "core/sync/sync_plan.h"
#include "core/sync/sync_state.h"
#include "platform/paths.h"
#include "test_support.h"

namespace trovalen {
namespace {

using namespace test;

// Set up while the program's statics are initialised, before a test body runs. The runs below keep
// their state files under BASE_DIR(), and the last test also writes a file beside that folder, so
// where it lies matters to the whole file.
const bool PRIVATE_HOME = test::require_private_home();

// What one engine run reported, gathered by the callbacks in SyncPair::run. success starts as
// false, so a run whose finish callback never fires reads as a failure. progress keeps the order
// of arrival, which lets tests check the first, second and last report.
struct Outcome {
    bool success = false;
    std::string message;
    std::vector<ProgressInfo> progress;
    std::vector<std::string> errors;  // "path|message"
};

using ProgressHook = std::function<void(BackupEngine&, const ProgressInfo&)>;

// Times well in the past, so that "after the last run" is always a choice of the test.
// Whole seconds: every file system keeps them exactly.
const double T0 = std::floor(now_seconds()) - 100000;
// Later edits are placed relative to this value: one at L1 + 200 comes after the recorded run, yet
// is still 98800 seconds before the program started, so no file here gets a time in the future.
const double L1 = T0 + 1000;  // the first sync's recorded end

// A folder pair with its set, run the way the run view runs it.
class SyncPair {
public:
    // Both folders exist from the start, so a test that needs one missing must remove it or point
    // the set elsewhere. sync_deletions and last_run keep their defaults until a test sets them.
    SyncPair() {
        fs::create_directories(a());
        fs::create_directories(b());
        set.name = "Pair";
        set.sources = {_tmp.str("A")};
        set.destination = _tmp.str("B");
        set.mode = BackupMode::sync;
    }

    // With no argument the result ends in a separator, because appending an empty path adds one,
    // whereas the strings put in the set by the constructor have none. Tests that compare path
    // text must build both sides from the same form.
    fs::path a(const std::string& relative = "") const { return _tmp.path() / "A" / relative; }
    fs::path b(const std::string& relative = "") const { return _tmp.path() / "B" / relative; }
    fs::path root() const { return _tmp.path(); }
    // The log lies beside A and B, not in either, so it is not among the files the sync sees and
    // does not disturb the file counts.
    std::string log() const { return _tmp.str("run.log"); }

    // Each call builds a new engine from the current set, so a change to set takes effect at the
    // next run. What passes from one run to the next is the files on disk, the saved state and
    // set.last_run. last_run is left as it was here; run_and_record is the variant that moves it.
    Outcome run(int threads = 0, const ProgressHook& hook = {}) {
        Outcome outcome;
        std::mutex lock;
        // The callbacks are constructor arguments and so exist before the engine they need to
        // reach. The pointer bridges that gap: it is captured by reference while null and filled
        // in before start(), ahead of the first report a hook can act on.
        BackupEngine* engine_ptr = nullptr;
        BackupEngine engine(
            set, BackupMode::sync,
            [&](const ProgressInfo& p) {
                // One mutex covers both vectors, since with several threads reports may come from
                // more than one. The hook runs while it is held, and the mutex is not recursive: a
                // hook that caused another progress or error callback on its own thread would lock
                // it a second time.
                std::lock_guard guard(lock);
                outcome.progress.push_back(p);
                if (hook) {
                    hook(*engine_ptr, p);
                }
            },
            [&](bool success, const std::string& message) {
                outcome.success = success;
                outcome.message = message;
            },
            [&](const std::string&, const std::string& path, const std::string& message) {
                std::lock_guard guard(lock);
                outcome.errors.push_back(path + "|" + message);
            },
            log(), threads);
        engine_ptr = &engine;
        engine.start();
        engine.wait();
        return outcome;
    }

    // A successful run followed by last_run recorded at `at`, as the run view does.
    Outcome run_and_record(double at, int threads = 0) {
        // The checks are EXPECTs because an ASSERT cannot be used in a function that returns a
        // value. After a failed check last_run is therefore still recorded and the test goes on.
        Outcome outcome = run(threads);
        EXPECT_TRUE(outcome.success) << outcome.message;
        EXPECT_TRUE(outcome.errors.empty());
        set.last_run = iso_at(at);
        return outcome;
    }

    // name synced to both sides, then changed on both since: A's change the later.
    void change_on_both_sides(const std::string& name, const std::string& newer_on_a,
                              const std::string& older_on_b) {
        // The base version must cross to B first, so that the state knows the file on both sides
        // and the two later writes count as changes to it. In numbers, A's edit is at T0 + 1200
        // and B's at T0 + 1100, both after the end recorded at T0 + 1000.
        write_file(a(name), "base", T0);
        run_and_record(L1);
        write_file(a(name), newer_on_a, L1 + 200);
        write_file(b(name), older_on_b, L1 + 100);
    }

    // The state's name comes from both folders, normalised, in the order source then destination.
    // It has to be derived just as the engine does it, or the tests that remove, read or retime
    // the file would act on another path. sources must not be empty here.
    std::string state_file() const {
        return sync_state_file(platform::normalize_path(set.sources[0]),
                               platform::normalize_path(set.destination));
    }

    // Public so that tests can switch deletions, folders or last_run between two runs of the same
    // pair.
    BackupSet set;

private:
    TempDir _tmp;
};

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// ---------------------------------------------------------------------------------------------
// The basic rules

TEST(SyncRun, FirstSyncCopiesBothWaysAndDeletesNothing) {
    SyncPair pair;
    // Deletions are on, but this pair has no saved state yet, so a file found on one side has to
    // be read as new there, not as deleted from the other.
    pair.set.sync_deletions = true;
    write_file(pair.a("x.txt"), "from A");
    write_file(pair.b("y.txt"), "from B");
    Outcome outcome = pair.run();
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(read_file(pair.a("y.txt")), "from B");
    EXPECT_EQ(read_file(pair.b("x.txt")), "from A");
    EXPECT_EQ(mask_elapsed(outcome.message),
              "Sync complete \u2014 2 files updated, 0 errors, elapsed ##:##");
    // Progress: scanning first, then copying with the totals, done last.
    ASSERT_GE(outcome.progress.size(), 3u);
    EXPECT_EQ(to_text(outcome.progress.front().phase), "scanning");
    EXPECT_EQ(to_text(outcome.progress[1].phase), "copying");
    EXPECT_EQ(outcome.progress[1].files_total, 2);
    // "from A" and "from B" are 6 bytes each, so the total known before copying is 12, and the
    // last report must have reached the same number.
    EXPECT_EQ(outcome.progress[1].bytes_total, 12);
    EXPECT_EQ(to_text(outcome.progress.back().phase), "done");
    EXPECT_EQ(outcome.progress.back().bytes_done, 12);
    EXPECT_TRUE(has(read_file(pair.log()), "] [Pair] Sync complete \u2014 2 files updated"));
}

TEST(SyncRun, DeletionFollowsTheFlag) {
    for (bool deletions : {true, false}) {
        // A new pair for each setting, so the second pass does not start from the state the first
        // one left.
        SyncPair pair;
        pair.set.sync_deletions = deletions;
        write_file(pair.a("x.txt"), "x", T0);
        write_file(pair.b("y.txt"), "y", T0);
        pair.run_and_record(L1);

        fs::remove(pair.a("y.txt"));
        Outcome outcome = pair.run();
        ASSERT_TRUE(outcome.success) << outcome.message;
        if (deletions) {
            EXPECT_FALSE(fs::exists(pair.b("y.txt")));
            // The deletion appears in both numbers: nothing was copied, yet the message says 1
            // updated as well as 1 deleted. With deletions off the single update is y.txt copied
            // back to A.
            EXPECT_EQ(mask_elapsed(outcome.message),
                      "Sync complete \u2014 1 files updated, 1 deleted, 0 errors, elapsed ##:##");
            bool marked = false;
            for (const auto& p : outcome.progress) {
                marked = marked || p.current_file == "[DEL] y.txt";
            }
            EXPECT_TRUE(marked);
        } else {
            EXPECT_EQ(read_file(pair.a("y.txt")), "y");
            EXPECT_EQ(mask_elapsed(outcome.message),
                      "Sync complete \u2014 1 files updated, 0 errors, elapsed ##:##");
        }
        EXPECT_EQ(read_file(pair.b("x.txt")), "x");
    }
}

TEST(SyncRun, BothChangedKeepsTheOlderAsConflictedCopy) {
    SyncPair pair;
    pair.change_on_both_sides("a.txt", "A's later change", "B's change");
    Outcome outcome = pair.run();
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(read_file(pair.b("a-conflicted.txt")), "B's change");
    EXPECT_EQ(read_file(pair.b("a.txt")), "A's later change");
    // The conflict copy is made on B alone in this run. A still holds just a.txt, and the copy
    // waits for the next run to be carried over.
    EXPECT_EQ(test::count_files(pair.a()), 1u);
    EXPECT_EQ(
        mask_elapsed(outcome.message),
        "Sync complete \u2014 1 files updated, 1 conflict(s) resolved, 0 errors, elapsed ##:##");
    bool marked = false;
    for (const auto& p : outcome.progress) {
        marked = marked || p.current_file == "[CONFLICT] a.txt";
    }
    EXPECT_TRUE(marked);

    // The next sync carries the conflict copy to A and deletes nothing.
    pair.set.sync_deletions = true;
    // The recorded end is now later than both edits (L1 + 100 and L1 + 200) and deletions are on.
    // a-conflicted.txt, present on B alone, must still be read as new, since the last run did not
    // leave it on A.
    pair.set.last_run = iso_at(L1 + 300);
    outcome = pair.run();
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(read_file(pair.a("a-conflicted.txt")), "B's change");
    EXPECT_EQ(read_file(pair.b("a-conflicted.txt")), "B's change");
}

TEST(SyncRun, ExistingConflictCopyIsNeverReplaced) {
    SyncPair pair;
    pair.change_on_both_sides("r.docx", "A new", "B new");
    write_file(pair.b("r-conflicted.docx"), "earlier conflict copy", L1 + 50);
    write_file(pair.a("r-conflicted.docx"), "earlier conflict copy", L1 + 50);
    write_file(pair.b("r-conflicted-2.docx"), "the user's own", L1 + 50);
    write_file(pair.a("r-conflicted-2.docx"), "the user's own", L1 + 50);
    Outcome outcome = pair.run();
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_TRUE(outcome.errors.empty()) << outcome.errors.front();
    // The older version takes the next free name; the names taken keep what they held.
    EXPECT_EQ(read_file(pair.b("r-conflicted.docx")), "earlier conflict copy");
    EXPECT_EQ(read_file(pair.b("r-conflicted-2.docx")), "the user's own");
    EXPECT_EQ(read_file(pair.b("r-conflicted-3.docx")), "B new");
    EXPECT_EQ(read_file(pair.b("r.docx")), "A new");
    EXPECT_EQ(read_file(pair.a("r.docx")), "A new");
    EXPECT_TRUE(has(outcome.message, ", 0 errors,"));
    // And the next sync carries that copy across; it fails on no run.
    outcome = pair.run();
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_TRUE(outcome.errors.empty());
    EXPECT_EQ(read_file(pair.a("r-conflicted-3.docx")), "B new");
}

TEST(SyncRun, SameBytesOnBothSidesAreNoConflict) {
    SyncPair pair;
    pair.change_on_both_sides("r.txt", "the same edit", "the same edit");
    Outcome outcome = pair.run();
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_FALSE(fs::exists(pair.a("r-conflicted.txt")));
    EXPECT_FALSE(fs::exists(pair.b("r-conflicted.txt")));
    EXPECT_EQ(mask_elapsed(outcome.message),
              "Sync complete \u2014 0 files updated, 0 errors, elapsed ##:##");
}

TEST(SyncRun, NewerSideWinsAndCloseTimesAreEqual) {
    struct Case {
        const char* name;
        double a_time, b_time;
        const char* a_text;
        const char* b_text;
        bool with_last_run;
        const char* expect_a;
        const char* expect_b;
    } cases[] = {
        {"only B changed", T0, L1 + 100, "old", "B new", true, "B new", "B new"},
        // Without a record two versions that differ are both kept: the newer (A's on equal
        // times) at the path, the other under its conflicted name.
        {"equal times, other sizes", T0, T0, "longer A", "B", false, "longer A", "longer A"},
        {"1.5 s apart, same size", T0, T0 + 1.5, "aaa", "bbb", true, "bbb", "bbb"},
        {"1.5 s apart, same bytes", T0, T0 + 1.5, "aaa", "aaa", true, "aaa", "aaa"},
    };
    for (const auto& c : cases) {
        SyncPair pair;
        write_file(pair.a("f.txt"), c.a_text, c.a_time);
        write_file(pair.b("f.txt"), c.b_text, c.b_time);
        if (c.with_last_run) {
            pair.set.last_run = iso_at(L1);
        }
        Outcome outcome = pair.run();
        ASSERT_TRUE(outcome.success) << c.name << ": " << outcome.message;
        EXPECT_EQ(read_file(pair.a("f.txt")), c.expect_a) << c.name;
        EXPECT_EQ(read_file(pair.b("f.txt")), c.expect_b) << c.name;
        // Whichever version lost the path is kept beside it.
        const bool differ = std::string(c.a_text) != c.b_text;
        EXPECT_EQ(fs::exists(pair.a("f-conflicted.txt")) || fs::exists(pair.b("f-conflicted.txt")),
                  differ)
            << c.name;
    }
}

TEST(SyncRun, IndexCacheFileIsNeverTouched) {
    SyncPair pair;
    pair.set.sync_deletions = true;
    write_file(pair.a(".trovalen_index.bin"), "cache of A", T0);
    write_file(pair.b("sub/.trovalen_index.bin"), "cache of B");
    pair.run_and_record(L1);
    // The second run is the telling one: state and last_run now exist and deletions are on, so a
    // cache file present on one side would be open to deletion or copying if it were not left out.
    // The folder sub is not made on A either, as it holds nothing else.
    pair.run_and_record(L1 + 10);
    EXPECT_EQ(read_file(pair.a(".trovalen_index.bin")), "cache of A");
    EXPECT_EQ(read_file(pair.b("sub/.trovalen_index.bin")), "cache of B");
    EXPECT_FALSE(fs::exists(pair.b(".trovalen_index.bin")));
    EXPECT_FALSE(fs::exists(pair.a("sub")));
}

TEST(SyncRun, CancelDuringConflictCopyKeepsTheOlderVersionAside) {
    SyncPair pair;
    pair.change_on_both_sides("c.txt", "newer", "older");
    // The cancel comes from inside the progress report for the conflict, in the middle of handling
    // that file. By the time the run stops, B's older text must already be under its conflicted
    // name. Whether c.txt exists on B at this point is left open by the checks.
    Outcome outcome = pair.run(0, [](BackupEngine& engine, const ProgressInfo& p) {
        if (p.current_file.rfind("[CONFLICT] ", 0) == 0) {
            engine.cancel();
        }
    });
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, "Sync cancelled.");
    EXPECT_EQ(to_text(outcome.progress.back().phase), "cancelled");
    EXPECT_EQ(read_file(pair.b("c-conflicted.txt")), "older");
    EXPECT_EQ(read_file(pair.a("c.txt")), "newer");
    EXPECT_FALSE(fs::exists(pair.b("c.txt.~part")));

    // Nothing is lost when the next sync runs with deletions on.
    pair.set.sync_deletions = true;
    // last_run is still L1, and B may lack c.txt after the cancelled run. With deletions on, that
    // gap must be filled from A and not carried over as a deletion.
    outcome = pair.run();
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(read_file(pair.b("c.txt")), "newer");
    EXPECT_EQ(read_file(pair.a("c-conflicted.txt")), "older");
}

TEST(SyncRun, SnapshotHoldsTheCopiedFiles) {
    SyncPair pair;
    pair.set.timestamp_mode = SnapshotMode::standard_and_timestamp;
    write_file(pair.b("docs/from_b.txt"), "B", T0);
    write_file(pair.a("from_a.txt"), "A");
    Outcome outcome = pair.run();
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(read_file(pair.a("docs/from_b.txt")), "B");
    // The snapshot root stands next to B and takes its name from it. Inside is a folder for this
    // run, holding the files copied in both directions under their relative paths.
    fs::path root = pair.root() / "Timestamp_B";
    ASSERT_TRUE(fs::is_directory(root));
    // The first entry is enough because a single run was made, so there is one stamp folder. After
    // more runs the order of the iterator would be unspecified.
    auto stamp = fs::directory_iterator(root)->path();
    EXPECT_EQ(read_file(stamp / "docs" / "from_b.txt"), "B");
    EXPECT_EQ(read_file(stamp / "from_a.txt"), "A");
    EXPECT_EQ(test::get_mtime(stamp / "docs" / "from_b.txt"), T0);
    EXPECT_EQ(test::count_files(stamp), 2u);
}

TEST(SyncRun, NoSourceFails) {
    SyncPair pair;
    pair.set.sources.clear();
    Outcome outcome = pair.run();
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, "Sync scan failed: No source folder defined for sync.");
    EXPECT_TRUE(has(read_file(pair.log()), "Sync scan failed: No source folder defined for sync."));
}

TEST(SyncRun, MissingDestinationIsCreated) {
    SyncPair pair;
    // Neither new nor new/B exists, so both levels must be made. This works because the pair has
    // no earlier state; a destination that goes missing after a sync with deletions on is refused
    // instead, as EmptiedOrMissingSideDeletesNothing checks.
    pair.set.destination = (pair.root() / "new" / "B").string();
    write_file(pair.a("f"), "f");
    Outcome outcome = pair.run();
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(read_file(pair.root() / "new" / "B" / "f"), "f");
}

TEST(SyncRun, ParallelCopiesAreRecordedInTheState) {
    SyncPair pair;
    pair.set.sync_deletions = true;
    for (int i = 0; i < 20; ++i) {
        // The files are spread over d0, d1 and d2 by i % 3, so the four threads work in shared
        // folders. File 4 lands in d1, because 4 % 3 is 1, which is why d1/f4 is the path removed
        // below.
        write_file(pair.a("d" + std::to_string(i % 3) + "/f" + std::to_string(i)), "x", T0);
    }
    Outcome first = pair.run_and_record(L1, 4);
    EXPECT_TRUE(has(first.message, "20 files updated"));
    EXPECT_EQ(test::count_files(pair.b()), 20u);
    // A deletion is carried over when the state knows the file on both sides, so its removal from
    // A shows that a copy made by a parallel worker was recorded.
    fs::remove(pair.b("d1/f4"));
    Outcome outcome = pair.run(4);
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_FALSE(fs::exists(pair.a("d1/f4")));
    EXPECT_TRUE(has(outcome.message, "1 deleted"));
}

TEST(SyncRun, LetterCaseFollowsTheFileSystem) {
    if (sync::file_system_folds_case()) {
        GTEST_SKIP() << "this file system cannot hold two names that differ only in case";
    }
    SyncPair pair;
    // Here the two names are separate files, so each crosses to the side that lacks it, and
    // neither is treated as a version of the other.
    write_file(pair.a("Readme"), "A");
    write_file(pair.b("README"), "B");
    Outcome outcome = pair.run();
    ASSERT_TRUE(outcome.success);
    EXPECT_EQ(read_file(pair.a("README")), "B");
    EXPECT_EQ(read_file(pair.b("Readme")), "A");
}

// ---------------------------------------------------------------------------------------------
// Changes are judged against what the last sync left on each side

bool any_path_ends_with(const fs::path& root, const std::string& ending) {
    // Compares the last component of each path, folders included, at any depth below root. The
    // root itself must exist, since the iterator throws otherwise.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (test::utf8(entry.path().filename()).ends_with(ending)) {
            return true;
        }
    }
    return false;
}

TEST(SyncChanges, AChangeOnOneSideWinsWhateverItsTime) {
    SyncPair pair;
    write_file(pair.a("clock.txt"), "base", T0);
    write_file(pair.a("draft.txt"), "draft v2", T0);
    write_file(pair.a("both.txt"), "base", T0);
    pair.run_and_record(L1);

    // Edited on B by a computer whose clock is behind; a draft restored on A with its old
    // time; and both sides edited, both before the recorded last run.
    write_file(pair.b("clock.txt"), "B's edit", T0 - 5000);
    write_file(pair.a("draft.txt"), "draft v1, restored", T0 - 9000);
    write_file(pair.a("both.txt"), "A's edit", T0 + 10);
    write_file(pair.b("both.txt"), "B's edit", T0 + 20);
    Outcome outcome = pair.run();
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_TRUE(outcome.errors.empty());
    // A version older than its record never replaces the other side's silently: the other
    // side's version stays at the path and the older one is kept beside it.
    EXPECT_EQ(read_file(pair.a("clock.txt")), "base");
    EXPECT_EQ(read_file(pair.b("clock.txt")), "base");
    EXPECT_EQ(read_file(pair.b("clock-conflicted.txt")), "B's edit");
    EXPECT_EQ(read_file(pair.a("draft.txt")), "draft v2");
    EXPECT_EQ(read_file(pair.b("draft.txt")), "draft v2");
    EXPECT_EQ(read_file(pair.a("draft-conflicted.txt")), "draft v1, restored");
    EXPECT_EQ(read_file(pair.a("both.txt")), "B's edit");
    EXPECT_EQ(read_file(pair.a("both-conflicted.txt")), "A's edit");

    // The next sync finds everything equal and changes nothing but the conflict copies' place.
    outcome = pair.run();
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(mask_elapsed(outcome.message),
              "Sync complete \u2014 3 files updated, 0 errors, elapsed ##:##");
    EXPECT_EQ(read_file(pair.b("both-conflicted.txt")), "A's edit");
    EXPECT_EQ(read_file(pair.a("clock-conflicted.txt")), "B's edit");
    EXPECT_EQ(read_file(pair.b("draft-conflicted.txt")), "draft v1, restored");
}

TEST(SyncChanges, OnePermanentFailureAffectsOnlyItsPath) {
    SyncPair pair;
    pair.set.sync_deletions = true;
    write_file(pair.a("a.txt"), "base", T0);
    pair.run_and_record(L1);

    // A folder on B holds the name of A's new file: that copy fails at every sync, and the run
    // view keeps last_run where it was.
    write_file(pair.a("stuck.txt"), "stuck", T0);
    fs::create_directories(pair.b("stuck.txt"));
    // last_run stays at L1 in all three rounds. In the last one A's a.txt is from L1 + 200 and B's
    // from L1 + 300, so by last_run both would look changed and make a conflict. The state saved
    // by the round before, despite its error, shows that just B's moved on.
    for (int round = 0; round < 3; ++round) {
        if (round == 1) {
            write_file(pair.a("a.txt"), "A's edit", L1 + 200);
        } else if (round == 2) {
            write_file(pair.b("a.txt"), "B's later edit", L1 + 300);
        }
        Outcome outcome = pair.run();
        ASSERT_TRUE(outcome.success) << outcome.message;
        ASSERT_EQ(outcome.errors.size(), 1u) << round;
        EXPECT_TRUE(has(outcome.errors[0], "stuck.txt")) << outcome.errors[0];
        EXPECT_TRUE(has(outcome.message, ", 1 errors,")) << outcome.message;
        // No temporary file is left in front of the folder that refused the rename.
        EXPECT_FALSE(any_path_ends_with(pair.root(), ".~part")) << round;
    }
    // Each edit went across; none of them was taken for a conflict.
    EXPECT_EQ(read_file(pair.a("a.txt")), "B's later edit");
    EXPECT_EQ(read_file(pair.b("a.txt")), "B's later edit");
    EXPECT_FALSE(fs::exists(pair.a("a-conflicted.txt")));
    EXPECT_FALSE(fs::exists(pair.b("a-conflicted.txt")));
    EXPECT_EQ(read_file(pair.a("stuck.txt")), "stuck");
}

TEST(SyncChanges, EditsMadeWhileTheSyncRunsAreKept) {
    SyncPair pair;
    write_file(pair.a("x.txt"), "base x", T0);
    write_file(pair.a("during.txt"), "base", T0);
    pair.run_and_record(L1);

    // A changes x.txt and adds n.txt; while the sync copies them, B's user edits x.txt and
    // makes an n.txt of their own, and A's user edits during.txt.
    write_file(pair.a("x.txt"), "A's edit", L1 + 100);
    write_file(pair.a("n.txt"), "A's new file", L1 + 100);
    Outcome outcome = pair.run(0, [&](BackupEngine&, const ProgressInfo& p) {
        // The copying report without a file name comes when the scan has settled what to copy but
        // the files have not been handled yet. Edits made here fall in the gap that the check
        // before each replacement has to cover.
        if (p.phase == RunPhase::copying && p.current_file.empty()) {
            write_file(pair.b("x.txt"), "B's edit during the sync", L1 + 150);
            write_file(pair.b("n.txt"), "B's own n", L1 + 150);
            write_file(pair.a("during.txt"), "A's edit during the sync", L1 + 150);
        }
    });
    ASSERT_TRUE(outcome.success) << outcome.message;
    // The two errors are x.txt and n.txt, whose targets on B changed under a planned copy.
    // during.txt was equal on both sides at the scan, so no copy was planned for it and its edit
    // raises no error.
    EXPECT_EQ(outcome.errors.size(), 2u);
    for (const auto& error : outcome.errors) {
        EXPECT_TRUE(has(error, "changed after the scan")) << error;
    }
    EXPECT_EQ(read_file(pair.b("x.txt")), "B's edit during the sync");
    EXPECT_EQ(read_file(pair.b("n.txt")), "B's own n");
    // The run ended after every edit: its recorded end is later than all of them.
    pair.set.last_run = iso_at(L1 + 200);

    // B edits during.txt later: A's edit made during the last sync is not taken for an old
    // version, so both are kept.
    write_file(pair.b("during.txt"), "B's later edit", L1 + 300);
    outcome = pair.run();
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_TRUE(outcome.errors.empty()) << outcome.errors.front();
    EXPECT_EQ(read_file(pair.a("during.txt")), "B's later edit");
    // A's edit is from L1 + 150, before the last_run of L1 + 200, and the earlier run ended
    // without copying it. It is kept because that run must not have recorded the new version as
    // synced: compared with the base, both sides changed, and B's at L1 + 300 is the newer.
    EXPECT_EQ(read_file(pair.a("during-conflicted.txt")), "A's edit during the sync");
    // x.txt was changed on both sides: both versions are kept.
    EXPECT_EQ(read_file(pair.a("x.txt")), "B's edit during the sync");
    EXPECT_EQ(read_file(pair.a("x-conflicted.txt")), "A's edit");
}

TEST(SyncChanges, OnlyItsOwnTemporaryFilesAreLeftOut) {
    SyncPair pair;
    pair.set.sync_deletions = true;
    write_file(pair.a("report.txt"), "the report", T0);
    write_file(pair.a("report.txt.~part"), "a user's own file", T0);
    write_file(pair.a("notes.trovalen.~part"), "a user's file that looks alike", T0);
    // What a killed sync leaves behind.
    write_file(pair.b("big.bin.0123456789abcdef.trovalen.~part"), "half a copy", T0);
    pair.run_and_record(L1);
    EXPECT_EQ(read_file(pair.b("report.txt")), "the report");
    EXPECT_EQ(read_file(pair.b("report.txt.~part")), "a user's own file");
    EXPECT_EQ(read_file(pair.a("report.txt.~part")), "a user's own file");
    EXPECT_EQ(read_file(pair.a("notes.trovalen.~part")), "a user's file that looks alike");
    EXPECT_EQ(read_file(pair.b("notes.trovalen.~part")), "a user's file that looks alike");
    EXPECT_FALSE(fs::exists(pair.b("big.bin.0123456789abcdef.trovalen.~part")));
    EXPECT_FALSE(fs::exists(pair.a("big.bin.0123456789abcdef.trovalen.~part")));

    // Edited later, the user's file syncs like any other; the report is not touched by it.
    write_file(pair.b("report.txt.~part"), "edited on B", L1 + 100);
    Outcome outcome = pair.run();
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(read_file(pair.a("report.txt.~part")), "edited on B");
    EXPECT_EQ(read_file(pair.a("report.txt")), "the report");
}

// ---------------------------------------------------------------------------------------------
// What sync must not delete

// A synced pair of many files, with deletions on and the last run recorded.
void synced(SyncPair& pair, int files) {
    // The files are named f0.txt onwards and hold their number, so tests can pick one by index and
    // tell its text. All start on A with time T0, before L1, and after the run the state knows
    // each of them on both sides.
    pair.set.sync_deletions = true;
    for (int i = 0; i < files; ++i) {
        std::string name = "f" + std::to_string(i) + ".txt";
        write_file(pair.a(name), "content " + std::to_string(i), T0);
    }
    pair.run_and_record(L1);
}

TEST(SyncSafety, MovedFileArrivesAndIsNotDeleted) {
    SyncPair pair;
    synced(pair, 3);
    fs::create_directories(pair.a("moved"));
    fs::rename(pair.a("f1.txt"), pair.a("moved/f1.txt"));  // keeps its old time
    // moved/f1.txt has time T0, before last_run, and exists on A alone, which by time would look
    // like an old file deleted from B. The state does not know that path, so it is new, while
    // f1.txt is known and its absence from A is a real deletion.
    Outcome outcome = pair.run();
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(read_file(pair.a("moved/f1.txt")), "content 1");
    EXPECT_EQ(read_file(pair.b("moved/f1.txt")), "content 1");
    EXPECT_FALSE(fs::exists(pair.b("f1.txt")));  // the move itself is carried over
}

TEST(SyncSafety, RestoredOldFileIsCopied) {
    SyncPair pair;
    synced(pair, 3);
    // The file is older than last_run and missing from A, but the state has no entry for it, so it
    // must be copied and not deleted.
    write_file(pair.b("restored.txt"), "from an old backup", T0 - 5000);
    Outcome outcome = pair.run();
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(read_file(pair.a("restored.txt")), "from an old backup");
    EXPECT_EQ(read_file(pair.b("restored.txt")), "from an old backup");
}

TEST(SyncSafety, RestoredFileUnderASyncedNameIsNotTakenForTheSyncedFile) {
    SyncPair pair;
    synced(pair, 3);
    // Deleted from A, and B's copy replaced by an older version with its old time.
    fs::remove(pair.a("f2.txt"));
    // The state holds f2.txt with time T0 and its first text. B's copy no longer matches that, so
    // it counts as a change on B, and a change outweighs the deletion on A.
    write_file(pair.b("f2.txt"), "an older version", T0 - 5000);
    Outcome outcome = pair.run();
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(read_file(pair.a("f2.txt")), "an older version");
}

TEST(SyncSafety, FailedCopyIsRetriedNotDeleted) {
    SyncPair pair;
    pair.set.sync_deletions = true;
    write_file(pair.a("new.txt"), "only copy", T0);
    fs::create_directories(pair.b("new.txt"));  // a folder in the way: the copy fails
    Outcome outcome = pair.run();
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(outcome.errors.size(), 1u);
    // Even if last_run were recorded after it, the failed file is not taken for a deletion.
    pair.set.last_run = iso_at(L1);
    // fs::remove throws on a folder that is not empty, so this line also depends on the failed
    // copy having left nothing inside.
    fs::remove(pair.b("new.txt"));
    outcome = pair.run();
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(read_file(pair.a("new.txt")), "only copy");
    EXPECT_EQ(read_file(pair.b("new.txt")), "only copy");
}

TEST(SyncSafety, LostStateMeansCopiesNotDeletions) {
    SyncPair pair;
    synced(pair, 3);
    fs::remove(pair.a("f0.txt"));
    // B still has f0.txt from T0 and last_run is L1, which would fit a deletion on A. Without the
    // state there is no proof that A ever held it, so it comes back.
    fs::remove(pair.state_file());
    Outcome outcome = pair.run();
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(read_file(pair.a("f0.txt")), "content 0");
}

TEST(SyncSafety, EmptiedSideDeletesNothing) {
    SyncPair pair;
    synced(pair, 3);
    for (int i = 0; i < 3; ++i) {
        fs::remove(pair.b("f" + std::to_string(i) + ".txt"));
    }
    // The deletions wait and are named; the run itself goes ahead.
    Outcome outcome = pair.run();
    EXPECT_TRUE(outcome.success);
    EXPECT_TRUE(has(outcome.message, ", 3 deletions held back")) << outcome.message;
    EXPECT_TRUE(has(read_file(pair.log()), "is missing or empty"));
    EXPECT_TRUE(has(read_file(pair.log()), "Held back: f0.txt, f1.txt, f2.txt."));
    EXPECT_EQ(test::count_files(pair.a()), 3u);
}

// A folder of a pair that synced before and is gone (an unplugged stick, an unmounted share)
// is not made anew and filled from the other side: the run and its dry run refuse, and
// nothing changes on either side.
TEST(SyncSafety, AMissingSideOfAPairThatSyncedBeforeIsRefused) {
    for (const char* gone : {"A", "B"}) {
        for (bool deletions : {false, true}) {
            SyncPair pair;
            synced(pair, 3);
            pair.set.sync_deletions = deletions;
            const fs::path missing = std::string(gone) == "A" ? pair.a() : pair.b();
            const fs::path kept = std::string(gone) == "A" ? pair.b() : pair.a();
            fs::remove_all(missing);
            const std::string expected = std::string("folder ") + gone + " (" +
                                         (pair.root() / gone).string() +
                                         ") is not there: is the drive connected?";
            Outcome outcome = pair.run();
            EXPECT_FALSE(outcome.success) << gone;
            EXPECT_TRUE(has(outcome.message, expected)) << outcome.message;
            EXPECT_FALSE(fs::exists(missing)) << gone;
            EXPECT_EQ(test::count_files(kept), 3u) << gone;

            BackupEngine preview(pair.set, BackupMode::sync, {}, {}, {}, pair.log());
            const auto planned = preview.plan();
            ASSERT_FALSE(planned) << gone;
            EXPECT_TRUE(has(planned.error().message, expected)) << planned.error().message;
            EXPECT_FALSE(fs::exists(missing)) << gone;

            // Made again on purpose, it is synced as a new folder: filled, nothing deleted.
            fs::create_directories(missing);
            outcome = pair.run();
            EXPECT_TRUE(outcome.success) << outcome.message;
            EXPECT_EQ(test::count_files(missing), 3u) << gone;
            EXPECT_EQ(test::count_files(kept), 3u) << gone;
        }
    }
}

TEST(SyncSafety, ReplacedStickDeletesNothing) {
    SyncPair pair;
    synced(pair, 8);
    // A fresh stick in B's place, holding only what the system puts on it.
    fs::remove_all(pair.b());
    write_file(pair.b("System Volume Information/IndexerVolumeGuid"), "{guid}");
    // It holds no id of the pair's: a new folder, filled from A, and nothing deleted.
    Outcome outcome = pair.run();
    EXPECT_TRUE(outcome.success) << outcome.message;
    EXPECT_TRUE(has(read_file(pair.log()), ") is not the folder the last sync left there"));
    EXPECT_TRUE(has(outcome.message, " 9 files updated, 0 errors")) << outcome.message;
    EXPECT_EQ(test::count_files(pair.a()), 9u);  // the stick's own file came across
    EXPECT_EQ(test::count_files(pair.b()), 9u);
    // Without deletions the files come back onto the new stick.
    pair.set.sync_deletions = false;
    outcome = pair.run();
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(test::count_files(pair.b()), 9u);
}

TEST(SyncSafety, MassDeletionIsRefused) {
    SyncPair pair;
    synced(pair, 20);
    for (int i = 0; i < 11; ++i) {
        fs::remove(pair.b("f" + std::to_string(i) + ".txt"));
    }
    write_file(pair.b("new.txt"), "a new file", L1 + 500);
    Outcome outcome = pair.run();
    EXPECT_TRUE(outcome.success);
    EXPECT_TRUE(has(read_file(pair.log()), "would delete 11 of the 20 files in folder A"));
    EXPECT_TRUE(has(outcome.message, ", 11 deletions held back")) << outcome.message;
    EXPECT_EQ(test::count_files(pair.a()), 21u);  // the copy went ahead
    EXPECT_EQ(test::count_files(pair.b()), 10u);

    // The way out the message names: without deletions the files come back.
    pair.set.sync_deletions = false;
    outcome = pair.run();
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(test::count_files(pair.b()), 21u);
}

TEST(SyncSafety, NestedFoldersAreRefused) {
    for (bool b_in_a : {true, false}) {
        SyncPair pair;
        write_file(pair.a("f.txt"), "f");
        write_file(pair.b("g.txt"), "g");
        if (b_in_a) {
            // The folder inside A does not exist yet. The check below that it is still absent
            // shows that the refusal comes before the destination is created.
            pair.set.destination = pair.a("inner").string();
        } else {
            pair.set.sources = {pair.b("inner").string()};
            write_file(pair.b("inner/h.txt"), "h");
        }
        Outcome outcome = pair.run();
        EXPECT_FALSE(outcome.success);
        EXPECT_EQ(outcome.message.rfind("Sync scan failed: ", 0), 0u) << outcome.message;
        EXPECT_TRUE(has(outcome.message, "lies inside")) << outcome.message;
        EXPECT_FALSE(fs::exists(pair.a("inner")));
        EXPECT_EQ(test::count_files(pair.a()), 1u);
    }
}

TEST(SyncSafety, DryRunChangesNothing) {
    SyncPair pair;
    synced(pair, 3);
    fs::remove(pair.a("f0.txt"));
    write_file(pair.b("new.txt"), "new");
    std::string state_before = read_file(pair.state_file());
    pair.set.destination = pair.b().string();
    BackupEngine engine(pair.set, BackupMode::sync, {}, {}, {}, pair.log(), 0);
    const auto planned = engine.plan();
    ASSERT_TRUE(planned) << test::failure_of(planned);
    const std::vector<PlannedOperation>& ops = *planned;
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(to_text(ops[0].kind), "delete");
    EXPECT_EQ(ops[0].source, platform::join_path(pair.b().string(), "f0.txt"));
    EXPECT_EQ(to_text(ops[1].kind), "copy");
    EXPECT_EQ(ops[1].size, 3);
    EXPECT_TRUE(fs::exists(pair.b("f0.txt")));
    EXPECT_FALSE(fs::exists(pair.a("new.txt")));
    EXPECT_EQ(read_file(pair.state_file()), state_before);

    // A missing B is not created by a preview.
    pair.set.destination = (pair.root() / "nowhere").string();
    BackupEngine preview(pair.set, BackupMode::sync, {}, {}, {}, pair.log(), 0);
    const auto previewed = preview.plan();
    EXPECT_TRUE(previewed) << test::failure_of(previewed);
    EXPECT_FALSE(fs::exists(pair.root() / "nowhere"));
}

TEST(SyncSafety, UnchangedStateIsNotWrittenAgain) {
    SyncPair pair;
    synced(pair, 3);
    // An old time serves as a marker: if the next run rewrites the file, even with the same
    // content, the time moves away from T0. The later run that adds more.txt has to move it.
    set_mtime(pair.state_file(), T0);
    pair.run_and_record(L1 + 10);
    EXPECT_EQ(test::get_mtime(pair.state_file()), T0);
    write_file(pair.a("more.txt"), "more");
    pair.run_and_record(L1 + 20);
    EXPECT_NE(test::get_mtime(pair.state_file()), T0);
}

TEST(SyncSafety, RelativeFoldersAreTakenFromTheWorkingFolder) {
    SyncPair pair;
    synced(pair, 3);
    fs::path before = fs::current_path();
    // The working folder belongs to the whole process, so relative paths in other code are
    // affected as well until it is set back.
    fs::current_path(pair.root());
    // The same pair given relative to the working folder finds its state and deletes.
    pair.set.sources = {"A"};
    pair.set.destination = "B";
    fs::remove(pair.a("f0.txt"));
    Outcome outcome = pair.run();
    // A relative B inside an absolute A is still seen to be inside it.
    SyncPair nested;
    fs::current_path(nested.root());
    // Here A stays absolute and B is relative, so comparing the two texts would not show the
    // nesting. Both have to be made absolute first, from the current folder.
    nested.set.destination = platform::join_path("A", "inner");
    Outcome refused = nested.run();
    // Set back before the first ASSERT, which would leave the test at once. The working folder
    // would then remain inside a temporary folder for the tests that follow, which is why both
    // results are stored first and checked afterwards.
    fs::current_path(before);
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_FALSE(fs::exists(pair.b("f0.txt")));
    EXPECT_FALSE(refused.success);
    EXPECT_TRUE(has(refused.message, "lies inside")) << refused.message;
}

TEST(SyncSafety, StateLivesInTheDataFolderAndIsNotSynced) {
    SyncPair pair;
    synced(pair, 2);
    EXPECT_TRUE(fs::exists(pair.state_file()));
    EXPECT_TRUE(
        platform::relative_path(pair.state_file(), platform::normalize_path(ensure_data_folder())));
    // A data folder inside A is never carried to B.
    SyncPair inside;
    inside.set.sources = {platform::parent_path(ensure_data_folder())};
    write_file(fs::path(platform::parent_path(ensure_data_folder())) / "doc.txt", "doc");
    Outcome outcome = inside.run();
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(read_file(inside.b("doc.txt")), "doc");
    EXPECT_FALSE(fs::exists(inside.b(platform::file_name(ensure_data_folder()))));
}

}  // namespace
}  // namespace trovalen
