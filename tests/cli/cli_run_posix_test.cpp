// trovalen-cli run under signals and without privileges: what a killed or stopped run leaves
// behind, and per-file errors from denied access.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "cli_program.h"
#include "cli_spawn_posix.h"
#include "core/common/safe_text.h"
#include "core/config/config.h"
#include "platform/files.h"
#include "test_support.h"

namespace trovalen {
namespace {

using namespace test;

void make_big_file(const fs::path& path, int mebibytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, 'b');
    for (int i = 0; i < mebibytes; ++i) {
        // Marks each block with its number so that neighbours differ. The cast keeps the low eight
        // bits: block 256 starts with the same byte as block 0, so in a file of 1024 blocks each
        // mark occurs four times.
        block[0] = static_cast<char>(i);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

// Until the run has a temporary copy in folder, or has ended.
bool wait_for_copy(const fs::path& folder, pid_t pid) {
    // Polls without a pause: the caller signals the run as soon as this returns, and the shorter
    // that gap, the likelier the copy is still going on.
    for (;;) {
        if (!test::temporary_copies(folder).empty()) {
            return true;
        }
        int status = 0;
        // With WNOHANG, waitpid() gives 0 while the run goes on and its pid once it has ended.
        // That call also reaps it, so after false the caller must not signal or wait for this pid
        // again; the tests here skip at that point.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return false;
        }
    }
}

// Every scheduled or scripted run starts the program anew; the HTTP client and its TLS
// libraries belong to the window's update path, so the command-line program never loads them.
TEST(CliStartPosix, LoadsNoHttpOrTlsLibrary) {
    if (std::getenv("TROVALEN_CLI") == nullptr) {
        GTEST_SKIP() << "TROVALEN_CLI is not set";
    }
    // The dynamic loader then lists the objects the program loads, and stops before main.
    ::setenv("LD_TRACE_LOADED_OBJECTS", "1", 1);
    // The child inherits the variable from this process. It is unset right after, or later
    // programs started from here would be listed instead of run.
    const platform::ProcessResult listed = test::cli({});
    ::unsetenv("LD_TRACE_LOADED_OBJECTS");
    // Without this check, a loader that ignores the variable would give output with none of the
    // names below, and the test would pass without having looked at anything.
    if (listed.output.find("libc.so") == std::string::npos) {
        GTEST_SKIP() << "this system's dynamic loader does not list loaded objects";
    }
    for (const char* library : {"libcurl", "libssl", "libcrypto", "libgnutls", "libnghttp"}) {
        EXPECT_EQ(listed.output.find(library), std::string::npos) << library << "\n"
                                                                  << listed.output;
    }
}

// A source of one big file and a destination that holds an older file of that name. The tests
// start a run in the background, wait until its temporary copy appears, then signal it, so they
// act in the middle of a replacement.
class CliRunPosixTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("TROVALEN_CLI") == nullptr) {
            GTEST_SKIP() << "TROVALEN_CLI is not set";
        }
        make_big_file(tmp.path() / "src" / "big.bin", 1024);
        write_file(tmp.path() / "dest" / "big.bin", "old contents");
    }
    std::vector<std::string> args() const {
        return {"run",    "--source", tmp.str("src"), "--dest",          tmp.str("dest"),
                "--mode", "full",     "--log",        tmp.str("run.log")};
    }
    fs::path dest() const { return tmp.path() / "dest"; }

    TempDir tmp;
};

TEST_F(CliRunPosixTest, StopSignalsCancelTheRunAndLeaveNoTemporaryFile) {
    // Both signals use the same folders, so the second round relies on the first: a temporary copy
    // left behind would make wait_for_copy() return at once, before the new run had started
    // copying.
    for (int signal_number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal_number);
        const pid_t pid = spawn_cli(args(), tmp.str("out.txt"));
        if (!wait_for_copy(dest(), pid)) {
            GTEST_SKIP() << "the copy ended before it could be interrupted";
        }
        ::kill(pid, signal_number);
        EXPECT_EQ(wait_exit(pid), 1) << read_file(tmp.path() / "out.txt");
        EXPECT_TRUE(test::temporary_copies(dest()).empty());
        EXPECT_EQ(read_file(tmp.path() / "dest" / "big.bin"), "old contents");
        EXPECT_NE(read_file(tmp.path() / "out.txt").find("Backup cancelled."), std::string::npos);
    }
}

TEST_F(CliRunPosixTest, KilledRunLeavesTheOldFileAndTheNextRunRemovesTheLeftover) {
    const pid_t pid = spawn_cli(args(), tmp.str("out.txt"));
    if (!wait_for_copy(dest(), pid)) {
        GTEST_SKIP() << "the copy ended before it could be killed";
    }
    ::kill(pid, SIGKILL);
    wait_exit(pid);
    EXPECT_EQ(read_file(tmp.path() / "dest" / "big.bin"), "old contents");
    // SIGKILL cannot be caught, so the run has no chance to clean up: exactly one temporary copy
    // stays beside the old file. The size check at the end then shows that the second run replaced
    // that file: 1024u << 20 is 1073741824 bytes, against the 12 of "old contents".
    EXPECT_EQ(test::temporary_copies(dest()).size(), 1u);

    EXPECT_EQ(wait_exit(spawn_cli(args(), tmp.str("out2.txt"))), 0)
        << read_file(tmp.path() / "out2.txt");
    EXPECT_TRUE(test::temporary_copies(dest()).empty());
    EXPECT_EQ(fs::file_size(tmp.path() / "dest" / "big.bin"), 1024u << 20);
}

// Random SIGKILLs while a run replaces every file of a tree, one at a time and on 8 threads:
// whenever a run dies, each destination file is whole, the old version or the new one; a normal
// run afterwards brings every file to the new version, leaves no temporary copy, and the run
// after it copies nothing.
TEST(CliRunKills, RandomKillsLeaveOldOrNewFilesAndTheNextRunConverges) {
    if (std::getenv("TROVALEN_CLI") == nullptr) {
        GTEST_SKIP() << "TROVALEN_CLI is not set";
    }
    for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        TempDir tmp;
        const fs::path src = tmp.path() / "src";
        const fs::path dest = tmp.path() / "dest";
        // Old and new versions: some sizes change, some stay (only the bytes and time move).
        std::map<std::string, std::pair<std::string, std::string>> versions;
        for (int i = 0; i < 120; ++i) {
            const std::string name = "d" + std::to_string(i % 6) + "/f" + std::to_string(i);
            // Six files, those with i of 0, 20, 40 and so on to 100, have 3 MiB; the others run
            // from 1037 bytes (i = 1) to 5403 (i = 119). A kill can thus fall inside a long copy
            // or between short ones.
            const std::size_t size = i % 20 == 0 ? (3u << 20) : 1000u + 37u * i;
            // Old bytes are lower-case and new ones upper-case letters, so no content can pass for
            // both versions. For i = 2 both have 1074 bytes, 'c' then 'C'; for i = 3 there are
            // 1111 of 'd', then 1122 of 'D'.
            versions[name] = {
                std::string(size, static_cast<char>('a' + i % 13)),
                std::string(i % 2 == 0 ? size : size + 11, static_cast<char>('A' + i % 17))};
        }
        for (const auto& [name, both] : versions) {
            write_file(src / name, both.first, 1600000000);
        }
        const std::vector<std::string> args = {
            "run",         "--source",        test::utf8(src),
            "--dest",      test::utf8(dest),  "--mode",
            "incremental", "--threads",       std::to_string(threads),
            "--log",       tmp.str("run.log")};
        ASSERT_EQ(wait_exit(spawn_cli(args, tmp.str("out.txt"))), 0)
            << read_file(tmp.path() / "out.txt");
        for (const auto& [name, both] : versions) {
            write_file(src / name, both.second, 1700000000);
        }
        // A run's length on this machine, to kill at random moments within it.
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(wait_exit(spawn_cli(args, tmp.str("out.txt"), {}, {})), 0);
        const auto length = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
        for (const auto& [name, both] : versions) {
            write_file(dest / name, both.first, 1600000000);  // back to the old versions
        }
        // Removed with the results of the timed run, as the files it was written for have just
        // been put back by hand. fs::remove() returns false rather than throwing when there is no
        // such file.
        fs::remove(dest / ".trovalen_index.bin");

        // A fixed seed, different for the two thread counts, repeats the engine's sequence from
        // one test run to the next. The moments of the kills still vary, since the delays are
        // scaled to the length just measured.
        std::mt19937 random(static_cast<unsigned>(threads));
        // The destination is not reset between kills, so each run starts from the mix of old and
        // new files, and any temporary copies, that the one before left.
        for (int kill = 0; kill < 8; ++kill) {
            SCOPED_TRACE(kill);
            const pid_t pid = spawn_cli(args, tmp.str("out.txt"));
            std::this_thread::sleep_for(std::chrono::microseconds(
                std::uniform_int_distribution<long long>(0, length)(random)));
            ::kill(pid, SIGKILL);
            // A run that finished before the signal is still unreaped, so its pid cannot have
            // passed to another process and the kill does nothing. Waiting here ensures that no
            // thread of the run still writes while the files are read.
            wait_exit(pid);
            for (const auto& [name, both] : versions) {
                const std::string content = read_file(dest / name);
                // Compared with == inside EXPECT_TRUE, so a failure prints the name and a size and
                // not up to 3 MiB of letters.
                EXPECT_TRUE(content == both.first || content == both.second)
                    << name << " holds " << content.size() << " bytes of neither version";
            }
        }
        ASSERT_EQ(wait_exit(spawn_cli(args, tmp.str("out.txt"))), 0)
            << read_file(tmp.path() / "out.txt");
        for (const auto& [name, both] : versions) {
            EXPECT_TRUE(read_file(dest / name) == both.second) << name;
        }
        EXPECT_TRUE(test::temporary_copies(dest).empty());
        ASSERT_EQ(wait_exit(spawn_cli(args, tmp.str("out.txt"))), 0);
        const std::string last = read_file(tmp.path() / "out.txt");
        // The leading space matters: "10 files copied, 0 errors" contains the text from its first
        // "0" on, but not with a space before it.
        EXPECT_NE(last.find(" 0 files copied, 0 errors"), std::string::npos) << last;
    }
}

TEST_F(CliRunPosixTest, RunOfAStoredSetAddsItsLastRunToWhatOthersSavedMeanwhile) {
    BackupSet running = BackupSet::make_new();
    running.name = "Big";
    running.sources = {tmp.str("src")};
    running.destination = tmp.str("dest");
    running.mode = BackupMode::full;
    // This set exists to be deleted during the run. Were the run to write back the list it read at
    // its start, this set would return and the added one would vanish.
    BackupSet deleted = BackupSet::make_new();
    platform::remove_quietly(config_file_path());
    {
        ConfigManager config;
        config.load();
        ASSERT_TRUE(config.add_set(running));
        ASSERT_TRUE(config.add_set(deleted));
        Settings settings = config.get_settings();
        settings.log_file_path = tmp.str("run.log");
        ASSERT_TRUE(config.update_settings(settings));
    }
    // Source and destination are named only in the stored set, so once a temporary copy shows up
    // the program must have read the configuration, and the edits below come after that.
    const pid_t pid = spawn_cli({"run", running.id}, tmp.str("out.txt"));
    if (!wait_for_copy(dest(), pid)) {
        GTEST_SKIP() << "the copy ended before the configuration could be changed";
    }
    // Held still while the window (here: a store of the test's own) edits the configuration.
    ::kill(pid, SIGSTOP);
    BackupSet added = BackupSet::make_new();
    {
        ConfigManager window;
        window.load();
        ASSERT_TRUE(window.add_set(added));
        ASSERT_TRUE(window.delete_set(deleted.id));
    }
    ::kill(pid, SIGCONT);
    EXPECT_EQ(wait_exit(pid), 0) << read_file(tmp.path() / "out.txt");

    ConfigManager after;
    after.load();
    const auto sets = after.get_sets();
    // Three things have to come together here: the run's set with its last run, the added set
    // equal to what was saved, and the deleted set still gone.
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].id, running.id);
    EXPECT_TRUE(sets[0].last_run.has_value());
    EXPECT_EQ(sets[1], added);
}

TEST(CliRunNames, OddFileNamesReachTheLogAndTheTerminalEscaped) {
    if (std::getenv("TROVALEN_CLI") == nullptr) {
        GTEST_SKIP() << "TROVALEN_CLI is not set";
    }
    TempDir tmp;
    // POSIX names are bytes: none of these is refused by the file system.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"latin1 caf\xE9.txt", "latin1 caf\\xe9.txt"},
        {"sep\xE2\x80\xA8[2026-01-01 00:00:00] [Forged] Completed.txt",
         "sep\\u2028[2026-01-01 00:00:00] [Forged] Completed.txt"},
        {"next\xC2\x85line.txt", "next\\u0085line.txt"},
        {"esc\x1B]0;owned\x07\x1B[2J.txt", "esc\\x1b]0;owned\\x07\\x1b[2J.txt"},
        {"new\nline.txt", "new\\nline.txt"},
    };
    for (const auto& [raw, escaped] : names) {
        write_file(tmp.path() / "src" / raw, "x");
        // A folder with a file in it stands where each copy should land, so a file cannot take its
        // place. The failures are wanted: they are what brings each name into the log and the
        // output.
        write_file(tmp.path() / "dest" / raw / "in the way", "x");  // every copy fails
    }
    const auto result = test::cli({"run", "--source", tmp.str("src"), "--dest", tmp.str("dest"),
                                   "--mode", "full", "--log", tmp.str("run.log")});
    EXPECT_EQ(result.exit_code, 4) << result.output;
    const std::string log = read_file(tmp.path() / "run.log");
    for (const auto& [raw, escaped] : names) {
        SCOPED_TRACE(escaped);
        // The log puts the name at the end of a line and the error, indented by two spaces, on the
        // next; the terminal has both on one line with a colon between.
        EXPECT_NE(log.find(escaped + "\r\n  "), std::string::npos) << log;
        EXPECT_NE(result.output.find(escaped + ": "), std::string::npos) << result.output;
    }
    // Every line of the log and of the output is valid UTF-8 without a control character left.
    for (const std::string& text : {log, result.output}) {
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            end = end == std::string::npos ? text.size() : end;
            std::string line = text.substr(start, end - start);
            // The log ends its lines with CR LF. Just that one CR is taken off, so a CR anywhere
            // else in the line still fails the check.
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            // Text with nothing left to escape comes back unchanged. A raw line feed would only
            // split the line here; the searches for the escaped names above are what catch it.
            EXPECT_EQ(escape_controls(line), line);
            start = end + 1;
        }
    }
}

TEST(CliSpecialFiles, FifoAsLogOrConfigurationNeitherHangsNorIsWritten) {
    if (std::getenv("TROVALEN_CLI") == nullptr) {
        GTEST_SKIP() << "TROVALEN_CLI is not set";
    }
    TempDir tmp;
    write_file(tmp.path() / "src" / "a.txt", "alpha");
    const std::string fifo = tmp.str("log.fifo");
    // Opening a FIFO for writing normally blocks until someone opens it for reading, and nobody
    // does here: a program that opened it without looking would hang, and the test with it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Named by --log, it is refused before the run, as any log that cannot be appended to.
    const auto refused =
        test::cli({"run", "--source", tmp.str("src"), "--dest", tmp.str("dest"), "--log", fifo});
    EXPECT_EQ(refused.exit_code, 2) << refused.output;
    EXPECT_NE(refused.output.find("not a regular file: " + fifo), std::string::npos)
        << refused.output;
    EXPECT_FALSE(platform::exists(tmp.str("dest")));

    // As the settings' log it cannot be written, like an unwritable one: the run itself goes on
    // and ends, warned of before and saying so in its result.
    {
        ConfigManager config;
        Settings settings = config.get_settings();
        settings.log_file_path = fifo;
        ASSERT_TRUE(config.update_settings(settings));
    }
    // No --log this time, so the path comes from the settings. A log that fails does not change
    // the exit status: the run ends with 0.
    const auto run = test::cli({"run", "--source", tmp.str("src"), "--dest", tmp.str("dest")});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(read_file(tmp.path() / "dest" / "a.txt"), "alpha");
    EXPECT_NE(run.output.find("trovalen-cli: warning: the log cannot be appended to: "),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("The log could not be written ("), std::string::npos) << run.output;

    // A FIFO where the configuration should be is a configuration error, not a hang.
    platform::remove_quietly(config_file_path());
    ASSERT_EQ(::mkfifo(config_file_path().c_str(), 0600), 0);
    const auto list = test::cli({"list"});
    EXPECT_EQ(list.exit_code, 3) << list.output;
    EXPECT_NE(list.output.find("not a regular file"), std::string::npos) << list.output;
    platform::remove_quietly(config_file_path());
}

TEST(CliRunFullDisk, FullDiskIsAPerFileErrorAndLeavesNoPartialFile) {
    // A 1 MiB file system in a mount namespace of the test's own: it exists only for the
    // shell below and goes with it.
    if (std::getenv("TROVALEN_CLI") == nullptr) {
        GTEST_SKIP() << "TROVALEN_CLI is not set";
    }
    if (!test::running_as_root() || ::access("/usr/bin/unshare", X_OK) != 0) {
        GTEST_SKIP() << "a small private file system needs root and unshare";
    }
    TempDir tmp;
    write_file(tmp.path() / "small" / "a.txt", "fits");
    make_big_file(tmp.path() / "small" / "big.bin", 2);
    write_file(tmp.path() / "small" / "z.txt", "fits too");
    fs::create_directories(tmp.path() / "full");
    // The shell sees $1 as the mount point, $2 the program, $3 the source, $4 the log, $5 the
    // output and $6 the listing; $3 to $6 lie outside the mount and outlive it. The listing is
    // made inside, since the mount ends with the shell, and the run's status is saved first
    // because ls would overwrite $?. Status 99 marks a failed mount.
    const std::string script =
        "mount -t tmpfs -o size=1m trovalen-test \"$1\" || exit 99; \"$2\" run --source \"$3\" "
        "--dest \"$1/dest\" --mode full --log \"$4\" > \"$5\" 2>&1; status=$?; "
        "ls -A \"$1/dest\" > \"$6\"; exit $status";
    // spawn_cli() puts the program last: the shell finds it as $7 and the paths before it.
    const pid_t pid = spawn_cli({}, tmp.str("spawn.txt"),
                                {"/usr/bin/unshare", "-m", "sh", "-c", script, "sh",
                                 tmp.str("full"), std::getenv("TROVALEN_CLI"), tmp.str("small"),
                                 tmp.str("run.log"), tmp.str("out.txt"), tmp.str("listing.txt")});
    const int status = wait_exit(pid);
    if (status == 99) {
        GTEST_SKIP() << "no tmpfs mount possible here: " << read_file(tmp.path() / "spawn.txt");
    }
    const std::string output = read_file(tmp.path() / "out.txt");
    EXPECT_EQ(status, 4) << output;  // completed, with per-file errors
    EXPECT_NE(output.find("2 files copied, 1 errors"), std::string::npos) << output;
    // ls -A also names hidden files, so a temporary copy under any name would show up here.
    EXPECT_EQ(read_file(tmp.path() / "listing.txt"), "a.txt\nz.txt\n");
}

// The guards judge where things are, not how they were typed: relative spellings from the
// folder the run starts in, "..", and links on the way to a source or to the data folder.
TEST(CliRunSpellings, DestinationDataFolderAndSnapshotRootAreFoundHoweverSpelled) {
    if (std::getenv("TROVALEN_CLI") == nullptr) {
        GTEST_SKIP() << "TROVALEN_CLI is not set";
    }
    TempDir tmp;
    const fs::path w = fs::canonical(tmp.path());
    const fs::path home = fs::path(std::getenv("HOME"));
    fs::create_directories(home / "Documents" / "Trovalen");
    // notes.txt lies beside the data folder: it has to be copied, which shows that just the data
    // folder is left out and not the whole of Documents.
    write_file(home / "Documents" / "notes.txt", "mine");
    write_file(home / "Documents" / "Trovalen" / "backup_config.json", "{}");
    write_file(w / "src" / "a.txt", "alpha");
    write_file(w / "src2" / "a.txt", "alpha");
    write_file(w / "real" / "src" / "a.txt", "alpha");
    fs::create_directories(w / "deep");
    fs::create_directory_symlink(w / "real", w / "link");
    fs::create_directory_symlink(home, w / "homelink");

    // The expected paths are absolute, whatever folder the run starts in. bk/bk is what a run
    // would make that had copied its own destination, and Trovalen is the data folder. In the last
    // case the snapshot root for bk is Timestamp_bk beside it, so a plain bk must not appear.
    const struct {
        const char* name;
        fs::path cwd;
        std::vector<std::string> args;
        std::vector<fs::path> present;
        std::vector<fs::path> absent;
    } cases[] = {
        {"relative destination inside the source",
         w,
         {"--source", (w / "src").string(), "--dest", "src/bk"},
         {w / "src" / "bk" / "a.txt"},
         {w / "src" / "bk" / "bk"}},
        {"both spelled with ..",
         w / "deep",
         {"--source", "../src2", "--dest", "../deep/../src2/bk"},
         {w / "src2" / "bk" / "a.txt"},
         {w / "src2" / "bk" / "bk"}},
        {"source reached through a link",
         w,
         {"--source", (w / "link" / "src").string(), "--dest",
          (w / "real" / "src" / "bk").string()},
         {w / "real" / "src" / "bk" / "a.txt"},
         {w / "real" / "src" / "bk" / "bk"}},
        {"relative source under the home folder",
         home,
         {"--source", "Documents", "--dest", (w / "out").string()},
         {w / "out" / "notes.txt"},
         {w / "out" / "Trovalen"}},
        {"data folder reached through a link",
         w,
         {"--source", (w / "homelink" / "Documents").string(), "--dest", (w / "out2").string()},
         {w / "out2" / "notes.txt"},
         {w / "out2" / "Trovalen"}},
        {"one-component destination with snapshots",
         w,
         {"--source", (w / "real" / "src" / "a.txt").string(), "--dest", "bk", "--snapshots",
          "timestamp_only"},
         {w / "Timestamp_bk"},
         {w / "bk"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"run", "--mode", "incremental", "--log",
                                         (w / "run.log").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Twice: a destination walked as part of its source would nest one level deeper.
        for (int run = 0; run < 2; ++run) {
            const int status =
                wait_exit(spawn_cli(args, (w / "out.txt").string(), {}, c.cwd.string()));
            const std::string output = read_file(w / "out.txt");
            ASSERT_EQ(status, 0) << output;
        }
        for (const auto& path : c.present) {
            EXPECT_TRUE(fs::exists(path)) << path;
        }
        for (const auto& path : c.absent) {
            EXPECT_FALSE(fs::exists(path)) << path;
        }
    }
}

TEST(CliRunSpellings, DestinationInsideTheSourceInAnotherLetterCaseOnACaseBlindDisk) {
    if (std::getenv("TROVALEN_CLI") == nullptr) {
        GTEST_SKIP() << "TROVALEN_CLI is not set";
    }
    test::CaseBlindDisk disk;
    if (!disk.ok()) {
        GTEST_SKIP() << disk.reason();
    }
    TempDir tmp;
    write_file(disk.path() / "Src" / "a.txt", "alpha");
    // The destination is named src/BK under a source named Src. A comparison of the bytes finds no
    // common folder, yet on this disk both lead to the same one.
    const std::vector<std::string> args = {
        "run",    "--source",    disk.str("Src"), "--dest",          disk.str("src/BK"),
        "--mode", "incremental", "--log",         tmp.str("run.log")};
    // The first run creates BK inside the source; the second would copy it into BK/BK if the two
    // spellings were not matched.
    for (int run = 0; run < 2; ++run) {
        const int status = wait_exit(spawn_cli(args, tmp.str("out.txt")));
        ASSERT_EQ(status, 0) << read_file(tmp.path() / "out.txt");
    }
    EXPECT_TRUE(fs::exists(disk.path() / "Src" / "BK" / "a.txt"));
    EXPECT_FALSE(fs::exists(disk.path() / "Src" / "BK" / "BK"));
}

// A dry run asks a case-blind side as the run does, so it plans what the run does: two names
// that side cannot tell apart are planned as nothing, not as two copies the run then refuses.
TEST(CliRunSpellings, DryRunPlansWhatTheSyncDoesOnACaseBlindSide) {
    if (std::getenv("TROVALEN_CLI") == nullptr) {
        GTEST_SKIP() << "TROVALEN_CLI is not set";
    }
    test::CaseBlindDisk disk;
    if (!disk.ok()) {
        GTEST_SKIP() << disk.reason();
    }
    TempDir tmp;
    write_file(tmp.path() / "A" / "Note.txt", "upper");
    write_file(tmp.path() / "A" / "note.txt", "lower");
    write_file(tmp.path() / "A" / "plain.txt", "plain");
    fs::create_directories(disk.path() / "B");
    std::vector<std::string> args = {"run",    "--source",    tmp.str("A"),
                                     "--dest", disk.str("B"), "--mode",
                                     "sync",   "--log",       tmp.str("run.log")};
    std::vector<std::string> dry = args;
    dry.push_back("--dry-run");
    ASSERT_EQ(wait_exit(spawn_cli(dry, tmp.str("dry.txt"))), 0)
        << read_file(tmp.path() / "dry.txt");
    const std::string planned = read_file(tmp.path() / "dry.txt");
    // "ote.txt" matches either spelling, Note.txt or note.txt.
    EXPECT_EQ(planned.find("ote.txt"), std::string::npos) << planned;
    EXPECT_NE(planned.find("plain.txt"), std::string::npos) << planned;
    EXPECT_TRUE(fs::is_empty(disk.path() / "B"));
    wait_exit(spawn_cli(args, tmp.str("out.txt")));
    EXPECT_TRUE(fs::exists(disk.path() / "B" / "plain.txt"));
    // On this disk a lookup in one case finds a file stored in the other, so one check covers both
    // names.
    EXPECT_FALSE(fs::exists(disk.path() / "B" / "note.txt"));
}

// Denied access needs a user whom permission bits stop: as root the run drops to nobody.
class CliDeniedAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("TROVALEN_CLI") == nullptr) {
            GTEST_SKIP() << "TROVALEN_CLI is not set";
        }
        // Root passes permission bits, so the program is started through setpriv with user and
        // group 65534. --clear-groups drops the groups inherited from root, which could still
        // grant access. For an ordinary user prefix stays empty and the program starts directly.
        if (test::running_as_root()) {
            if (::access("/usr/bin/setpriv", X_OK) != 0) {
                GTEST_SKIP() << "running as root without setpriv: permission bits deny nothing";
            }
            prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        }
        // The unprivileged run needs every folder on the way open to it, and its own home.
        for (fs::path p = tmp.path().parent_path(); p != p.root_path(); p = p.parent_path()) {
            // Passing through a folder needs its execute bit for others; one closed parent would
            // make the run fail for a reason the test does not mean. The loop checks from the
            // temporary folder's parent up to just below the root.
            if ((fs::status(p).permissions() & fs::perms::others_exec) == fs::perms::none) {
                GTEST_SKIP() << p << " cannot be passed by an unprivileged user";
            }
        }
        // The run inherits HOME, and root's own home would usually be closed to it. This one is
        // open, and the tests also keep their logs in it.
        fs::create_directories(tmp.path() / "home");
        fs::permissions(tmp.path(), fs::perms::all);
        fs::permissions(tmp.path() / "home", fs::perms::all);
        ::setenv("HOME", tmp.str("home").c_str(), 1);
    }
    // saved_home is filled when the fixture is constructed, before SetUp() changes HOME. HOME
    // belongs to the whole process, so without this the next test would get a path in this test's
    // temporary folder.
    void TearDown() override {
        if (!saved_home.empty()) {
            ::setenv("HOME", saved_home.c_str(), 1);
        }
    }
    // Opens a tree to the unprivileged user, folders 0777 and files 0666. It resets modes
    // throughout, so a test must call it before it closes single entries. The iterator does not
    // visit root itself, hence the line for it.
    void open_tree(const fs::path& root) {
        fs::permissions(root, fs::perms::all);
        for (auto& entry : fs::recursive_directory_iterator(root)) {
            fs::permissions(entry.path(), entry.is_directory() ? fs::perms::all : fs::perms(0666));
        }
    }

    TempDir tmp;
    std::vector<std::string> prefix;
    std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
};

TEST_F(CliDeniedAccessTest, UnreadableFileAndReadOnlyFolderArePerFileErrors) {
    write_file(tmp.path() / "src" / "ok.txt", "fine");
    write_file(tmp.path() / "src" / "secret.txt", "no entry");
    write_file(tmp.path() / "src" / "locked" / "inside.txt", "cannot land");
    fs::create_directories(tmp.path() / "dest" / "locked");
    open_tree(tmp.path() / "src");
    open_tree(tmp.path() / "dest");
    fs::permissions(tmp.path() / "src" / "secret.txt", fs::perms::none);
    fs::permissions(tmp.path() / "dest" / "locked", fs::perms(0555));

    const pid_t pid = spawn_cli({"run", "--source", tmp.str("src"), "--dest", tmp.str("dest"),
                                 "--mode", "full", "--log", tmp.str("home/run.log")},
                                tmp.str("out.txt"), prefix);
    const int status = wait_exit(pid);
    const std::string output = read_file(tmp.path() / "out.txt");
    EXPECT_EQ(status, 4) << output;  // completed, with per-file errors
    // ok.txt is the one copied; secret.txt cannot be read and locked/inside.txt cannot be created,
    // which makes two errors.
    EXPECT_NE(output.find("1 files copied, 2 errors"), std::string::npos) << output;
    EXPECT_NE(output.find("PermissionError"), std::string::npos) << output;
    EXPECT_EQ(read_file(tmp.path() / "dest" / "ok.txt"), "fine");
    EXPECT_FALSE(fs::exists(tmp.path() / "dest" / "secret.txt"));
    EXPECT_TRUE(test::temporary_copies(tmp.path() / "dest").empty());
    EXPECT_FALSE(fs::exists(tmp.path() / "dest" / "locked" / "inside.txt"));
    const std::string log = read_file(tmp.path() / "home" / "run.log");
    EXPECT_NE(log.find("secret.txt\r\n  PermissionError: "), std::string::npos) << log;
    fs::permissions(tmp.path() / "dest" / "locked", fs::perms::all);
}

TEST_F(CliDeniedAccessTest, WhatCannotBeReadIsCountedLoggedAndNeverTakenAsEmpty) {
    write_file(tmp.path() / "src" / "ok.txt", "fine");
    write_file(tmp.path() / "src" / "locked" / "inside.txt", "cannot be listed");
    write_file(tmp.path() / "src" / "blind" / "f.txt", "listed, but no status");
    write_file(tmp.path() / "src" / "blind" / "sub" / "g.txt", "under a folder not entered");
    write_file(tmp.path() / "src" / "unseen" / "x.txt", "its destination cannot be listed");
    fs::create_directories(tmp.path() / "dest" / "unseen");
    open_tree(tmp.path() / "src");
    open_tree(tmp.path() / "dest");
    fs::permissions(tmp.path() / "src" / "locked", fs::perms::none);
    // On a folder the read bit gives the names and the execute bit access to the entries. 0644
    // therefore leaves f.txt and sub visible by name but not reachable, which counts as two
    // errors.
    fs::permissions(tmp.path() / "src" / "blind", fs::perms(0644));    // names, no status
    fs::permissions(tmp.path() / "dest" / "unseen", fs::perms(0333));  // writable, not listable
    const std::vector<std::string> run = {"run",         "--source",      tmp.str("src"),
                                          "--dest",      tmp.str("dest"), "--mode",
                                          "incremental", "--log",         tmp.str("home/run.log")};
    // Every unreadable thing, by the path the log names it and its line of text.
    const struct {
        fs::path path;
        const char* text;
    } unreadable[] = {
        {tmp.path() / "src" / "locked", "  PermissionError: Permission denied: '"},
        {tmp.path() / "src" / "blind" / "f.txt", "  PermissionError: Permission denied: '"},
        {tmp.path() / "src" / "blind" / "sub", "  PermissionError: Permission denied: '"},
        {tmp.path() / "dest" / "unseen",
         "  PermissionError: 1 files not copied, the destination could not be read: "},
    };

    // The second run meets the destination through its index cache: still not empty.
    for (const char* expected : {"1 files copied, 4 errors", "0 files copied, 4 errors"}) {
        // The four errors are locked, blind/f.txt, blind/sub and dest/unseen. ok.txt is the one
        // file copied at first and needs no copy the second time, while the errors return in full.
        SCOPED_TRACE(expected);
        fs::remove(tmp.path() / "home" / "run.log");
        const int status = wait_exit(spawn_cli(run, tmp.str("out.txt"), prefix));
        const std::string output = read_file(tmp.path() / "out.txt");
        EXPECT_EQ(status, 4) << output;
        EXPECT_NE(output.find(expected), std::string::npos) << output;
        const std::string log = read_file(tmp.path() / "home" / "run.log");
        for (const auto& item : unreadable) {
            EXPECT_NE(log.find(item.path.string() + "\r\n" + item.text), std::string::npos)
                << item.path << "\n"
                << log;
        }
    }
    EXPECT_EQ(read_file(tmp.path() / "dest" / "ok.txt"), "fine");
    // x.txt could be read, and 0333 would even let it be created; it stays out because the run
    // could not see what the folder held already.
    EXPECT_FALSE(fs::exists(tmp.path() / "dest" / "unseen" / "x.txt"));

    // The size estimate leaves the same three source entries out, and says so.
    const int status = wait_exit(spawn_cli({"size", tmp.str("src")}, tmp.str("out.txt"), prefix));
    const std::string output = read_file(tmp.path() / "out.txt");
    EXPECT_EQ(status, 4) << output;
    // 4 bytes of ok.txt ("fine") and 32 of unseen/x.txt, 36 together. The closed dest/unseen does
    // not matter here, as size is given the source alone.
    EXPECT_NE(output.find("(" + std::to_string(4 + 32) + " bytes)"), std::string::npos) << output;
    EXPECT_NE(output.find("3 folders or files could not be read"), std::string::npos) << output;

    fs::permissions(tmp.path() / "src" / "locked", fs::perms::all);
    fs::permissions(tmp.path() / "src" / "blind", fs::perms::all);
    fs::permissions(tmp.path() / "dest" / "unseen", fs::perms::all);
}

TEST_F(CliDeniedAccessTest, LastRunThatCannotBeSavedShowsInTheExitStatus) {
    write_file(tmp.path() / "src" / "ok.txt", "fine");
    open_tree(tmp.path() / "src");
    fs::create_directories(tmp.path() / "dest");
    fs::permissions(tmp.path() / "dest", fs::perms::all);
    // The configuration as the unprivileged user's own, in a data folder it can read but no
    // longer write.
    const fs::path data = tmp.path() / "home" / "Documents" / "Trovalen";
    BackupSet set = BackupSet::make_new();
    set.name = "Unrecorded";
    set.sources = {tmp.str("src")};
    set.destination = tmp.str("dest");
    set.mode = BackupMode::full;
    {
        ConfigManager config(test::utf8(data / "backup_config.json"));
        ASSERT_TRUE(config.add_set(set));
        Settings settings = config.get_settings();
        settings.log_file_path = tmp.str("home/run.log");
        ASSERT_TRUE(config.update_settings(settings));
    }
    // Done after the configuration is written, so that it covers those files too, and before the
    // folder is closed, since it would open it again.
    open_tree(tmp.path() / "home");
    // backup_config.json itself stays at 0666, but with 0555 the folder takes no new file and no
    // rename.
    fs::permissions(data, fs::perms(0555));
    const std::string before = read_file(data / "backup_config.json");

    const pid_t pid = spawn_cli({"run", set.id}, tmp.str("out.txt"), prefix);
    const int status = wait_exit(pid);
    const std::string output = read_file(tmp.path() / "out.txt");
    // The copy succeeded, as the file below shows; 3 reports the configuration that could not be
    // saved. Its text has to be the same as before, with no half-written state.
    EXPECT_EQ(status, 3) << output;
    EXPECT_NE(output.find("Settings Error: Could not save settings:"), std::string::npos) << output;
    EXPECT_EQ(read_file(tmp.path() / "dest" / "ok.txt"), "fine");
    EXPECT_EQ(read_file(data / "backup_config.json"), before);
    fs::permissions(data, fs::perms::all);
}

}  // namespace
}  // namespace trovalen
