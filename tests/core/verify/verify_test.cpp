// Verify on real trees made by real runs: damage a run cannot see (a truncated copy, a bit
// flipped with the time put back, a deleted copy) is found and repaired, copies without a source
// are only reported, snapshot-only sets and sync pairs are checked where their copies are.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "core/fs/content_hash.h"
#include "core/fs/engine_constants.h"
#include "core/verify/verify_run.h"
#include "engine_run.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "test_support.h"

namespace trovalen {
namespace {

using namespace test;

struct VerifyOutcome {
    bool success = false;
    std::string message;
    VerifySummary summary;
    std::vector<VerifyDifference> differences;
};

VerifyOutcome run_verify(const BackupSet& set, BackupMode mode, const std::string& log,
                         bool repair = false, int threads = 4) {
    VerifyOutcome outcome;
    std::mutex lock;
    VerifyEngine engine(
        set, mode, VerifyOptions{repair, threads},
        RunCallbacks{{},
                     {},
                     [&](bool success, const std::string& message) {
                         std::lock_guard guard(lock);
                         outcome.success = success;
                         outcome.message = message;
                     }},
        [&](const VerifyDifference& difference) {
            std::lock_guard guard(lock);
            outcome.differences.push_back(difference);
        },
        log);
    engine.start();
    EXPECT_TRUE(engine.wait(120000));
    outcome.summary = engine.summary();
    return outcome;
}

// Flips one bit in the middle of the file and puts its modification time back.
void flip_bit_keeping_time(const fs::path& path) {
    const double mtime = get_mtime(path);
    std::string content = read_file(path);
    ASSERT_FALSE(content.empty());
    content[content.size() / 2] ^= 0x04;
    write_file(path, content, mtime);
}

std::string log_text(const std::string& log) {
    std::string text;
    (void)platform::read_file(log, text);
    return text;
}

class VerifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(tmp.path() / "src" / "a.txt", "alpha alpha alpha");
        write_file(tmp.path() / "src" / "sub" / "b.txt", "bravo bravo bravo");
        write_file(tmp.path() / "src" / "sub" / "c.txt", "charlie charlie");
        set = engine_set({tmp.str("src")}, tmp.str("dest"));
        const RunOutcome run = run_engine(set, BackupMode::full, log());
        ASSERT_TRUE(run.success) << run.message;
    }
    std::string log() const { return tmp.str("verify.log"); }
    std::string src(const std::string& relative) const { return tmp.str("src/" + relative); }
    std::string dest(const std::string& relative) const { return tmp.str("dest/" + relative); }

    TempDir tmp;
    BackupSet set;
};

TEST_F(VerifyTest, AFreshBackupMatches) {
    const VerifyOutcome outcome = run_verify(set, BackupMode::full, log());
    EXPECT_TRUE(outcome.success) << outcome.message;
    EXPECT_TRUE(outcome.summary.all_match());
    EXPECT_TRUE(outcome.differences.empty());
    EXPECT_EQ(outcome.summary.matched, 3);
    EXPECT_EQ(mask_elapsed(outcome.message),
              "Verify complete \xE2\x80\x94 3 files match, 0 differ in content, 0 missing, 0 out "
              "of date, 0 unreadable, 0 only in the backup, elapsed ##:##");
}

// Each damage is found under its own kind, with the source's path and the copy's; the
// incremental run would not see it (its index cache still holds the copy as it was made), the
// repair writes the copy again, and a second verify finds everything in order.
TEST_F(VerifyTest, DamageIsFoundRepairedAndThenMatches) {
    struct Case {
        const char* name;
        std::string relative;
        std::function<void(const fs::path&)> damage;
        DifferenceKind kind;
    };
    const std::vector<Case> cases = {
        {"truncated copy", "a.txt", [](const fs::path& p) { fs::resize_file(p, 3); },
         DifferenceKind::out_of_date},
        {"same-size bit flip with its time put back", "sub/b.txt", flip_bit_keeping_time,
         DifferenceKind::content_differs},
        {"deleted copy", "sub/c.txt", [](const fs::path& p) { fs::remove(p); },
         DifferenceKind::copy_missing},
    };
    // An incremental run first, so the destination carries its index cache.
    ASSERT_TRUE(run_engine(set, BackupMode::incremental, log()).success);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy = platform::normalize_path(dest(c.relative));
        const std::string source = platform::normalize_path(src(c.relative));
        c.damage(from_utf8(copy));
        if (c.kind == DifferenceKind::content_differs) {
            const RunOutcome run = run_engine(set, BackupMode::incremental, log());
            EXPECT_NE(run.message.find("0 files copied"), std::string::npos) << run.message;
        }

        const VerifyOutcome found = run_verify(set, BackupMode::incremental, log());
        EXPECT_TRUE(found.success) << found.message;
        EXPECT_FALSE(found.summary.all_match());
        ASSERT_EQ(found.differences.size(), 1u);
        EXPECT_EQ(found.differences[0].kind, c.kind);
        EXPECT_EQ(found.differences[0].path, source);
        EXPECT_EQ(found.differences[0].copy, copy);
        EXPECT_FALSE(found.differences[0].repaired);

        const VerifyOutcome repaired = run_verify(set, BackupMode::incremental, log(), true);
        ASSERT_EQ(repaired.differences.size(), 1u);
        EXPECT_TRUE(repaired.differences[0].repaired) << repaired.differences[0].repair_error;
        EXPECT_EQ(repaired.summary.repaired, 1);
        EXPECT_TRUE(repaired.summary.all_match());
        EXPECT_EQ(read_file(from_utf8(copy)), read_file(from_utf8(source)));
        EXPECT_TRUE(temporary_copies(tmp.path() / "dest").empty());

        const VerifyOutcome again = run_verify(set, BackupMode::incremental, log());
        EXPECT_TRUE(again.summary.all_match()) << again.message;
        EXPECT_TRUE(again.differences.empty());
        EXPECT_EQ(again.summary.matched, 3);
    }
    // One entry per difference (three found, three repaired) and one summary per verify.
    const std::string text = log_text(log());
    for (const char* kind : {"  OutOfDate: ", "  ContentDiffers: ", "  CopyMissing: "}) {
        std::size_t count = 0;
        for (std::size_t at = text.find(kind); at != std::string::npos;
             at = text.find(kind, at + 1)) {
            ++count;
        }
        EXPECT_EQ(count, 2u) << kind << "\n" << text;
    }
    EXPECT_NE(text.find("(repaired)"), std::string::npos) << text;
    std::size_t summaries = 0;
    for (std::size_t at = text.find("] Verify complete "); at != std::string::npos;
         at = text.find("] Verify complete ", at + 1)) {
        ++summaries;
    }
    EXPECT_EQ(summaries, 9u);
}

// Everything under root, as text: each entry's path, size, time and content.
std::string tree_state(const fs::path& root) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string line = utf8(fs::relative(entry.path(), root));
        if (entry.is_regular_file()) {
            line += " " + std::to_string(entry.file_size()) + " " +
                    std::to_string(get_mtime(entry.path())) + " " + read_file(entry.path());
        }
        entries.push_back(line);
    }
    std::sort(entries.begin(), entries.end());
    std::string text;
    for (const auto& line : entries) {
        text += line + "\n";
    }
    return text;
}

// Without repair a verify writes nothing into the backup: not the index cache, not a lock file
// left behind, not the damaged copy.
TEST_F(VerifyTest, WithoutRepairNothingInTheBackupChanges) {
    ASSERT_TRUE(run_engine(set, BackupMode::incremental, log()).success);
    ASSERT_TRUE(fs::exists(tmp.path() / "dest" / CACHE_FILENAME));
    flip_bit_keeping_time(tmp.path() / "dest" / "a.txt");
    fs::remove(tmp.path() / "dest" / "sub" / "c.txt");
    const std::string before = tree_state(tmp.path() / "dest");
    const VerifyOutcome outcome = run_verify(set, BackupMode::incremental, log());
    EXPECT_EQ(outcome.differences.size(), 2u);
    EXPECT_EQ(tree_state(tmp.path() / "dest"), before);
}

// What the set's patterns leave out has no copy, and is no difference; a pattern that cannot
// be read fails the verify as it fails a run.
TEST_F(VerifyTest, WhatThePatternsLeaveOutIsNotMissing) {
    set.exclude = {"*.tmp", "cache/"};
    write_file(tmp.path() / "src" / "scratch.tmp", "scratch");
    write_file(tmp.path() / "src" / "sub" / "cache" / "blob", "cached");
    ASSERT_TRUE(run_engine(set, BackupMode::incremental, log()).success);
    ASSERT_FALSE(fs::exists(tmp.path() / "dest" / "scratch.tmp"));
    const VerifyOutcome outcome = run_verify(set, BackupMode::incremental, log());
    EXPECT_TRUE(outcome.summary.all_match()) << outcome.message;
    EXPECT_TRUE(outcome.differences.empty());
    EXPECT_EQ(outcome.summary.matched, 3);

    set.exclude = {"[unclosed"};
    const VerifyOutcome refused = run_verify(set, BackupMode::incremental, log());
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.message.rfind("Verify failed: Exclude pattern on line 1", 0), 0u)
        << refused.message;
}

TEST_F(VerifyTest, ACopyWithoutSourceIsReportedAndLeftAlone) {
    write_file(tmp.path() / "dest" / "old" / "gone.txt", "from an earlier source");
    for (const bool repair : {false, true}) {
        const VerifyOutcome outcome = run_verify(set, BackupMode::incremental, log(), repair);
        ASSERT_EQ(outcome.differences.size(), 1u);
        EXPECT_EQ(outcome.differences[0].kind, DifferenceKind::only_in_backup);
        EXPECT_EQ(outcome.differences[0].path, platform::normalize_path(dest("old/gone.txt")));
        // Information only: the backup still holds every source file as it is.
        EXPECT_TRUE(outcome.summary.all_match());
        EXPECT_EQ(outcome.summary.only_in_backup, 1);
        EXPECT_EQ(outcome.summary.repaired, 0);
    }
    EXPECT_TRUE(fs::exists(tmp.path() / "dest" / "old" / "gone.txt"));
}

TEST_F(VerifyTest, AnUnreadableSourceFileIsReported) {
    const fs::path secret = tmp.path() / "src" / "sub" / "b.txt";
    fs::permissions(secret, fs::perms::none);
    if (std::ifstream(secret).is_open()) {
        fs::permissions(secret, fs::perms::owner_all);
        // Root, and Windows, whose read-only attribute does not stop reading (as root the
        // command-line test runs the program as another user instead).
        GTEST_SKIP() << "permission bits deny nothing here";
    }
    const VerifyOutcome outcome = run_verify(set, BackupMode::incremental, log(), true);
    fs::permissions(tmp.path() / "src" / "sub" / "b.txt", fs::perms::owner_all);
    ASSERT_EQ(outcome.differences.size(), 1u);
    EXPECT_EQ(outcome.differences[0].kind, DifferenceKind::unreadable);
    EXPECT_EQ(outcome.differences[0].path, platform::normalize_path(src("sub/b.txt")));
    EXPECT_FALSE(outcome.differences[0].detail.empty());
    EXPECT_FALSE(outcome.summary.all_match());
    EXPECT_EQ(outcome.summary.matched, 2);
}

TEST_F(VerifyTest, AMissingSourceIsUnreadableAndAHeldLockRefuses) {
    BackupSet missing = set;
    missing.sources.push_back(tmp.str("nowhere"));
    const VerifyOutcome outcome = run_verify(missing, BackupMode::incremental, log());
    ASSERT_EQ(outcome.differences.size(), 1u);
    EXPECT_EQ(outcome.differences[0].kind, DifferenceKind::unreadable);
    EXPECT_NE(outcome.differences[0].detail.find("Source not found: "), std::string::npos);
    EXPECT_FALSE(outcome.summary.all_match());

    // Another run holds the destination: the verify neither reads nor repairs.
    platform::FileLock held;
    ASSERT_FALSE(platform::try_lock_file(dest(RUN_LOCK_FILENAME), held));
    fs::remove(tmp.path() / "dest" / "a.txt");
    const VerifyOutcome refused = run_verify(set, BackupMode::incremental, log(), true);
    EXPECT_FALSE(refused.success);
    EXPECT_EQ(refused.message.rfind("Another run is using the folder: ", 0), 0u) << refused.message;
    EXPECT_FALSE(refused.summary.finished);
    EXPECT_FALSE(fs::exists(tmp.path() / "dest" / "a.txt"));
}

TEST_F(VerifyTest, ACancelledVerifyEndsAsCancelled) {
    VerifyOutcome outcome;
    VerifyEngine engine(set, BackupMode::incremental, VerifyOptions{true, 2},
                        RunCallbacks{{},
                                     {},
                                     [&](bool ok, const std::string& message) {
                                         outcome.success = ok;
                                         outcome.message = message;
                                     }},
                        {}, log());
    engine.cancel();
    engine.run();
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, "Verify cancelled.");
    EXPECT_FALSE(engine.summary().finished);
}

// A set that writes only snapshot folders: each file's copy is in the newest snapshot that
// has it (an incremental snapshot run copies only what differs from the destination).
TEST(VerifySnapshots, TheNewestSnapshotIsCheckedWithOlderOnesBehindIt) {
    TempDir tmp;
    write_file(tmp.path() / "src" / "a.txt", "alpha one");
    write_file(tmp.path() / "src" / "b.txt", "bravo one", now_seconds() - 100);
    BackupSet set = engine_set({tmp.str("src")}, tmp.str("dest"));
    set.timestamp_mode = SnapshotMode::timestamp_only;
    set.timestamp_dest = tmp.str("snaps");
    const std::string log = tmp.str("verify.log");
    // The destination holds b.txt as it is, so the snapshot runs leave it out.
    write_file(tmp.path() / "dest" / "b.txt", "bravo one", get_mtime(tmp.path() / "src" / "b.txt"));
    ASSERT_TRUE(run_engine(set, BackupMode::incremental, log).success);
    write_file(tmp.path() / "src" / "a.txt", "alpha two!", now_seconds() + 10);
    ASSERT_TRUE(run_engine(set, BackupMode::incremental, log).success);

    std::vector<fs::path> snapshots;
    for (const auto& entry : fs::directory_iterator(tmp.path() / "snaps")) {
        snapshots.push_back(entry.path());
    }
    ASSERT_EQ(snapshots.size(), 2u);
    std::sort(snapshots.begin(), snapshots.end());
    const fs::path newest = snapshots.back();

    // A snapshot whose run never completed is no version, however new its stamp.
    write_file(tmp.path() / "snaps" / "2999-01-01_00-00-00.in-progress" / "a.txt", "torn");

    const VerifyOutcome fresh = run_verify(set, BackupMode::incremental, log);
    EXPECT_TRUE(fresh.summary.all_match()) << fresh.message;
    EXPECT_EQ(fresh.summary.matched, 2);
    EXPECT_EQ(fresh.summary.backup, platform::normalize_path(utf8(newest)));

    // The older snapshot's a.txt is history: damage there is no damage of the latest backup.
    flip_bit_keeping_time(snapshots.front() / "a.txt");
    flip_bit_keeping_time(newest / "a.txt");
    flip_bit_keeping_time(tmp.path() / "dest" / "b.txt");
    const VerifyOutcome damaged = run_verify(set, BackupMode::incremental, log, true);
    ASSERT_EQ(damaged.differences.size(), 2u);
    EXPECT_EQ(damaged.differences[0].copy, platform::normalize_path(utf8(newest / "a.txt")));
    EXPECT_EQ(damaged.differences[1].copy, platform::normalize_path(tmp.str("dest/b.txt")));
    for (const auto& difference : damaged.differences) {
        EXPECT_EQ(difference.kind, DifferenceKind::content_differs);
        EXPECT_TRUE(difference.repaired) << difference.repair_error;
    }
    EXPECT_EQ(read_file(newest / "a.txt"), "alpha two!");
    EXPECT_TRUE(run_verify(set, BackupMode::incremental, log).summary.all_match());
}

// A sync pair has no original: its two sides are compared. Which side holds the right content
// of a pair that agrees in size and time cannot be told, so nothing is repaired.
TEST(VerifySync, BothSidesAreComparedAndNothingIsGuessed) {
    TempDir tmp;
    write_file(tmp.path() / "a" / "one.txt", "one one one");
    write_file(tmp.path() / "a" / "sub" / "two.txt", "two two two");
    write_file(tmp.path() / "b" / "three.txt", "three three");
    BackupSet set = engine_set({tmp.str("a")}, tmp.str("b"));
    const std::string log = tmp.str("verify.log");
    ASSERT_TRUE(run_engine(set, BackupMode::sync, log).success);
    const VerifyOutcome fresh = run_verify(set, BackupMode::sync, log);
    EXPECT_TRUE(fresh.summary.all_match()) << fresh.message;
    EXPECT_EQ(fresh.summary.matched, 3);
    EXPECT_EQ(mask_elapsed(fresh.message),
              "Verify complete \xE2\x80\x94 3 files match, 0 differ in content, 0 missing, 0 out "
              "of date, 0 unreadable, elapsed ##:##");

    flip_bit_keeping_time(tmp.path() / "b" / "sub" / "two.txt");
    write_file(tmp.path() / "b" / "new.txt", "only on b");
    // Invisible to the pair: neither side's copy is missing.
    set.exclude = {"*.log"};
    write_file(tmp.path() / "a" / "trace.log", "on a only");
    const VerifyOutcome damaged = run_verify(set, BackupMode::sync, log, true);
    ASSERT_EQ(damaged.differences.size(), 2u);
    EXPECT_EQ(damaged.differences[0].kind, DifferenceKind::content_differs);
    EXPECT_EQ(damaged.differences[0].path, platform::normalize_path(tmp.str("a/sub/two.txt")));
    EXPECT_EQ(damaged.differences[0].copy, platform::normalize_path(tmp.str("b/sub/two.txt")));
    EXPECT_EQ(damaged.differences[1].kind, DifferenceKind::copy_missing);
    EXPECT_EQ(damaged.differences[1].path, platform::normalize_path(tmp.str("b/new.txt")));
    EXPECT_EQ(damaged.differences[1].copy, platform::normalize_path(tmp.str("a/new.txt")));
    EXPECT_EQ(damaged.summary.repaired, 0);
    EXPECT_FALSE(damaged.summary.all_match());
    EXPECT_FALSE(fs::exists(tmp.path() / "a" / "new.txt"));
}

// The hash is XXH3-128 as xxhsum -H2 computes it, also for a file read in many pieces.
TEST(ContentHash, MatchesXxhsumAcrossPieces) {
    TempDir tmp;
    std::string content(HASH_CHUNK * 2 + 12345, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    write_file(tmp.path() / "big.bin", content);
    write_file(tmp.path() / "empty.bin", "");
    std::vector<char> buffer;
    for (const char* name : {"big.bin", "empty.bin"}) {
        SCOPED_TRACE(name);
        ContentHash hash;
        ASSERT_FALSE(hash_file(tmp.str(name), hash, buffer));
        const std::string text = read_file(tmp.path() / name);
        EXPECT_EQ(hash, hash_bytes(text.data(), text.size()));
        platform::ProcessResult xxhsum;
        if (platform::exists("/usr/bin/xxhsum") &&
            !platform::run_process("/usr/bin/xxhsum", {"-H2", tmp.str(name)}, xxhsum)) {
            // Its output (standard error, with its progress, mixed in) holds "{hash}  {path}".
            EXPECT_NE(xxhsum.output.find(to_hex(hash) + "  "), std::string::npos) << xxhsum.output;
        }
    }
    EXPECT_LE(buffer.size(), HASH_CHUNK);
    ContentHash ignored;
    EXPECT_TRUE(hash_file(tmp.str("missing.bin"), ignored, buffer));
}

}  // namespace
}  // namespace trovalen
