// Two-way sync under events only POSIX tests can stage here: a process killed mid-sync, and a
// file that refuses deletion.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "core/common/date_time.h"
#include "core/engine/backup_engine.h"
#include "platform/process.h"
#include "test_support.h"

namespace trovalen {
namespace {

namespace fs = std::filesystem;
using test::iso_at;
using test::now_seconds;
using test::read_file;
using test::TempDir;
using test::write_file;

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

std::string big(char fill, std::size_t size, int i) {
    std::string text(size, fill);
    text.replace(0, std::to_string(i).size(), std::to_string(i));
    return text;
}

// Every file below root with its content.
std::map<std::string, std::string> contents(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            files[fs::relative(entry.path(), root).string()] = read_file(entry.path());
        }
    }
    return files;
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
        BackupSet set;
        set.name = "Crash";
        set.sources = {tmp.str("A")};
        set.destination = tmp.str("B");
        set.sync_deletions = true;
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

TEST(SyncDeniedDeletion, ReportsTheLockHint) {
    TempDir tmp;
    const double t0 = now_seconds() - 100000;
    BackupSet set;
    set.name = "Locked";
    set.sources = {tmp.str("A")};
    set.destination = tmp.str("B");
    set.sync_deletions = true;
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

}  // namespace
}  // namespace trovalen
