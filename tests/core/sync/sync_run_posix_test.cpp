// Two-way sync under events only POSIX tests can stage here: a process killed mid-sync, and a
// file that refuses deletion.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "core/backup/backup_engine.h"
#include "core/common/date_time.h"
#include "core/fs/engine_constants.h"
#include "core/sync/sync_state.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "test_support.h"

namespace trovalen {
namespace {

using namespace test;

const bool PRIVATE_HOME = test::require_private_home();

struct Result {
    bool success = false;
    std::string message;
    std::vector<std::string> errors;
};

Result run_sync(const BackupSet& set, const std::string& log) {
    Result result;
    BackupEngine engine(
        set, BackupMode::sync, {},
        [&](bool success, const std::string& message) {
            result.success = success;
            result.message = message;
        },
        [&](const std::string&, const std::string&, const std::string& message) {
            result.errors.push_back(message);
        },
        log, 0);
    engine.start();
    engine.wait();
    return result;
}

// A set that syncs folder a with folder b, deleting on the other side what went from one when
// deletions is on.
BackupSet sync_set(const std::string& name, const std::string& a, const std::string& b,
                   bool deletions) {
    BackupSet set;
    set.name = name;
    set.sources = {a};
    set.destination = b;
    set.sync_deletions = deletions;
    return set;
}

std::string big(char fill, std::size_t size, int i) {
    std::string text(size, fill);
    text.replace(0, std::to_string(i).size(), std::to_string(i));
    return text;
}

// Every file below root with its content (the run lock a run leaves in its destination aside).
std::map<std::string, std::string> contents(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && entry.path().filename() != RUN_LOCK_FILENAME &&
            entry.path().filename() != SYNC_ID_FILENAME) {
            files[fs::relative(entry.path(), root).string()] = read_file(entry.path());
        }
    }
    return files;
}

bool any_conflict_copy(const fs::path& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (utf8(entry.path().filename()).find("-conflicted") != std::string::npos) {
            return true;
        }
    }
    return false;
}

struct KillPoint {
    const char* name;
    // True once the child has gone far enough to be killed.
    std::function<bool(const fs::path& a, const fs::path& b)> reached;
};

TEST(SyncCrash, KilledMidSyncThenSyncedAgainLosesNothing) {
    const double t0 = now_seconds() - 100000;
    const double last = t0 + 1000;
    const KillPoint points[] = {
        {"during the copies",
         [](const fs::path&, const fs::path& b) { return fs::exists(b / "new_a" / "n5.bin"); }},
        {"during the conflicts",
         [](const fs::path&, const fs::path& b) { return fs::exists(b / "k3-conflicted.bin"); }},
    };
    int kills = 0;
    for (const auto& point : points) {
        SCOPED_TRACE(point.name);
        TempDir tmp;
        fs::path a = tmp.path() / "A";
        fs::path b = tmp.path() / "B";
        BackupSet set = sync_set("Crash", tmp.str("A"), tmp.str("B"), true);
        for (int i = 0; i < 30; ++i) {
            write_file(a / ("base" + std::to_string(i) + ".txt"), "base " + std::to_string(i), t0);
        }
        write_file(a / "c.txt", "base c", t0);
        for (int i = 0; i < 12; ++i) {
            std::string name = "k" + std::to_string(i) + ".bin";
            write_file(a / name, "base k", t0);
        }
        ASSERT_TRUE(run_sync(set, tmp.str("log")).success);
        set.last_run = iso_at(last);

        // Since then: new large files on both sides, both sides changed c.txt and k*.bin (B's
        // change the older), and a few files deleted from A.
        std::map<std::string, std::string> expect;
        for (int i = 0; i < 60; ++i) {
            std::string name = "n" + std::to_string(i) + ".bin";
            write_file(a / "new_a" / name, big('a', 1 << 20, i));
            write_file(b / "new_b" / name, big('b', 1 << 20, i));
            expect[(fs::path("new_a") / name).string()] = big('a', 1 << 20, i);
            expect[(fs::path("new_b") / name).string()] = big('b', 1 << 20, i);
        }
        write_file(a / "c.txt", "A's c", last + 200);
        write_file(b / "c.txt", "B's c", last + 100);
        expect["c.txt"] = "A's c";
        expect["c-conflicted.txt"] = "B's c";
        for (int i = 0; i < 12; ++i) {
            std::string name = "k" + std::to_string(i) + ".bin";
            write_file(a / name, big('A', 4 << 20, i), last + 200);
            write_file(b / name, big('B', 4 << 20, i), last + 100);
            expect[name] = big('A', 4 << 20, i);
            expect["k" + std::to_string(i) + "-conflicted.bin"] = big('B', 4 << 20, i);
        }
        for (int i = 0; i < 30; ++i) {
            std::string name = "base" + std::to_string(i) + ".txt";
            if (i < 4) {
                fs::remove(a / name);  // deleted on purpose: may go from B or come back
            } else {
                expect[name] = "base " + std::to_string(i);
            }
        }

        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            Result r = run_sync(set, tmp.str("log"));
            _exit(r.success ? 0 : 1);
        }
        bool caught = false;
        for (int i = 0; i < 200000; ++i) {
            int status = 0;
            if (waitpid(child, &status, WNOHANG) == child) {
                child = -1;
                break;
            }
            if (point.reached(a, b)) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                caught = WIFSIGNALED(status);
                std::printf("killed %s\n", point.name);
                child = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }

        // The normal sync that follows carries what the killed one left undone; the one after
        // it carries the conflict copies that sync made to the other side.
        for (int round = 0; round < 2; ++round) {
            Result after = run_sync(set, tmp.str("log"));
            EXPECT_TRUE(after.success) << after.message;
            EXPECT_TRUE(after.errors.empty()) << after.errors.front();
        }
        auto on_a = contents(a);
        auto on_b = contents(b);
        for (const auto& [name, text] : expect) {
            ASSERT_EQ(on_a.count(name), 1u) << name << " missing from A";
            ASSERT_EQ(on_b.count(name), 1u) << name << " missing from B";
            EXPECT_TRUE(on_a[name] == text) << name << " changed on A";
            EXPECT_TRUE(on_b[name] == text) << name << " changed on B";
        }
        for (const auto& [name, text] : on_a) {
            EXPECT_EQ(name.find(".~part"), std::string::npos);
            EXPECT_EQ(on_b.count(name), 1u) << name << " only on A";
        }
        if (caught) {
            ++kills;
        } else {
            std::printf("the sync finished before it could be killed %s\n", point.name);
        }
    }
    if (kills == 0) {
        GTEST_SKIP() << "no sync could be killed mid-way on this machine";
    }
}

// Random kills, over and over, while both sides keep changing: with deletions on and off, a
// normal sync afterwards leaves every last-written version of every file on both sides.
TEST(SyncCrash, RandomKillsWhileBothSidesChangeLoseNoLastVersion) {
    int kills = 0;
    for (bool deletions : {true, false}) {
        SCOPED_TRACE(deletions ? "deletions on" : "deletions off");
        std::mt19937 random(deletions ? 1234 : 5678);
        TempDir tmp;
        const fs::path side[2] = {tmp.path() / "A", tmp.path() / "B"};
        BackupSet set = sync_set("Kills", tmp.str("A"), tmp.str("B"), deletions);
        double clock = now_seconds() - 500000;
        // The last version written of each file that was never deleted.
        std::map<std::string, std::string> last;
        auto write = [&](int s, const std::string& name, std::size_t size) {
            clock += 5;
            std::string text = big(static_cast<char>('a' + s), size, static_cast<int>(clock));
            text += name + " written at " + std::to_string(clock);
            write_file(side[s] / name, text, clock);
            last[name] = text;
        };
        // Twice as many files as the rounds edit or delete: a side that keeps less than a tenth
        // of its files unchanged since the last completed sync is taken for a replaced folder,
        // and its deletions are refused. Killed syncs carry edits across, so with fewer files
        // that guard could rightly stop the final syncs here.
        constexpr int FILES = 192;
        for (int i = 0; i < FILES; ++i) {
            write(0, "f" + std::to_string(i) + ".bin", 128 << 10);
        }
        ASSERT_TRUE(run_sync(set, tmp.str("log")).success);
        set.last_run = iso_at(clock + 1);
        // Each file is edited once, on a side drawn at random: a second conflict on one file
        // would find its conflicted name taken, which sync refuses by design.
        std::vector<int> order(FILES);
        for (int i = 0; i < FILES; ++i) {
            order[static_cast<std::size_t>(i)] = i;
        }
        std::shuffle(order.begin(), order.end(), random);
        std::size_t next_edit = 0;

        for (int round = 0; round < 14; ++round) {
            // Edits on one side or the other, new files on both, and a deletion now and then.
            for (int edit = 0; edit < 6 && next_edit < order.size(); ++edit) {
                const std::string name = "f" + std::to_string(order[next_edit++]) + ".bin";
                const int s = static_cast<int>(random() % 2);
                if (last.count(name) != 0 && fs::exists(side[s] / name)) {
                    write(s, name, (64 + random() % 512) << 10);
                }
            }
            write(static_cast<int>(random() % 2), "n" + std::to_string(round) + ".bin", 1 << 20);
            if (round % 4 == 1 && next_edit < order.size()) {
                const std::string name = "f" + std::to_string(order[next_edit++]) + ".bin";
                if (fs::exists(side[0] / name)) {
                    fs::remove(side[0] / name);
                    last.erase(name);  // may go from B, or come back
                }
            }
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                run_sync(set, tmp.str("log"));
                _exit(0);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
            kill(child, SIGKILL);
            int status = 0;
            waitpid(child, &status, 0);
            kills += WIFSIGNALED(status) ? 1 : 0;
        }

        for (int round = 0; round < 2; ++round) {
            Result after = run_sync(set, tmp.str("log"));
            ASSERT_TRUE(after.success) << after.message;
            EXPECT_TRUE(after.errors.empty()) << after.errors.front();
        }
        auto on_a = contents(side[0]);
        auto on_b = contents(side[1]);
        EXPECT_TRUE(on_a == on_b) << "the two sides differ";
        std::set<std::uint64_t> sums[2];
        for (int s = 0; s < 2; ++s) {
            for (const auto& [name, text] : s == 0 ? on_a : on_b) {
                EXPECT_EQ(name.find(".~part"), std::string::npos) << name;
                sums[s].insert(fnv1a_64(text));
            }
        }
        for (const auto& [name, text] : last) {
            EXPECT_EQ(sums[0].count(fnv1a_64(text)), 1u) << name << ": last version not on A";
            EXPECT_EQ(sums[1].count(fnv1a_64(text)), 1u) << name << ": last version not on B";
        }
    }
    std::printf("%d syncs killed mid-way\n", kills);
    if (kills == 0) {
        GTEST_SKIP() << "no sync could be killed mid-way on this machine";
    }
}

TEST(SyncDeniedDeletion, ReportsTheLockHint) {
    TempDir tmp;
    const double t0 = now_seconds() - 100000;
    BackupSet set = sync_set("Locked", tmp.str("A"), tmp.str("B"), true);
    write_file(tmp.path() / "A" / "held.txt", "held", t0);
    write_file(tmp.path() / "A" / "other.txt", "other", t0);
    ASSERT_TRUE(run_sync(set, tmp.str("log")).success);
    set.last_run = iso_at(t0 + 1000);
    fs::remove(tmp.path() / "A" / "held.txt");

    // An immutable file refuses deletion even to root, as a file held open does on Windows.
    std::string held = tmp.str("B/held.txt");
    platform::ProcessResult made;
    if (platform::run_process("chattr", {"+i", held}, made) || made.exit_code != 0) {
        GTEST_SKIP() << "chattr +i is not available here: " << made.output;
    }
    Result result = run_sync(set, tmp.str("log"));
    platform::ProcessResult undone;
    platform::run_process("chattr", {"-i", held}, undone);

    EXPECT_TRUE(result.success);
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_EQ(result.errors[0].rfind("PermissionError: ", 0), 0u) << result.errors[0];
    const std::string hint = " \u2014 file may be locked by OneDrive or another application";
    EXPECT_EQ(result.errors[0].substr(result.errors[0].size() - hint.size()), hint);
    EXPECT_TRUE(fs::exists(held));
    EXPECT_EQ(result.message.find("deleted"), std::string::npos) << result.message;
    EXPECT_NE(result.message.find(", 1 errors,"), std::string::npos) << result.message;
    std::string log = read_file(tmp.path() / "log");
    EXPECT_NE(log.find("  PermissionError: "), std::string::npos);

    // The deletion is tried again by the next sync, not turned into a copy back.
    Result again = run_sync(set, tmp.str("log"));
    EXPECT_TRUE(again.success);
    EXPECT_FALSE(fs::exists(held));
    EXPECT_FALSE(fs::exists(tmp.path() / "A" / "held.txt"));
}

// Runs fn in a child process as the unprivileged user 65534; its exit status, or -1 when the
// child could not become that user.
int as_nobody(const std::function<int()>& fn) {
    pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(255);
        }
        _exit(fn());
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) {
        return -1;
    }
    return WEXITSTATUS(status);
}

void chown_tree(const fs::path& root) {
    ::chown(root.c_str(), 65534, 65534);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        ::lchown(entry.path().c_str(), 65534, 65534);
    }
}

TEST(SyncUnreadable, AFolderThatCannotBeListedKeepsEverythingBelowIt) {
    if (!test::running_as_root()) {
        GTEST_SKIP() << "needs root to stage a folder only another user cannot read";
    }
    TempDir tmp;
    const double t0 = now_seconds() - 100000;
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    fs::path a = tmp.path() / "A";
    fs::path b = tmp.path() / "B";
    BackupSet set = sync_set("Closed", tmp.str("A"), tmp.str("B"), true);
    write_file(a / "closed" / "doc.txt", "doc", t0);
    write_file(a / "closed" / "deep" / "d.txt", "deep", t0);
    write_file(a / "open.txt", "open", t0);
    ASSERT_TRUE(run_sync(set, tmp.str("log")).success);
    set.last_run = iso_at(t0 + 1000);

    // Since then B gained a file in that folder and changed another; A's folder is closed to
    // the user who runs the next sync.
    write_file(b / "closed" / "from_b.txt", "from B", t0 + 2000);
    write_file(b / "closed" / "deep" / "d.txt", "B's edit", t0 + 2000);
    chown_tree(a);
    chown_tree(b);
    fs::permissions(a / "closed", fs::perms::none);
    const std::string log = tmp.str("nobody.log");
    const int status = as_nobody([&] {
        Result result = run_sync(set, log);
        if (!result.success || result.errors.size() != 1) {
            return 1;
        }
        const std::string& error = result.errors[0];
        return error.rfind("PermissionError: ", 0) == 0 &&
                       error.find("nothing below it was changed on either side") !=
                           std::string::npos
                   ? 0
                   : 2;
    });
    fs::permissions(a / "closed", fs::perms::owner_all);
    if (status < 0) {
        GTEST_SKIP() << "cannot run as user 65534 here";
    }
    EXPECT_EQ(status, 0) << read_file(log);
    EXPECT_EQ(read_file(b / "closed" / "doc.txt"), "doc");
    EXPECT_EQ(read_file(a / "closed" / "deep" / "d.txt"), "deep");
    EXPECT_FALSE(fs::exists(a / "closed" / "from_b.txt"));

    // Readable again, the folder syncs as usual and nothing of it was lost.
    Result after = run_sync(set, tmp.str("log"));
    ASSERT_TRUE(after.success) << after.message;
    EXPECT_TRUE(after.errors.empty()) << after.errors.front();
    EXPECT_EQ(read_file(a / "closed" / "from_b.txt"), "from B");
    EXPECT_EQ(read_file(a / "closed" / "deep" / "d.txt"), "B's edit");
    EXPECT_EQ(read_file(b / "closed" / "doc.txt"), "doc");
}

TEST(SyncLinks, LinksAreLeftAloneOnBothSides) {
    TempDir tmp;
    const double t0 = now_seconds() - 100000;
    fs::path a = tmp.path() / "A";
    fs::path b = tmp.path() / "B";
    BackupSet set = sync_set("Links", tmp.str("A"), tmp.str("B"), true);
    write_file(tmp.path() / "outside" / "target.txt", "the link's target", t0);
    write_file(a / "plain.txt", "plain", t0);
    fs::create_symlink(tmp.path() / "outside" / "target.txt", a / "link.txt");
    fs::create_directory_symlink(tmp.path() / "outside", a / "linked_dir");
    Result first = run_sync(set, tmp.str("log"));
    ASSERT_TRUE(first.success) << first.message;
    EXPECT_TRUE(first.errors.empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(b / "link.txt")));
    EXPECT_FALSE(fs::exists(b / "linked_dir"));
    set.last_run = iso_at(t0 + 1000);

    // B gets newer files under the links' names.
    write_file(b / "link.txt", "B's newer file", t0 + 2000);
    write_file(b / "linked_dir" / "target.txt", "B's file in a folder", t0 + 2000);
    write_file(b / "linked_dir" / "new.txt", "new", t0 + 2000);
    for (int round = 0; round < 2; ++round) {
        Result result = run_sync(set, tmp.str("log"));
        ASSERT_TRUE(result.success) << result.message;
        EXPECT_TRUE(result.errors.empty()) << result.errors.front();
    }
    EXPECT_TRUE(fs::is_symlink(a / "link.txt"));
    EXPECT_TRUE(fs::is_symlink(a / "linked_dir"));
    EXPECT_EQ(read_file(tmp.path() / "outside" / "target.txt"), "the link's target");
    EXPECT_FALSE(fs::exists(tmp.path() / "outside" / "new.txt"));
    EXPECT_EQ(read_file(b / "link.txt"), "B's newer file");
    EXPECT_EQ(read_file(b / "linked_dir" / "new.txt"), "new");
    EXPECT_EQ(read_file(b / "plain.txt"), "plain");

    // A link on B is left alone as well, and A's file under its name stays.
    fs::create_symlink(tmp.path() / "outside" / "target.txt", b / "plain.txt.link");
    write_file(a / "plain.txt.link", "A's file", t0 + 3000);
    fs::remove(b / "plain.txt");
    fs::create_symlink(tmp.path() / "outside" / "target.txt", b / "plain.txt");
    Result result = run_sync(set, tmp.str("log"));
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(read_file(a / "plain.txt"), "plain");
    EXPECT_EQ(read_file(a / "plain.txt.link"), "A's file");
    EXPECT_TRUE(fs::is_symlink(b / "plain.txt"));
    EXPECT_TRUE(fs::is_symlink(b / "plain.txt.link"));
    EXPECT_EQ(read_file(tmp.path() / "outside" / "target.txt"), "the link's target");
}

TEST(SyncTorn, AFileRewrittenWhileItIsCopiedIsNotKeptTorn) {
    TempDir tmp;
    const double t0 = now_seconds() - 100000;
    fs::path a = tmp.path() / "A";
    fs::path b = tmp.path() / "B";
    BackupSet set = sync_set("Torn", tmp.str("A"), tmp.str("B"), false);
    write_file(a / "big.bin", std::string(64 << 20, 'x'), t0);
    // Another program rewrites the file in place, over and over, while the sync copies it.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::FILE* file = std::fopen((a / "big.bin").c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        for (long i = 0; !stop; ++i) {
            std::fseek(file, (i % 64) << 20, SEEK_SET);
            std::fputc('0' + static_cast<int>(i % 10), file);
            std::fflush(file);
        }
        std::fclose(file);
    });
    Result result = run_sync(set, tmp.str("log"));
    stop = true;
    writer.join();
    ASSERT_TRUE(result.success) << result.message;
    ASSERT_EQ(result.errors.size(), 1u);
    EXPECT_NE(result.errors[0].find("changed while it was copied"), std::string::npos)
        << result.errors[0];
    EXPECT_FALSE(fs::exists(b / "big.bin"));
    EXPECT_TRUE(test::temporary_copies(b).empty());

    // Left alone, it is copied whole by the next sync.
    Result again = run_sync(set, tmp.str("log"));
    ASSERT_TRUE(again.success) << again.message;
    EXPECT_TRUE(again.errors.empty());
    EXPECT_TRUE(read_file(b / "big.bin") == read_file(a / "big.bin"));
}

// A on this file system, B on one that ignores letter case; skipped where that cannot be made.
class SyncCaseBlind : public ::testing::Test {
protected:
    void SetUp() override {
        if (!disk.ok()) {
            GTEST_SKIP() << disk.reason();
        }
    }

    test::CaseBlindDisk disk;
    TempDir tmp;
    const double t0 = now_seconds() - 100000;
    const fs::path a = tmp.path() / "A";
    const fs::path b = disk.path() / "B";
    BackupSet set = sync_set("Stick", tmp.str("A"), disk.str("B"), true);
};

TEST_F(SyncCaseBlind, TheProbeAsksEachFolderItsOwnFileSystem) {
    write_file(tmp.path() / "Name.txt", "x");
    write_file(disk.path() / "Name.txt", "x");
    fs::create_directories(disk.path() / "empty");
    EXPECT_EQ(platform::folder_folds_case(tmp.str(), false), std::optional<bool>(false));
    EXPECT_EQ(platform::folder_folds_case(disk.str(), false), std::optional<bool>(true));
    // An empty folder is asked through a probe file, which does not stay.
    EXPECT_EQ(platform::folder_folds_case(disk.str("empty"), false), std::nullopt);
    EXPECT_EQ(platform::folder_folds_case(disk.str("empty"), true), std::optional<bool>(true));
    EXPECT_TRUE(fs::is_empty(disk.path() / "empty"));
    // A folder not made yet is judged by the folder above it.
    EXPECT_EQ(platform::folder_folds_case(disk.str("not/yet"), true), std::optional<bool>(true));
    EXPECT_FALSE(fs::exists(disk.path() / "not"));
}

TEST_F(SyncCaseBlind, RenamesThatOnlyChangeCaseLoseNothing) {
    write_file(a / "Thesis.txt", "thesis", t0);
    write_file(a / "Photos" / "p1.jpg", "p1", t0);
    write_file(a / "Photos" / "p2.jpg", "p2", t0);
    write_file(a / "notes.txt", "notes", t0);
    Result first = run_sync(set, tmp.str("log"));
    ASSERT_TRUE(first.success) << first.message;
    ASSERT_TRUE(first.errors.empty()) << first.errors.front();
    set.last_run = iso_at(t0 + 1000);

    fs::rename(a / "Thesis.txt", a / "thesis.txt");
    fs::rename(a / "Photos", a / "photos");
    for (int round = 0; round < 3; ++round) {
        Result result = run_sync(set, tmp.str("log"));
        ASSERT_TRUE(result.success) << result.message;
        EXPECT_TRUE(result.errors.empty()) << result.errors.front();
    }
    EXPECT_EQ(read_file(a / "thesis.txt"), "thesis");
    EXPECT_EQ(read_file(a / "photos" / "p1.jpg"), "p1");
    EXPECT_EQ(read_file(a / "photos" / "p2.jpg"), "p2");
    EXPECT_EQ(read_file(b / "thesis.txt"), "thesis");  // found under either case there
    EXPECT_EQ(read_file(b / "photos" / "p1.jpg"), "p1");
    EXPECT_EQ(read_file(b / "notes.txt"), "notes");
    EXPECT_EQ(contents(a).size(), 4u);
    EXPECT_EQ(contents(b).size(), 4u);

    // An edit still goes across under the other spelling.
    write_file(a / "thesis.txt", "thesis, chapter 2", t0 + 3000);
    Result edited = run_sync(set, tmp.str("log"));
    ASSERT_TRUE(edited.success) << edited.message;
    EXPECT_EQ(read_file(b / "Thesis.txt"), "thesis, chapter 2");
}

TEST_F(SyncCaseBlind, NamesThatCollideThereAreErrorsNotCopies) {
    write_file(a / "Report.txt", "the report", t0);
    write_file(a / "report.txt", "another report", t0 + 10);
    write_file(a / "Docs" / "x.txt", "docs x", t0);
    write_file(a / "docs" / "x.txt", "other docs x", t0 + 10);
    write_file(a / "plain.txt", "plain", t0);
    for (int round = 0; round < 2; ++round) {
        Result result = run_sync(set, tmp.str("log"));
        ASSERT_TRUE(result.success) << result.message;
        ASSERT_EQ(result.errors.size(), 2u) << round;
        for (const auto& error : result.errors) {
            EXPECT_EQ(error.rfind("FileExistsError: ", 0), 0u) << error;
            EXPECT_NE(error.find("differ only in letter case"), std::string::npos) << error;
        }
        set.last_run = iso_at(t0 + 1000 + round);
    }
    EXPECT_EQ(read_file(a / "Report.txt"), "the report");
    EXPECT_EQ(read_file(a / "report.txt"), "another report");
    EXPECT_EQ(read_file(a / "Docs" / "x.txt"), "docs x");
    EXPECT_EQ(read_file(a / "docs" / "x.txt"), "other docs x");
    EXPECT_FALSE(fs::exists(b / "report.txt"));
    EXPECT_FALSE(fs::exists(b / "docs" / "x.txt"));
    EXPECT_EQ(read_file(b / "plain.txt"), "plain");

    // Renamed apart, both go across.
    fs::rename(a / "report.txt", a / "report (2).txt");
    fs::rename(a / "docs", a / "docs 2");
    Result result = run_sync(set, tmp.str("log"));
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_TRUE(result.errors.empty()) << result.errors.front();
    EXPECT_EQ(read_file(b / "Report.txt"), "the report");
    EXPECT_EQ(read_file(b / "report (2).txt"), "another report");
    EXPECT_EQ(read_file(b / "Docs" / "x.txt"), "docs x");
    EXPECT_EQ(read_file(b / "docs 2" / "x.txt"), "other docs x");
}

// ---------------------------------------------------------------------------------------------
// Sides of every kind: this file system, exFAT and a FAT stand-in (both through FUSE, FAT with
// two-second times in local time). Those that cannot be mounted here are skipped by name.

// An edit as a user makes it, at the current time. The FAT stand-in (fusefat) does not move a
// file's time when it is written, as a FAT driver does: the time is set here for it.
void edit(const fs::path& path, const std::string& text) {
    write_file(path, text, now_seconds());
}

struct SideKind {
    const char* name;
    std::unique_ptr<test::CaseBlindDisk> exfat;
    std::unique_ptr<test::FatLikeDisk> fat;
    TempDir local;
    std::string skipped;
    // A local folder that the platform takes for FAT as far as times go: coarse, and every
    // time set there kept in two-second steps. Unlike fusefat it survives a killed writer.
    bool imitated_fat = false;

    explicit SideKind(const char* kind) : name(kind) {
        const std::string k = kind;
        if (k == "imitated FAT") {
            imitated_fat = true;
            platform::imitate_fat_times_below(local.str());
        } else if (k == "exFAT") {
            exfat = std::make_unique<test::CaseBlindDisk>();
            if (!exfat->ok()) {
                skipped = exfat->reason();
            }
        } else if (k == "FAT") {
            fat = std::make_unique<test::FatLikeDisk>();
            if (!fat->ok()) {
                skipped = fat->reason();
            }
        }
    }
    ~SideKind() {
        if (imitated_fat) {
            platform::imitate_fat_times_below({});
        }
    }
    SideKind(const SideKind&) = delete;
    SideKind& operator=(const SideKind&) = delete;
    fs::path root() const { return exfat ? exfat->path() : fat ? fat->path() : local.path(); }
    // An edit as a user makes it on this side: a FAT driver gives it the current time in
    // two-second steps.
    void edit(const fs::path& path, const std::string& text) const {
        const double now = now_seconds();
        write_file(path, text, imitated_fat ? 2 * std::floor(now / 2) : now);
    }
};

const char* const SIDE_KINDS[] = {"local", "exFAT", "FAT"};
// fusefat spins for ever once a process writing to it is killed, and the kernel here may have
// no FAT driver to mount an image with: the kill loop's FAT side is a local folder with FAT's
// times imitated by the platform (coarse, two-second steps on every time set there), beside
// exFAT through FUSE, whose times are whole seconds.
const char* const KILLED_SIDE_KINDS[] = {"local", "exFAT", "imitated FAT"};

// Kill rounds per kind of side: a few by default, more through TROVALEN_SYNC_KILL_ROUNDS for a
// long trial.
int kill_rounds() {
    const char* asked = std::getenv("TROVALEN_SYNC_KILL_ROUNDS");
    const int rounds = asked != nullptr ? std::atoi(asked) : 0;
    return rounds > 0 ? rounds : 12;
}

// Random kills while both sides change, on each kind of B: an independent record of every
// version written, and after two clean syncs each last version on both sides (at its path or
// as a conflict copy). Edits carry the current time, so they land in the same seconds as the
// copies a killed sync was making.
TEST(SyncSides, RandomKillsOnEveryKindOfSideLoseNoLastVersion) {
    int kills = 0;
    for (const char* kind : KILLED_SIDE_KINDS) {
        SideKind side_b(kind);
        if (!side_b.skipped.empty()) {
            std::printf("%s skipped: %s\n", kind, side_b.skipped.c_str());
            continue;
        }
        SCOPED_TRACE(kind);
        std::mt19937 random(static_cast<unsigned>(std::strlen(kind)) * 7919u);
        TempDir tmp;
        const fs::path side[2] = {tmp.path() / "A", side_b.root() / "B"};
        BackupSet set = sync_set("Kills", tmp.str("A"), utf8(side[1]), true);
        std::map<std::string, std::string> last;
        int version = 0;
        auto write = [&](int s, const std::string& name, std::size_t size) {
            std::string text = big(static_cast<char>('a' + s), size, ++version);
            text += name + " version " + std::to_string(version);
            auto save = [&] {
                if (s == 1) {
                    side_b.edit(side[s] / name, text);
                } else {
                    edit(side[s] / name, text);
                }
            };
            try {
                save();
            } catch (const std::exception&) {
                // exfat-fuse refuses to truncate a file a killed process had open; the edit is
                // saved as many editors save, by writing the file anew.
                fs::remove(side[s] / name);
                save();
            }
            last[name] = text;
        };
        constexpr int FILES = 48;
        for (int i = 0; i < FILES; ++i) {
            write(0, "f" + std::to_string(i) + ".bin", 32 << 10);
        }
        ASSERT_TRUE(run_sync(set, tmp.str("log")).success);
        const int rounds = kill_rounds();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5 * rounds);
        for (int round = 0; round < rounds && std::chrono::steady_clock::now() < deadline;
             ++round) {
            // A file may be edited again and again, on either side; sizes repeat, so that
            // only the times or the bytes tell versions apart.
            for (int edit = 0; edit < 4; ++edit) {
                const std::string name = "f" + std::to_string(random() % FILES) + ".bin";
                const int s = static_cast<int>(random() % 2);
                if (fs::exists(side[s] / name)) {
                    write(s, name, (16 + 16 * (random() % 2)) << 10);
                }
            }
            write(static_cast<int>(random() % 2), "n" + std::to_string(round) + ".bin", 64 << 10);
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                run_sync(set, tmp.str("log"));
                _exit(0);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 80000));
            // An edit while the sync may still be copying that very file.
            write(static_cast<int>(random() % 2), "f" + std::to_string(random() % FILES) + ".bin",
                  32 << 10);
            kill(child, SIGKILL);
            int status = 0;
            waitpid(child, &status, 0);
            kills += WIFSIGNALED(status) ? 1 : 0;
        }
        for (int round = 0; round < 2; ++round) {
            Result after = run_sync(set, tmp.str("log"));
            ASSERT_TRUE(after.success) << after.message;
            EXPECT_TRUE(after.errors.empty()) << after.errors.front();
        }
        auto on_a = contents(side[0]);
        auto on_b = contents(side[1]);
        EXPECT_TRUE(on_a == on_b) << "the two sides differ";
        for (const auto& [name, text] : on_a) {
            auto there = on_b.find(name);
            EXPECT_TRUE(there != on_b.end() && there->second == text) << name << " differs";
        }
        std::set<std::uint64_t> sums[2];
        for (int s = 0; s < 2; ++s) {
            for (const auto& [name, text] : s == 0 ? on_a : on_b) {
                EXPECT_EQ(name.find(".~part"), std::string::npos) << name;
                sums[s].insert(fnv1a_64(text));
            }
        }
        for (const auto& [name, text] : last) {
            EXPECT_EQ(sums[0].count(fnv1a_64(text)), 1u) << name << ": last version not on A";
            EXPECT_EQ(sums[1].count(fnv1a_64(text)), 1u) << name << ": last version not on B";
        }
    }
    std::printf("%d syncs killed mid-way\n", kills);
}

// "price: 175" saved again just after a sync, the same size: it reaches the other side on every
// kind of side, and the other side's next edit does not erase it unseen.
TEST(SyncSides, ASameSizeEditJustAfterASyncIsCarriedOver) {
    for (const char* kind : SIDE_KINDS) {
        SideKind side_b(kind);
        if (!side_b.skipped.empty()) {
            std::printf("%s skipped: %s\n", kind, side_b.skipped.c_str());
            continue;
        }
        SCOPED_TRACE(kind);
        TempDir tmp;
        const fs::path a = tmp.path() / "A";
        const fs::path b = side_b.root() / "B";
        BackupSet set = sync_set("Quick", tmp.str("A"), utf8(b), true);
        edit(a / "price.txt", "price: 170");
        Result result = run_sync(set, tmp.str("log"));
        ASSERT_TRUE(result.success) << result.message;
        ASSERT_TRUE(result.errors.empty()) << result.errors.front();
        edit(a / "price.txt", "price: 175");
        result = run_sync(set, tmp.str("log"));
        ASSERT_TRUE(result.success) << result.message;
        EXPECT_EQ(read_file(b / "price.txt"), "price: 175");
        // A side that keeps times in whole or two-second steps cannot tell an edit of the
        // same size within the step of the copy it replaces; edits there come a moment later.
        if (std::string(kind) != "local") {
            std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        }
        edit(b / "price.txt", "price: 180");
        result = run_sync(set, tmp.str("log"));
        ASSERT_TRUE(result.success) << result.message;
        EXPECT_EQ(read_file(a / "price.txt"), "price: 180");
    }
}

// B replaced by an older copy of itself (a restore that keeps times, another stick at the same
// path): A's newer edits stay, and B's older versions are kept beside them, nothing deleted.
TEST(SyncSides, AnOlderCopyAtBsPathRollsNothingBack) {
    TempDir tmp;
    const double t0 = now_seconds() - 100000;
    const fs::path a = tmp.path() / "A";
    const fs::path b = tmp.path() / "B";
    BackupSet set = sync_set("Restore", tmp.str("A"), tmp.str("B"), true);
    for (int i = 0; i < 4; ++i) {
        write_file(a / ("doc" + std::to_string(i) + ".txt"), "v1 of " + std::to_string(i), t0);
    }
    ASSERT_TRUE(run_sync(set, tmp.str("log")).success);
    fs::copy(b, tmp.path() / "old B", fs::copy_options::recursive);
    fs::last_write_time(tmp.path() / "old B" / "doc0.txt",
                        fs::last_write_time(b / "doc0.txt"));  // the copy keeps the times
    for (int i = 0; i < 4; ++i) {
        const fs::path old = tmp.path() / "old B" / ("doc" + std::to_string(i) + ".txt");
        fs::last_write_time(old, fs::last_write_time(b / ("doc" + std::to_string(i) + ".txt")));
    }
    write_file(a / "doc1.txt", "v2 of 1, edited on A", t0 + 500);
    write_file(a / "doc2.txt", "v2 of 2", t0 + 500);
    ASSERT_TRUE(run_sync(set, tmp.str("log")).success);
    write_file(a / "new on A.txt", "new", t0 + 600);
    ASSERT_TRUE(run_sync(set, tmp.str("log")).success);
    // B is put back as it was before those edits.
    fs::remove_all(b);
    fs::rename(tmp.path() / "old B", b);
    for (int round = 0; round < 2; ++round) {
        Result result = run_sync(set, tmp.str("log"));
        ASSERT_TRUE(result.success) << result.message;
    }
    EXPECT_EQ(read_file(a / "doc1.txt"), "v2 of 1, edited on A");
    EXPECT_EQ(read_file(b / "doc1.txt"), "v2 of 1, edited on A");
    EXPECT_EQ(read_file(a / "doc2.txt"), "v2 of 2");
    ASSERT_TRUE(fs::exists(a / "new on A.txt")) << read_file(tmp.path() / "log");
    EXPECT_EQ(read_file(a / "new on A.txt"), "new");
    EXPECT_EQ(read_file(b / "new on A.txt"), "new");
}

// A FAT side keeps local times: after a daylight-saving change it shows every time an hour off.
// That is no edit: nothing is copied, no conflict copy made, and A's times stay as they were.
TEST(SyncSides, ADaylightSavingChangeOnAFatSideIsNoEdit) {
    test::FatLikeDisk fat("UTC");
    if (!fat.ok()) {
        GTEST_SKIP() << fat.reason();
    }
    TempDir tmp;
    const double t0 = std::floor((now_seconds() - 100000) / 2) * 2;  // a FAT step
    const fs::path a = tmp.path() / "A";
    const fs::path b = fat.path() / "B";
    BackupSet set = sync_set("DST", tmp.str("A"), fat.str("B"), true);
    // Both sides hold the same files (fusefat does not keep the time a copy gives a file as it
    // is closed, so the test writes B's itself, with their times, as a FAT driver keeps them).
    for (int i = 0; i < 6; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        write_file(a / name, "file " + std::to_string(i), t0 + 2 * i);
        write_file(b / name, "file " + std::to_string(i), t0 + 2 * i);
    }
    Result first = run_sync(set, tmp.str("log"));
    ASSERT_TRUE(first.success) << first.message;
    ASSERT_EQ(mask_elapsed(first.message),
              "Sync complete \u2014 0 files updated, 0 errors, elapsed ##:##");
    const auto a_time = fs::last_write_time(a / "f0.txt");
    const auto b_time = fs::last_write_time(b / "f0.txt");
    ASSERT_TRUE(fat.remount("UTC-1")) << fat.reason();
    // Every time B shows has moved by the hour.
    const auto moved =
        std::chrono::duration_cast<std::chrono::seconds>(fs::last_write_time(b / "f0.txt") - b_time)
            .count();
    ASSERT_TRUE(std::abs(std::abs(moved) - 3600) <= 2) << moved;
    // One real edit on B since the change, the same size.
    edit(b / "f3.txt", "FILE 3");
    Result result = run_sync(set, tmp.str("log"));
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(mask_elapsed(result.message),
              "Sync complete \u2014 1 files updated, 0 errors, elapsed ##:##")
        << read_file(tmp.path() / "log");
    EXPECT_EQ(read_file(a / "f3.txt"), "FILE 3");
    EXPECT_EQ(fs::last_write_time(a / "f0.txt"), a_time);
    EXPECT_FALSE(any_conflict_copy(a) || any_conflict_copy(b)) << [&] {
        std::string names;
        for (const auto& [name, text] : contents(a)) {
            names += name + "=" + text + " ";
        }
        return names;
    }();
    result = run_sync(set, tmp.str("log"));
    EXPECT_EQ(mask_elapsed(result.message),
              "Sync complete \u2014 0 files updated, 0 errors, elapsed ##:##");
}

// Names an exFAT side tells apart, and joins, as the volume itself does.
TEST(SyncSides, NamesAreMatchedAsAnExfatSideComparesThem) {
    test::CaseBlindDisk disk;
    if (!disk.ok()) {
        GTEST_SKIP() << disk.reason();
    }
    TempDir tmp;
    const double t0 = now_seconds() - 100000;
    const fs::path a = tmp.path() / "A";
    const fs::path b = disk.path() / "B";
    BackupSet set = sync_set("Names", tmp.str("A"), disk.str("B"), true);
    write_file(a / "\xC4\xB0stanbul.txt", "A's \xC4\xB0stanbul", t0);  // İstanbul
    write_file(b / "istanbul.txt", "B's istanbul", t0 + 10);
    write_file(a / "\xE2\x84\xAA.txt", "Kelvin", t0);  // the Kelvin sign
    write_file(b / "k.txt", "k", t0);
    write_file(a / "\xCF\x83.txt", "sigma", t0);  // σ
    write_file(b / "\xCF\x82.txt", "sigma", t0);  // ς, one name with σ there
    for (int round = 0; round < 2; ++round) {
        Result result = run_sync(set, tmp.str("log"));
        ASSERT_TRUE(result.success) << result.message;
        EXPECT_TRUE(result.errors.empty()) << result.errors.front();
    }
    EXPECT_EQ(read_file(b / "istanbul.txt"), "B's istanbul");
    EXPECT_EQ(read_file(b / "\xC4\xB0stanbul.txt"), "A's \xC4\xB0stanbul");
    EXPECT_EQ(read_file(a / "istanbul.txt"), "B's istanbul");
    EXPECT_EQ(read_file(b / "\xE2\x84\xAA.txt"), "Kelvin");
    EXPECT_EQ(read_file(b / "k.txt"), "k");
    EXPECT_EQ(read_file(a / "k.txt"), "k");
    EXPECT_EQ(test::count_files(a), 5u);  // σ and ς are one name on B, and equal
}

// A root that cannot be listed (not missing) keeps the state as it was: both roots, one root,
// a failure further down, and a pair never saved.
TEST(SyncSides, TheStateIsKeptWhenASideCannotBeListed) {
    struct Case {
        const char* name;
        bool break_a;
        bool break_b;
    } cases[] = {{"both roots", true, true}, {"root A", true, false}, {"root B", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const double t0 = now_seconds() - 100000;
        const fs::path a = tmp.path() / "A";
        const fs::path b = tmp.path() / "B";
        BackupSet set = sync_set("Broken", tmp.str("A"), tmp.str("B"), true);
        for (int i = 0; i < 3; ++i) {
            write_file(a / ("f" + std::to_string(i) + ".txt"), "f", t0);
        }
        ASSERT_TRUE(run_sync(set, tmp.str("log")).success);
        const std::string state = sync_state_file(tmp.str("A"), tmp.str("B"));
        const std::string before = read_file(state);
        // A loop of links where a root was: its status cannot be read, which is not "gone".
        for (const auto& [broken, root] : {std::pair{c.break_a, a}, std::pair{c.break_b, b}}) {
            if (broken) {
                fs::rename(root, fs::path(root.string() + ".away"));
                fs::create_symlink(root, root);
            }
        }
        // The run says why (an error for the root, or a failed scan) and keeps the state.
        Result result = run_sync(set, tmp.str("log"));
        EXPECT_TRUE(!result.success || !result.errors.empty()) << result.message;
        EXPECT_EQ(read_file(state), before);
        for (const auto& [broken, root] : {std::pair{c.break_a, a}, std::pair{c.break_b, b}}) {
            if (broken) {
                fs::remove(root);
                fs::rename(fs::path(root.string() + ".away"), root);
            }
        }
        // A file deleted from A meanwhile is deleted from B, not copied back.
        fs::remove(a / "f0.txt");
        result = run_sync(set, tmp.str("log"));
        ASSERT_TRUE(result.success) << result.message;
        EXPECT_FALSE(fs::exists(b / "f0.txt"));
    }
    // A pair never saved: nothing is written for it.
    TempDir tmp;
    fs::create_symlink(tmp.path() / "A", tmp.path() / "A");
    write_file(tmp.path() / "B" / "x.txt", "x");
    BackupSet set = sync_set("Unsaved", tmp.str("A"), tmp.str("B"), true);
    Result result = run_sync(set, tmp.str("log"));
    EXPECT_FALSE(result.errors.empty());
    EXPECT_FALSE(fs::exists(sync_state_file(tmp.str("A"), tmp.str("B"))));
    EXPECT_TRUE(fs::exists(tmp.path() / "B" / "x.txt"));
}

// A sync holds both of its folders: a one-way run into A while it runs is refused.
TEST(SyncSides, BothFoldersAreLockedForTheRun) {
    TempDir tmp;
    write_file(tmp.path() / "A" / "f.txt", "f");
    write_file(tmp.path() / "B" / "g.txt", "g");
    BackupSet set = sync_set("Locked", tmp.str("A"), tmp.str("B"), true);
    for (const char* folder : {"A", "B"}) {
        platform::FileLock held;
        ASSERT_FALSE(
            platform::try_lock_file(platform::join_path(tmp.str(folder), RUN_LOCK_FILENAME), held));
        Result result = run_sync(set, tmp.str("log"));
        EXPECT_FALSE(result.success) << folder;
        EXPECT_TRUE(result.message.find("Another run is using the folder: " + tmp.str(folder)) !=
                    std::string::npos)
            << result.message;
    }
    EXPECT_TRUE(run_sync(set, tmp.str("log")).success);
}

// What stops a path is said, never silent: a link held back, a name the other side cannot
// hold, a folder in the way.
TEST(SyncSides, PathsHeldBackAreNamed) {
    test::CaseBlindDisk disk;
    if (!disk.ok()) {
        GTEST_SKIP() << disk.reason();
    }
    TempDir tmp;
    const double t0 = now_seconds() - 100000;
    const fs::path a = tmp.path() / "A";
    const fs::path b = disk.path() / "B";
    BackupSet set = sync_set("Said", tmp.str("A"), disk.str("B"), true);
    write_file(a / "a:b.txt", "colon", t0);
    write_file(a / "docs", "a file named docs", t0);
    write_file(b / "docs" / "inside.txt", "B's folder", t0);
    write_file(tmp.path() / "target.txt", "target", t0);
    fs::create_symlink(tmp.path() / "target.txt", a / "link.txt");
    Result result = run_sync(set, tmp.str("log"));
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_TRUE(result.message.find(", 1 links held back") != std::string::npos) << result.message;
    const std::string log = read_file(tmp.path() / "log");
    EXPECT_TRUE(log.find("link.txt' is a symbolic link in folder A") != std::string::npos) << log;
    bool not_allowed = false;
    bool in_the_way = false;
    for (const auto& error : result.errors) {
        not_allowed =
            not_allowed || error.find("a:b.txt': this name is not allowed on that file system") !=
                               std::string::npos;
        in_the_way = in_the_way || error.find("a folder is in the way") != std::string::npos;
    }
    EXPECT_TRUE(not_allowed) << log;
    EXPECT_TRUE(in_the_way) << log;
    EXPECT_EQ(read_file(b / "docs" / "inside.txt"), "B's folder");
    EXPECT_EQ(read_file(a / "docs"), "a file named docs");
}

}  // namespace
}  // namespace trovalen
