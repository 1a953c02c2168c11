// The POSIX platform layer on real trees: name case and file systems' times, user folders, local
// time, processes, the desktop, HTTP and signatures (the file layer's own tests are in
// platform_*_posix_test.cpp, one a subject).
#include "http_test_server.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "platform/network.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/signature.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace trovalen::platform {
namespace {

using test::TempDir;

// The name folding agrees with an exFAT volume itself: a name looked up in another spelling
// finds the file exactly when the two fold alike.
TEST(PosixNameCase, FoldingAgreesWithAnExfatVolume) {
    // The comparison needs a volume that ignores case. Where the disk cannot be set up the test is
    // skipped with the disk's own reason, because an ordinary case-sensitive file system would
    // find only the exact spelling and say nothing about folding.
    test::CaseBlindDisk disk;
    if (!disk.ok()) {
        GTEST_SKIP() << disk.reason();
    }
    // The table does not say which pairs match, since the expected answer comes from the volume.
    // The names are written as UTF-8 bytes, so look-alike characters cannot be mixed up or changed
    // by an editor.
    const std::pair<const char*, const char*> pairs[] = {
        {"k", "\xE2\x84\xAA"},             // k, Kelvin sign
        {"i", "\xC4\xB0"},                 // i, İ
        {"i", "\xC4\xB1"},                 // i, ı
        {"\xC3\xA5", "\xE2\x84\xAB"},      // å, Angstrom sign
        {"\xC3\xA5", "\xC3\x85"},          // å, Å
        {"\xC3\x9F", "\xE1\xBA\x9E"},      // ß, ẞ
        {"\xCF\x83", "\xCF\x82"},          // σ, ς
        {"s", "\xC5\xBF"},                 // s, long s
        {"\xC2\xB5", "\xCE\xBC"},          // micro sign, μ
        {"\xC3\xBF", "\xC5\xB8"},          // ÿ, Ÿ
        {"\xE1\x83\x90", "\xE1\xB2\x90"},  // Georgian an, Mtavruli an
        {"\xC8\xBA", "\xE2\xB1\xA5"},      // Ⱥ, ⱥ
        {"Name", "nAME"},
    };
    int i = 0;
    for (const auto& [first, second] : pairs) {
        // A numbered folder for each pair keeps the lookups apart. Two pairs begin with "i" and
        // two with "å", and in a shared folder a file left by one pair could answer the lookup of
        // the next.
        const std::filesystem::path folder = disk.path() / std::to_string(i++);
        std::filesystem::create_directories(folder);
        test::write_file(folder / (std::string(first) + ".txt"), "x");
        const bool found = std::filesystem::exists(folder / (std::string(second) + ".txt"));
        // Two yes/no answers are compared, so the check passes when the file is found and the
        // names fold alike, and also when neither holds. A folding that merges too much fails here
        // just like one that merges too little.
        EXPECT_EQ(found, fold_letter_case(first) == fold_letter_case(second))
            << first << " / " << second;
    }
}

// Goes from the cheapest evidence to the dearest: the type name alone, then an ordinary temporary
// folder, then mounted disks whose type name is no help. The answer has three values: true for
// coarse, false for fine, and nullopt where the evidence does not decide.
TEST(PosixFileSystems, CoarseTimesByTypeAndByBehaviour) {
    // By type alone, where the name tells.
    const std::pair<const char*, std::optional<bool>> types[] = {{"vfat", true},
                                                                 {"msdos", true},
                                                                 {"exfat", true},
                                                                 {"FAT32", true},
                                                                 {"exFAT", true},
                                                                 {"ext4", false},
                                                                 {"tmpfs", false},
                                                                 {"NTFS", false},
                                                                 {"btrfs", false},
                                                                 {"fuseblk", std::nullopt},
                                                                 {"fuse.fusefat", std::nullopt},
                                                                 {"cifs", std::nullopt},
                                                                 {"", std::nullopt}};
    for (const auto& [type, coarse] : types) {
        // The whole optional is compared, so "not known" cannot pass for "false". A type such as
        // "fuseblk" has to stay undecided, because the mounts further down show that coarse times
        // can hide behind it.
        EXPECT_EQ(type_keeps_coarse_times(type), coarse) << type;
    }
    TempDir tmp;
    EXPECT_FALSE(file_system_type(tmp.str()).empty());
    // The second argument allows a probe of the folder; the empty disks below answer nothing
    // without it. The expected false also means that the temporary folder has to lie on a file
    // system with fine times.
    EXPECT_EQ(folder_keeps_coarse_times(tmp.str(), true), std::optional<bool>(false));
    // A missing folder is judged by the nearest one above it.
    EXPECT_EQ(folder_keeps_coarse_times(tmp.str("no/such/folder"), true),
              std::optional<bool>(false));

    // FAT and exFAT through FUSE: the mount shows "fuseblk" or "fuse.fusefat" and the FUSE
    // magic, so only what the file system does can tell.
    test::CaseBlindDisk exfat;
    test::FatLikeDisk fat;
    for (const auto& [root, ok, reason] : {std::tuple{exfat.str(), exfat.ok(), exfat.reason()},
                                           std::tuple{fat.str(), fat.ok(), fat.reason()}}) {
        // GTEST_SKIP would end the whole test, including the check of a disk that did come up. A
        // missing side is therefore only printed and passed over.
        if (!ok) {
            std::cout << "skipped a side: " << reason << "\n";
            continue;
        }
        // The type name must leave the question open here, or the answers below could come from
        // the name and would prove nothing about the probe or the files.
        EXPECT_FALSE(type_keeps_coarse_times(file_system_type(root)).has_value())
            << file_system_type(root);
        // An empty folder answers only through the probe, which leaves nothing behind.
        EXPECT_EQ(folder_keeps_coarse_times(root, false), std::nullopt) << root;
        EXPECT_EQ(folder_keeps_coarse_times(root, true), std::optional<bool>(true)) << root;
        std::vector<DirEntry> entries;
        // The listing has to succeed before its emptiness means anything: a failed call could
        // leave the vector empty and look like a folder the probe had tidied up.
        ASSERT_FALSE(list_directory(root, entries));
        EXPECT_TRUE(entries.empty());
        // Files the user wrote there answer without a probe.
        for (int i = 0; i < 8; ++i) {
            test::write_file(std::filesystem::path(root) / ("f" + std::to_string(i)), "x");
        }
        // This is the same call that gave nullopt while the folder was empty, so it is the files
        // just written that turn the answer into true.
        EXPECT_EQ(folder_keeps_coarse_times(root, false), std::optional<bool>(true)) << root;
    }
}

// The FAT imitation tests use where no FAT can be mounted: coarse below its root, and every
// time set there (by name, by a copy, with a file's metadata) kept in two-second steps.
TEST(PosixFiles, ImitatedFatKeepsTimesInTwoSecondSteps) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "fat" / "sub");
    test::write_file(tmp.path() / "src", "x");
    constexpr FileTime S = 1'000'000'000;
    // In seconds this is 1,700,000,001.5, which is neither whole nor even. Two-second steps must
    // move it down by 1.5 s to 1,700,000,000, so a file system that merely dropped the fraction
    // would be told apart, as it would give 1,700,000,001.
    const FileTime odd = 1'700'000'001 * S + S / 2;  // half a second past an odd second
    ASSERT_FALSE(set_file_time(tmp.str("src"), odd));
    FileStatus src;
    ASSERT_FALSE(file_status(tmp.str("src"), src, false));
    // If the real file system could not hold the half second, the comparisons at the end would
    // measure its rounding instead of the imitation's. This status is also the source for
    // copy_metadata below, so its time has to be exact.
    ASSERT_EQ(src.mtime, odd);

    // The imitation stays in force for the calls that follow until the empty path further down
    // ends it. The copy to "outside" is made in between on purpose, to show that a path beyond the
    // named folder keeps its full time.
    imitate_fat_times_below(tmp.str("fat"));
    EXPECT_EQ(folder_keeps_coarse_times(tmp.str("fat"), false), std::optional<bool>(true));
    EXPECT_EQ(folder_keeps_coarse_times(tmp.str("fat/sub"), false), std::optional<bool>(true));
    EXPECT_EQ(folder_keeps_coarse_times(tmp.str(), false), std::optional<bool>(false));
    CopyProgress progress;
    // The expected times rest on the copies carrying the time of "src". Without this they would
    // not have to be related to it at all.
    progress.copy_metadata = true;
    FileStatus seen;
    ASSERT_FALSE(copy_file_contents(tmp.str("src"), tmp.str("fat/sub/copied"), progress, seen));
    test::write_file(tmp.path() / "fat" / "stamped", "x");
    ASSERT_FALSE(copy_metadata(src, tmp.str("fat/stamped")));
    test::write_file(tmp.path() / "fat" / "set", "x");
    ASSERT_FALSE(set_file_time(tmp.str("fat/set"), odd));
    ASSERT_FALSE(copy_file_contents(tmp.str("src"), tmp.str("outside"), progress, seen));
    imitate_fat_times_below({});

    // For the three files under "fat" the expected time is odd minus 1.5 s, the even second
    // 1,700,000,000; "outside" keeps odd itself. The times are read after the imitation has ended,
    // so they are the ones really stored and not values rounded while reading.
    for (const auto& [name, expected] :
         {std::pair{"fat/sub/copied", odd - S - S / 2}, std::pair{"fat/stamped", odd - S - S / 2},
          std::pair{"fat/set", odd - S - S / 2}, std::pair{"outside", odd}}) {
        FileStatus status;
        ASSERT_FALSE(file_status(tmp.str(name), status, false)) << name;
        EXPECT_EQ(status.mtime, expected) << name;
    }
    // With the imitation off, the folder is judged by its real file system again, even though
    // "stamped" and "set" still hold even-second times in it.
    EXPECT_EQ(folder_keeps_coarse_times(tmp.str("fat"), false), std::optional<bool>(false));
}

TEST(PosixUserFolders, HomeTempExecutable) {
    EXPECT_EQ(home_dir(), std::getenv("HOME"));
    const char* tmpdir = std::getenv("TMPDIR");
    // Only an absolute TMPDIR is checked; an unset or relative one makes no claim about temp_dir
    // here. The value is normalized first, because the variable may be spelled with, for instance,
    // a slash at its end.
    if (tmpdir != nullptr && tmpdir[0] == '/') {
        EXPECT_EQ(temp_dir(), normalize_path(tmpdir));
    }
    const std::string exe = executable_path();
    EXPECT_TRUE(is_absolute_path(exe));
    // This ties the test to the name of its own executable, so renaming the build target means
    // changing the string here too.
    EXPECT_EQ(file_name(exe), "platform_posix_test");
}

TEST(PosixTime, LocalConversions) {
    const char* old_tz = std::getenv("TZ");
    // The value is copied before setenv runs, since changing the environment can invalidate the
    // pointer getenv returned. Afterwards old_tz serves only as a flag that TZ was set at all.
    const std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();

    // Times are nanoseconds since 1970 in UTC. The fraction of 123,456,789 ns is there to show the
    // cut to microseconds: 123,456 remains and the last 789 ns are dropped.
    const auto civil = to_local_time(1711846800LL * 1'000'000'000 + 123456789);
    // 2024-03-31 01:00:00 UTC is 03:00 CEST, just after the spring change.
    EXPECT_EQ(civil.year, 2024);
    EXPECT_EQ(civil.month, 3);
    EXPECT_EQ(civil.day, 31);
    EXPECT_EQ(civil.hour, 3);
    EXPECT_EQ(civil.minute, 0);
    EXPECT_EQ(civil.microsecond, 123456);

    // The way back yields 123,456,000 ns, because the civil time holds only microseconds; a round
    // trip therefore loses whatever lies below one microsecond.
    EXPECT_EQ(from_local_time({2024, 3, 31, 3, 0, 0, 123456}),
              1711846800LL * 1'000'000'000 + 123456000);
    // On this day the clocks jump from 02:00 straight to 03:00, so 02:30 names no moment. The
    // conversion must say so instead of sliding to a neighbouring hour, as mktime may do.
    EXPECT_EQ(from_local_time({2024, 3, 31, 2, 30, 0, 0}), std::nullopt) << "skipped hour";
    // 02:30 on 27 October 2024 happens twice; the first (CEST, UTC+2) is 00:30 UTC.
    EXPECT_EQ(from_local_time({2024, 10, 27, 2, 30, 0, 0}), 1729989000LL * 1'000'000'000);
    // 2025 is no leap year and hours end at 23. The C library's mktime would quietly carry these
    // over to 1 March and to the next midnight, so the conversion has to reject such fields
    // itself.
    EXPECT_EQ(from_local_time({2025, 2, 29, 12, 0, 0, 0}), std::nullopt);
    EXPECT_EQ(from_local_time({2025, 1, 1, 24, 0, 0, 0}), std::nullopt);

    const auto now = local_now();
    EXPECT_GE(now.year, 2024);

    // An unset TZ and an empty one mean different things to the C library, so the variable is
    // removed again when it was not set before. The tzset that follows makes the restored zone
    // count for later tests in the same process.
    if (old_tz) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

// ---------------------------------------------------------------------------------------------
// Processes

// A program missing from PATH; when a PATH folder cannot be searched (an unprivileged user under
// a root's PATH), the search reports that instead, as execvp does.
bool not_found(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::permission_denied;
}

TEST(PosixProcess, OutputAndExitStatus) {
    ProcessResult result;
    // run_process returns an error only when the program could not be run, and an error_code is
    // true on failure. A program that ran and exited with 7 is thus a success of the call, with
    // its status in the result.
    ASSERT_FALSE(run_process("sh", {"-c", "printf 'out\\n'; printf 'err\\n' >&2; exit 7"}, result));
    EXPECT_EQ(result.exit_code, 7);
    // Standard output and standard error end up in one string, in the order in which the program
    // wrote them.
    EXPECT_EQ(result.output, "out\nerr\n");

    // Arguments reach the program as they are: no shell splits or expands them.
    const std::vector<std::string> args = {"a b", "$HOME", "'q'", "*", "", "x;y"};
    ASSERT_FALSE(run_process(
        "printf",
        [&] {
            // The format goes first. printf repeats it for each further argument, so every one
            // appears in its own brackets: the empty argument shows up as "[]" instead of
            // vanishing, and "a b" stays one piece.
            std::vector<std::string> v = {"[%s]"};
            v.insert(v.end(), args.begin(), args.end());
            return v;
        }(),
        result));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, "[a b][$HOME]['q'][*][][x;y]");

    ASSERT_FALSE(run_process("sh", {"-c", "kill -9 $$"}, result));
    // "$$" is the shell itself, which dies from signal 9 and so has no exit status of its own. The
    // result follows the shells' convention of 128 plus the signal number, here 137.
    EXPECT_EQ(result.exit_code, 128 + 9);

    EXPECT_TRUE(not_found(run_process("trovalen-no-such-program", {}, result)));
}

TEST(PosixProcess, BackgroundChildHoldingThePipeDoesNotHang) {
    ProcessResult result;
    // The sleeping child inherits the pipe's write end, so end of file would come only after 60
    // seconds. run_process has to finish once the program it started has exited. The shell prints
    // the sleeper's process id so that the test can end it.
    ASSERT_FALSE(run_process("sh", {"-c", "sleep 60 & echo $!; exit 3"}, result));
    EXPECT_EQ(result.exit_code, 3);
    const long background = std::stol(result.output);
    // This must hold before the kill: an id of 0 would signal the test's own process group, and a
    // negative one a whole group or everything within reach.
    ASSERT_GT(background, 0);
    ::kill(static_cast<pid_t>(background), SIGKILL);
}

TEST(PosixProcess, LargeOutputDoesNotBlock) {
    ProcessResult result;
    // Three million bytes are far more than a pipe holds, commonly 64 KiB on Linux. The child
    // blocks in its write unless the output is read while it runs, so waiting for its exit first
    // would never end. The output is all zero bytes, which must not be taken for the end of a
    // string.
    ASSERT_FALSE(run_process("head", {"-c", "3000000", "/dev/zero"}, result));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output.size(), 3000000u);
}

TEST(PosixProcess, DetachedStartInItsOwnSession) {
    TempDir tmp;
    const std::string marker = tmp.str("marker");
    // After the script, "sh" becomes $0 and the marker path $1, so the path needs no quoting
    // inside the script. The session id is written under another name and then renamed, so the
    // marker never exists half written for the loop below to find.
    ASSERT_FALSE(start_detached(
        "sh", {"-c", "ps -o sid= -p $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"", "sh", marker}));
    // Bounded wait for the child, not a speed check.
    for (int i = 0; i < 500 && !exists(marker); ++i) {
        ::usleep(10000);
    }
    ASSERT_TRUE(exists(marker));
    const std::string sid = test::read_file(marker);
    // ps pads the number with blanks, which stol skips. getsid(0) is the session of the test
    // program; a child left in it could be taken down together with its starter's terminal.
    EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0))) << "must not share our session";
    // A program that cannot be started is still reported to the caller, although nobody waits for
    // a detached one.
    EXPECT_TRUE(not_found(start_detached("trovalen-no-such-program", {})));
}

TEST(PosixProcess, TempFiles) {
    std::string a, b;
    ASSERT_FALSE(create_temp_file("Trovalen_update_", ".exe", a));
    // The second call has the same prefix and suffix while the first file still exists, so the
    // part in between has to differ.
    ASSERT_FALSE(create_temp_file("Trovalen_update_", ".exe", b));
    EXPECT_NE(a, b);
    for (const std::string& p : {a, b}) {
        EXPECT_EQ(parent_path(p), temp_dir());
        EXPECT_TRUE(file_name(p).starts_with("Trovalen_update_")) << p;
        EXPECT_TRUE(p.ends_with(".exe")) << p;
        FileStatus st;
        // The status call shows that the file has really been created, empty, and that its name is
        // taken and not merely proposed.
        ASSERT_FALSE(file_status(p, st));
        EXPECT_EQ(st.size, 0u);
        // The mask 077 picks the bits for group and others, all of which have to be off.
        EXPECT_EQ(st.permissions & 077, 0u) << "only the owner may read a download";
        remove_quietly(p);
    }
    // The prefix becomes part of a file name. A separator in it could lead out of the temporary
    // folder, so it is refused before anything is created.
    EXPECT_EQ(create_temp_file("../x", "", a), std::errc::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// Desktop folders, autostart and launchers

// Sets an environment variable (or, without a value, removes it) for one scope.
class ScopedEnv {
public:
    // The other constructor runs first and saves the old value, and only then is the new one set.
    // Because it has finished by then, the destructor is certain to restore the variable.
    ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name) {
        ::setenv(name, value.c_str(), 1);
    }
    // The name is kept as a pointer, so it must outlive the object; the string literals used here
    // do. The old value is copied, because the next change to the environment may invalidate what
    // getenv returned.
    explicit ScopedEnv(const char* name) : _name(name) {
        if (const char* old = std::getenv(name))
            _old = old;
        ::unsetenv(name);
    }
    // Two objects for the same variable must end in the reverse order of their creation, as locals
    // do; otherwise the inner one would bring back a value the outer one had already replaced.
    ~ScopedEnv() {
        if (_old) {
            ::setenv(_name, _old->c_str(), 1);
        } else {
            ::unsetenv(_name);
        }
    }
    // A copy would restore the variable a second time, possibly after something else had set it
    // anew.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* _name;
    // Empty means that the variable was not set at all, which is not the same as set to an empty
    // string.
    std::optional<std::string> _old;
};

TEST(PosixDesktop, DesktopFolderFromUserDirs) {
    TempDir tmp;
    ScopedEnv home("HOME", tmp.str("home"));
    ScopedEnv config("XDG_CONFIG_HOME", tmp.str("config"));
    ASSERT_FALSE(create_directories(tmp.str("config")));

    for (const bool with_tool : {true, false}) {
        // An empty PATH hides xdg-user-dir, so the file is read here directly.
        std::optional<ScopedEnv> path;
        // ScopedEnv can be neither copied nor moved, so it is built in place inside the optional.
        // It ends with each round of the loop, and PATH is back before the next one begins.
        if (!with_tool)
            path.emplace("PATH", "");
        SCOPED_TRACE(with_tool ? "through xdg-user-dir" : "reading user-dirs.dirs");

        ::unlink(tmp.str("config/user-dirs.dirs").c_str());
        // The second round would still find the file written by the first, hence the unlink above.
        // With no file the answer is "Desktop" under HOME, and that folder does not have to exist.
        EXPECT_EQ(desktop_dir(), tmp.str("home/Desktop"));

        test::write_file(tmp.path() / "config" / "user-dirs.dirs",
                         "# written by xdg-user-dirs-update\n"
                         "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
                         "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
        // "$HOME" stands for the HOME set above, and the line for the documents folder must not be
        // mistaken for the one asked about.
        EXPECT_EQ(desktop_dir(), tmp.str("home/Schreibtisch"));

        test::write_file(tmp.path() / "config" / "user-dirs.dirs",
                         "XDG_DESKTOP_DIR=\"" + tmp.str("elsewhere/Bureau") + "\"\n");
        // An absolute path is taken as it is, without HOME in front of it.
        EXPECT_EQ(desktop_dir(), tmp.str("elsewhere/Bureau"));
    }
}

TEST(PosixDesktop, AutostartRoundTrip) {
    TempDir tmp;
    ScopedEnv config("XDG_CONFIG_HOME", tmp.str("config"));
    const std::string file = tmp.str("config/autostart/trovalen.desktop");
    EXPECT_FALSE(autostart_enabled());
    EXPECT_FALSE(set_autostart(false, "/opt/x", {})) << "disabling twice is no failure";

    // The folder name holds a space, so the Exec line must quote the program, while the plain
    // argument stays bare. The search below includes the line breaks on both sides, so the whole
    // line has to match and not just a part of it.
    ASSERT_FALSE(set_autostart(true, "/opt/Tro valen/trovalen", {"--minimized"}));
    EXPECT_TRUE(autostart_enabled());
    const std::string text = test::read_file(file);
    EXPECT_NE(text.find("\nExec=\"/opt/Tro valen/trovalen\" --minimized\n"), std::string::npos)
        << text;
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\n"));
    // A leftover ".tmp" file would be a sign that the entry was written but never moved into
    // place.
    EXPECT_FALSE(exists(file + ".tmp"));

    // Switching off needs neither program nor arguments, as the entry is simply removed.
    ASSERT_FALSE(set_autostart(false, "", {}));
    EXPECT_FALSE(autostart_enabled());
    EXPECT_FALSE(exists(file));
}

TEST(PosixDesktop, AutostartEntryTheDesktopSkipsCountsAsOff) {
    TempDir tmp;
    ScopedEnv config("XDG_CONFIG_HOME", tmp.str("config"));
    const std::string file = tmp.str("config/autostart/trovalen.desktop");
    // The entry counts as on by itself. Each case below adds a single line to it, so that line
    // alone decides the outcome.
    const std::string head = "[Desktop Entry]\nType=Application\nExec=/usr/bin/other --x\n";
    // A key counts even with blanks around "=" and a carriage return at the end of its line. It
    // does not count inside a comment or in another group.
    const std::vector<std::pair<std::string, bool>> cases = {
        {head, true},  // another program's entry under this name still counts as on
        {head + "Hidden=true\n", false},
        {head + "Hidden = true\r\n", false},
        {head + "Hidden=false\n", true},
        {head + "X-GNOME-Autostart-enabled=false\n", false},
        {head + "X-GNOME-Autostart-enabled=true\n", true},
        {head + "# Hidden=true\n", true},
        {head + "[Desktop Action quit]\nHidden=true\n", true},  // another group's key
    };
    for (const auto& [text, on] : cases) {
        test::write_file(file, text);
        EXPECT_EQ(autostart_enabled(), on) << text;
    }
    // Switching on writes this program's entry over any of them, without the skip keys.
    test::write_file(file, head + "Hidden=true\n");
    ASSERT_FALSE(set_autostart(true, "/opt/trovalen/trovalen", {"--minimized"}));
    EXPECT_TRUE(autostart_enabled());
    const std::string text = test::read_file(file);
    // This path has no space, so it appears without the quotes that AutostartRoundTrip expects for
    // its own.
    EXPECT_NE(text.find("\nExec=/opt/trovalen/trovalen --minimized\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Hidden"), std::string::npos);
    EXPECT_EQ(text.find("/usr/bin/other"), std::string::npos);
}

TEST(PosixDesktop, LauncherIsWrittenExecutableAndReplaced) {
    TempDir tmp;
    Shortcut s;
    s.path = tmp.str("Backup - Docs.desktop");
    s.name = "Backup - Docs";
    s.target = "/usr/bin/trovalen";
    s.arguments = {"--run-set", "abc-123"};
    s.working_dir = "/usr/bin";
    s.comment = "Run backup: Docs";
    std::string error_text;
    ASSERT_FALSE(create_shortcut(s, error_text)) << error_text;
    // The file is compared with the text desktop_entry_text makes, so this test covers the writing
    // alone; whether that text is right is left to the test with gio below.
    EXPECT_EQ(test::read_file(s.path), desktop_entry_text(s));
    FileStatus st;
    ASSERT_FALSE(file_status(s.path, st));
    // The mask drops all but the nine permission bits. The launcher has to be executable, and only
    // its owner may change it.
    EXPECT_EQ(st.permissions & 0777, 0755u);

    s.comment = "Run backup: Docs 2";
    // The second call meets the file of the first under the same path. It has to replace it
    // completely, without failing because the file exists.
    ASSERT_FALSE(create_shortcut(s, error_text)) << error_text;
    EXPECT_EQ(test::read_file(s.path), desktop_entry_text(s));

    s.path = tmp.str("no-such-folder/x.desktop");
    EXPECT_TRUE(create_shortcut(s, error_text));
    // The message must name the path, so that a user can see which launcher could not be made.
    EXPECT_NE(error_text.find(s.path), std::string::npos) << error_text;
}

// The launcher as the desktop itself reads it: GLib's gio starts it, and a recording program
// writes down the arguments it received.
TEST(PosixDesktop, LauncherStartsTheProgramWithExactlyItsArguments) {
    ProcessResult probe;
    // Only a failure to start counts as "not installed"; the exit status of the help command does
    // not matter.
    if (run_process("gio", {"help"}, probe)) {
        GTEST_SKIP() << "gio is not installed";
    }
    TempDir tmp;
    // The program's own path contains a space, an apostrophe and a dollar sign, so the quoting of
    // the program is tried as well as that of its arguments.
    const std::string recorder = tmp.str("record er's $bin/record");
    ASSERT_FALSE(create_directories(parent_path(recorder)));
    // The script takes its output folder from its own path: one level above its folder, which is
    // "args" directly in the temporary folder. As in the detached start above, the rename keeps a
    // half-written record from being read.
    test::write_file(recorder,
                     "#!/bin/sh\n"
                     "out=\"$(dirname \"$0\")/../args\"\n"
                     "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$out.tmp\"\n"
                     "mv \"$out.tmp\" \"$out\"\n");
    ::chmod(recorder.c_str(), 0755);
    // The names collect what could go wrong on the way: quotes, backslash and command substitution
    // for a shell, "%f" and "%u", which are field codes in a desktop entry, and a line break,
    // which would end the Exec line early.
    const std::vector<std::string> names = {
        "Docs",
        "a b\"c$d`e\\f%g;h'i\xE2\x80\x99j",
        "$(touch pwned) `touch pwned` %f %u",
        "line\nbreak\ttab",
    };
    for (const std::string& name : names) {
        Shortcut s;
        s.path = tmp.str("Backup - test.desktop");
        s.name = "Backup - " + name;
        s.target = recorder;
        s.arguments = {"--run-set", name};
        s.working_dir = tmp.str();
        s.comment = "Run backup: " + name;
        std::string error_text;
        ASSERT_FALSE(create_shortcut(s, error_text)) << error_text;
        // The record of the previous name has to go first, or the wait below would end at once and
        // the old arguments would be compared.
        remove_quietly(tmp.str("args"));
        ProcessResult r;
        ASSERT_FALSE(run_process("gio", {"launch", s.path}, r));
        ASSERT_EQ(r.exit_code, 0) << r.output;
        // gio may return before the started program has written its record, so its exit status
        // alone is not enough. The wait ends after at most 500 steps of 10 ms, about five seconds.
        for (int i = 0; i < 500 && !exists(tmp.str("args")); ++i)
            ::usleep(10000);
        ASSERT_TRUE(exists(tmp.str("args"))) << "the launcher did not start the program";
        EXPECT_EQ(test::read_file(tmp.path() / "args"), "[--run-set]\n[" + name + "]\n");
        // The launcher's working folder is the temporary one, so "touch pwned", had any shell
        // carried it out, would have left its file right here.
        EXPECT_FALSE(exists(tmp.str("pwned")));
    }
}

// ---------------------------------------------------------------------------------------------
// HTTP against a small server on the loopback interface

// The loopback interface at port; port 0 lets bind pick a free one.
sockaddr_in loopback_address(int port = 0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port and the address are both kept in network byte order, hence htons and htonl.
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A loopback port that nobody listens on: bound once, then closed.
int free_loopback_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback_address();
    socklen_t len = sizeof addr;
    // bind is asked for port 0 and the system picks one, but addr still says 0 afterwards;
    // getsockname fills in the real number.
    const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::close(s);
    // Zero can stand for failure because a bound socket never has port 0. Callers have to check
    // for it.
    return bound ? ntohs(addr.sin_port) : 0;
}

// The answers the client tests below expect, and the User-Agent of the last request.
class LoopbackServer {
public:
    LoopbackServer()
        : _server([this](test::HttpTestServer::Exchange& e) {
              // "User-Agent: " is 12 characters long, so the value starts at ua + 12 and ends at
              // the next line break. With ua at 50 and the line end at 70, the length is 70 - 50 -
              // 12 = 8, which fits "Trovalen".
              if (const auto ua = e.head().find("User-Agent: "); ua != std::string::npos) {
                  // The lock ends with this block, before respond runs. An answer that stalls on
                  // "/silent" therefore does not hold up last_user_agent.
                  std::lock_guard lock(_mutex);
                  _user_agent = e.head().substr(ua + 12, e.head().find("\r\n", ua) - ua - 12);
              }
              respond(e);
          }) {
        // The gtest ASSERT macros return from a void function and cannot be used in a constructor;
        // the exception makes the test fail instead.
        if (!_server.ok()) {
            throw std::runtime_error("cannot listen on loopback");
        }
    }

    std::string url(const std::string& path) const { return _server.url(path); }
    std::string last_user_agent() {
        // The handler may write the string while a test reads it, so a copy is made under the lock
        // and no reference is handed out.
        std::lock_guard lock(_mutex);
        return _user_agent;
    }

private:
    static void respond(test::HttpTestServer::Exchange& e) {
        using test::HttpTestServer;
        if (e.path() == "/version.json") {
            e.send(HttpTestServer::response(200, "{\"version\": \"1.86\"}"));
        } else if (e.path() == "/moved") {
            e.send(HttpTestServer::response(302, "", "Location: /version.json\r\n"));
        } else if (e.path() == "/loop") {
            e.send(HttpTestServer::response(302, "", "Location: /loop\r\n"));
        } else if (e.path() == "/missing") {
            e.send(HttpTestServer::response(404, "not here"));
        } else if (e.path() == "/big") {
            // One MiB is more than libcurl hands over in one piece, so the body reaches on_body in
            // several calls, which the early abort in the streaming test depends on.
            e.send(HttpTestServer::response(200, std::string(1 << 20, 'b')));
        } else if (e.path() == "/silent") {
            e.stall();  // nothing until the client gives up (or the server stops)
        }
    }

    std::mutex _mutex;
    std::string _user_agent;
    test::HttpTestServer _server;  // last: it stops before what its handler uses goes
};

TEST(PosixHttp, GetStatusRedirectsAndStreaming) {
    LoopbackServer server;
    HttpResult result;
    ASSERT_FALSE(http_get(server.url("/version.json"), {}, result));
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "{\"version\": \"1.86\"}");
    EXPECT_EQ(server.last_user_agent(), "Trovalen");

    ASSERT_FALSE(http_get(server.url("/moved"), {}, result));
    // The redirect has been followed, so the caller sees the status of the final answer and not
    // the 302.
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "{\"version\": \"1.86\"}");

    // A status other than success is no transport failure: the caller judges it.
    ASSERT_FALSE(http_get(server.url("/missing"), {}, result));
    EXPECT_EQ(result.status, 404);

    HttpOptions limited;
    limited.max_redirects = 3;
    // "/loop" redirects to itself without end, so only the limit of three can stop the request.
    // The error keeps curl's own category, as the checks below show.
    const std::error_code loop = http_get(server.url("/loop"), limited, result);
    ASSERT_TRUE(loop);
    EXPECT_STREQ(loop.category().name(), "curl");
    EXPECT_FALSE(loop.message().empty());

    std::uint64_t received = 0;
    HttpOptions streamed;
    // Returning true asks for more. The sum of all pieces has to match the 1,048,576 bytes the
    // server sends.
    streamed.on_body = [&](std::string_view chunk) {
        received += chunk.size();
        return true;
    };
    ASSERT_FALSE(http_get(server.url("/big"), streamed, result));
    EXPECT_EQ(received, 1u << 20);
    EXPECT_TRUE(result.body.empty()) << "a streamed body is not kept as well";

    int chunks = 0;
    HttpOptions abort_early;
    // The first piece is accepted and the second refused. That ends the transfer as canceled, and
    // a count of exactly 2 shows that on_body is not called again after it has said no.
    abort_early.on_body = [&](std::string_view) { return ++chunks < 2; };
    EXPECT_EQ(http_get(server.url("/big"), abort_early, result), std::errc::operation_canceled);
    EXPECT_EQ(chunks, 2);
}

TEST(PosixHttp, TimeoutsAndRefusals) {
    LoopbackServer server;
    HttpResult result;
    HttpOptions quick;
    // The server accepts the request and then says nothing, so neither a refused connection nor an
    // end of data can finish it; the limit of 300 ms for the whole request has to.
    quick.total_timeout_ms = 300;
    EXPECT_EQ(http_get(server.url("/silent"), quick, result), std::errc::timed_out);

    const int port = free_loopback_port();
    ASSERT_NE(port, 0) << "no loopback port could be bound";
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_EQ(http_get(url, {}, result), std::errc::connection_refused);

    // This file exists on ordinary systems, so a client that also served file addresses would
    // succeed here and return a body.
    EXPECT_TRUE(http_get("file:///etc/passwd", {}, result)) << "only http and https are fetched";
    EXPECT_TRUE(result.body.empty());
}

// A TLS server whose certificate no trusted root signed must be refused.
TEST(PosixHttp, UntrustedCertificateIsRefused) {
    TempDir tmp;
    ProcessResult r;
    if (run_process("openssl",
                    {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", tmp.str("k.pem"),
                     "-out", tmp.str("c.pem"), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                     "subjectAltName=IP:127.0.0.1"},
                    r) ||
        r.exit_code != 0) {
        GTEST_SKIP() << "openssl cannot make a test certificate: " << r.output;
    }
    const int port = free_loopback_port();
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    // The child gives up the terminal so that the server's messages stay out of the test output.
    // If the program cannot be started, _exit ends the child at once; otherwise a second copy of
    // the test program would run on, with its destructors and later tests.
    if (server == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string accept = "127.0.0.1:" + std::to_string(port);
        ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert",
                 tmp.str("c.pem").c_str(), "-key", tmp.str("k.pem").c_str(), "-www",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Wait (bounded) until the server accepts connections.
    bool up = false;
    // Each try uses a new socket, because one whose connect has failed cannot be relied on for
    // another attempt. The total wait is about five seconds.
    for (int i = 0; i < 500 && !up; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopback_address(port);
        up = ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(c);
        if (!up)
            ::usleep(10000);
    }
    HttpResult result;
    const std::error_code ec =
        up ? http_get("https://127.0.0.1:" + std::to_string(port) + "/", {}, result)
           : std::error_code();
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    // The checks come only after the server has been stopped and waited for. A failing ASSERT
    // returns from the test, and placed earlier it would leave the server running.
    ASSERT_TRUE(up) << "the test TLS server did not start";
    ASSERT_TRUE(ec) << "a self-signed certificate was accepted";
    EXPECT_STREQ(ec.category().name(), "curl");
    EXPECT_EQ(ec.value(), 60) << ec.message();  // CURLE_PEER_FAILED_VERIFICATION
    EXPECT_TRUE(result.body.empty());
}

// ---------------------------------------------------------------------------------------------
// Code signatures

TEST(PosixSignature, UnsignedAndUntrustedFilesAreRefused) {
    TempDir tmp;
    ProcessResult probe;
    if (run_process("osslsigncode", {"--version"}, probe)) {
        GTEST_SKIP() << "osslsigncode is not installed";
    }
    test::write_file(tmp.path() / "plain.exe", "MZ but nothing more");
    std::string detail;
    EXPECT_TRUE(verify_code_signature(tmp.str("plain.exe"), "Maker Ltd", detail));
    EXPECT_FALSE(detail.empty());
    EXPECT_TRUE(verify_code_signature(tmp.str("missing.exe"), "Maker Ltd", detail));
    EXPECT_TRUE(verify_code_signature(tmp.str("plain.exe"), "", detail));

    // A correctly signed program whose certificate no trusted root vouches for is refused too,
    // even though its signer's name is the expected one.
    ProcessResult r;
    const std::string exe = tmp.str("m.exe");
    test::write_file(tmp.path() / "m.c", "int main(void) { return 0; }\n");
    // Each step needs the file made by the one before, and the chain stops at the first that
    // cannot start or exits with an error. r then still holds that step's output for the skip
    // message.
    if (run_process("x86_64-w64-mingw32-gcc", {"-s", "-o", exe, tmp.str("m.c")}, r) ||
        r.exit_code != 0 ||
        run_process("openssl",
                    {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", tmp.str("k.pem"),
                     "-out", tmp.str("c.pem"), "-days", "2", "-subj", "/O=Maker/CN=Maker Ltd"},
                    r) ||
        r.exit_code != 0 ||
        run_process("osslsigncode",
                    {"sign", "-certs", tmp.str("c.pem"), "-key", tmp.str("k.pem"), "-in", exe,
                     "-out", tmp.str("s.exe")},
                    r) ||
        r.exit_code != 0) {
        GTEST_SKIP() << "cannot build a signed test program here: " << r.output;
    }
    EXPECT_TRUE(verify_code_signature(tmp.str("s.exe"), "Maker Ltd", detail));
    // The exact reason is checked because a refusal alone could have another cause. The common
    // name is the expected one, so only trust is left to fail.
    EXPECT_EQ(detail, "the signature is not valid or not trusted");
}

// The desktop's opener gets exactly one argument, which it cannot take for an option of its own.
TEST(PosixProcess, OpenWithTheDesktopsDefaultApplication) {
    TempDir tmp;
    ASSERT_FALSE(create_directories(tmp.str("bin")));
    const char* old_path = std::getenv("PATH");
    // The folder with the script goes in front so that its xdg-open is found first. The rest of
    // PATH stays, because the script itself needs mv.
    ScopedEnv path("PATH", tmp.str("bin") + ":" + (old_path ? old_path : "/usr/bin:/bin"));
    const std::string out = tmp.str("opened");
    // The script records the number of arguments and then each argument, with a bar after every
    // item. "1|/home/ann/My Files|" thus means one argument with its space intact.
    test::write_file(tmp.path() / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" +
                                                          out + ".tmp'\nmv '" + out + ".tmp' '" +
                                                          out + "'\n");
    ::chmod(tmp.str("bin/xdg-open").c_str(), 0755);
    // The last target starts with a dash and comes through as "./--help": still the same relative
    // file, but no longer readable as an option.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/ann/My Files", "1|/home/ann/My Files|"},
        {"https://example.org/a?b=1&c=$x", "1|https://example.org/a?b=1&c=$x|"},
        {"--help", "1|./--help|"},
    };
    for (const auto& [target, expected] : cases) {
        remove_quietly(out);
        ASSERT_FALSE(open_with_default_app(target));
        for (int i = 0; i < 500 && !exists(out); ++i)
            ::usleep(10000);
        ASSERT_TRUE(exists(out)) << target;
        EXPECT_EQ(test::read_file(out), expected);
    }
    // An empty target names nothing to open and is an error.
    EXPECT_TRUE(open_with_default_app(""));
}

// Programs signed on the spot by certificates under a root made for the test, each with the
// subject it is given (openssl's one-line form, "/" escaped as "\/", "+" joining the attributes
// of one multi-valued part).
class SigningBench {
public:
    // Makes the root certificate and one unsigned program, which sign then uses for each signer.
    // The settings come from files written here, so the system's own openssl configuration does
    // not decide which extensions the root gets.
    SigningBench() {
        ProcessResult r;
        test::write_file(_tmp.path() / "ca.cnf",
                         "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = Test Root\n"
                         "[ext]\nbasicConstraints = critical, CA:true\n"
                         "keyUsage = critical, keyCertSign, cRLSign\n"
                         "subjectKeyIdentifier = hash\n");
        // The signing certificates may not sign others and are limited to code signing, so that a
        // verifier that checks the purpose accepts them under the root.
        test::write_file(_tmp.path() / "leaf.ext",
                         "basicConstraints = critical, CA:false\n"
                         "keyUsage = critical, digitalSignature\n"
                         "extendedKeyUsage = codeSigning\nsubjectKeyIdentifier = hash\n"
                         "authorityKeyIdentifier = keyid\n");
        test::write_file(_tmp.path() / "m.c", "int main(void) { return 0; }\n");
        // The steps run in order and stop at the first failure, whose program and output run
        // leaves in _why.
        _ok = run("x86_64-w64-mingw32-gcc", {"-s", "-o", str("program.exe"), str("m.c")}) &&
              run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                              str("root.key"), "-out", str("root.crt"), "-days", "2", "-config",
                              str("ca.cnf"), "-extensions", "ext"});
    }
    bool ok() const { return _ok; }
    const std::string& why() const { return _why; }
    std::string str(const std::string& name) const { return _tmp.str(name); }
    SignatureOptions options() const {
        SignatureOptions o;
        // The root counts as trusted only for calls that pass these options; nothing is added to
        // the system's own list.
        o.ca_file = str("root.crt");
        o.verifier = "/usr/bin/osslsigncode";
        return o;
    }
    // A program signed by a new certificate with that subject; empty when it could not be made.
    std::string sign(const std::string& subject) {
        // The running number gives each call its own key, request, certificate and program, such
        // as 1.key to 1.exe, so an earlier signed program stays as it was.
        const std::string n = std::to_string(++_made);
        // First a key and a request with the subject, then a certificate issued by the root, then
        // a signed copy of program.exe. The original stays unsigned and serves the later tests as
        // such. -multivalue-rdn is what lets "+" join two attributes into one part.
        if (!run("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-multivalue-rdn", "-keyout",
                             str(n + ".key"), "-out", str(n + ".csr"), "-subj", subject}) ||
            !run("openssl", {"x509", "-req", "-in", str(n + ".csr"), "-CA", str("root.crt"),
                             "-CAkey", str("root.key"), "-CAcreateserial", "-out", str(n + ".crt"),
                             "-days", "2", "-extfile", str("leaf.ext")}) ||
            !run("osslsigncode", {"sign", "-certs", str(n + ".crt"), "-key", str(n + ".key"), "-in",
                                  str("program.exe"), "-out", str(n + ".exe")})) {
            return {};
        }
        return str(n + ".exe");
    }

private:
    bool run(const std::string& program, const std::vector<std::string>& arguments) {
        ProcessResult r;
        // A program that cannot be started and one that exits with an error are treated alike.
        if (run_process(program, arguments, r) || r.exit_code != 0) {
            _why = program + ": " + r.output;
            return false;
        }
        return true;
    }

    TempDir _tmp;
    bool _ok = false;
    std::string _why;
    int _made = 0;
};

// The signer is the one CN attribute of the signer's certificate, read from the certificate:
// text that only looks like a CN in the printed subject (an escaped "/CN=" inside another
// attribute's value), several CNs, no CN, or the name in another attribute are refused.
TEST(PosixSignature, SignerIsTheOneCommonNameOfTheSignersCertificate) {
    SigningBench bench;
    if (!bench.ok() || !exists("/usr/bin/osslsigncode")) {
        GTEST_SKIP() << "cannot sign test programs here: " << bench.why();
    }
    // "\\/" in the source reaches openssl as "\/", a plain slash within a value.
    // "/O=x\\/CN=Ombrevan" is therefore a single O attribute with the value "x/CN=Ombrevan". The
    // last two cases show that letter case and a trailing space matter in the comparison.
    const struct {
        const char* subject;
        bool accepted;
    } cases[] = {
        {"/CN=Ombrevan", true},
        {"/C=DE/O=Ombrevan Ltd/CN=Ombrevan", true},
        {"/CN=Ombrevan+O=Acme", true},  // one multi-valued part, still one CN
        {"/O=x\\/CN=Ombrevan", false},  // no CN at all: the "CN" is inside O's value
        {"/CN=x\\/CN=Ombrevan", false},
        {"/CN=Ombrevan\\/O=Other", false},
        {"/CN=Ombrevan/CN=Ombrevan", false},
        {"/CN=Other/CN=Ombrevan", false},
        {"/CN=Ombrevan/CN=Other", false},
        {"/O=Ombrevan", false},
        {"/OU=Ombrevan/CN=Someone", false},
        {"/CN=ombrevan", false},
        {"/CN=Ombrevan /O=Acme", false},
    };
    for (const auto& c : cases) {
        const std::string program = bench.sign(c.subject);
        ASSERT_FALSE(program.empty()) << c.subject << ": " << bench.why();
        std::string detail;
        const std::error_code ec =
            verify_code_signature(program, "Ombrevan", detail, bench.options());
        // A returned error means refusal, so its absence is compared with the expected acceptance.
        EXPECT_EQ(!ec, c.accepted) << c.subject << ": " << detail;
        if (c.accepted) {
            EXPECT_EQ(detail, "signed by \"Ombrevan\"");
        }
    }
}

// A signed program changed after signing, or with bytes appended, is refused as one whose
// signature does not match it, not as an unsigned one.
TEST(PosixSignature, ChangedAfterSigningIsToldApartFromUnsigned) {
    SigningBench bench;
    if (!bench.ok() || !exists("/usr/bin/osslsigncode")) {
        GTEST_SKIP() << "cannot sign test programs here: " << bench.why();
    }
    const std::string program = bench.sign("/CN=Ombrevan");
    ASSERT_FALSE(program.empty()) << bench.why();
    const std::string bytes = test::read_file(program);
    std::string changed = bytes;
    // Flipping a bit changes the byte whatever its value was, while the length of the file stays
    // the same. The appended copy is the opposite case: every signed byte is kept and only the
    // length grows.
    changed[600] = static_cast<char>(changed[600] ^ 1);
    test::write_file(bench.str("changed.exe"), changed);
    test::write_file(bench.str("appended.exe"), bytes + "more bytes");

    const std::string mismatch =
        "the signature does not match the file's content (it was changed after it was signed)";
    const std::pair<std::string, std::string> cases[] = {
        {program, "signed by \"Ombrevan\""},
        {bench.str("changed.exe"), mismatch},
        {bench.str("appended.exe"), mismatch},
        {bench.str("program.exe"), "the file is not signed"},
    };
    for (const auto& [file, expected] : cases) {
        std::string detail;
        (void)verify_code_signature(file, "Ombrevan", detail, bench.options());
        EXPECT_EQ(detail, expected) << file;
    }
}

// The verdict of osslsigncode's report, with a stand-in verifier that prints a report the way
// osslsigncode 2.x does and hands out a real signature of "Maker Ltd" when asked to extract
// one. The stand-in also checks that it was handed the file and the certificate authorities
// explicitly. The subject the report prints is never what is compared.
TEST(PosixSignature, VerdictIsJudgedFromTheReportAndTheSignerFromTheSignature) {
    SigningBench bench;
    if (!bench.ok() || !exists("/usr/bin/osslsigncode")) {
        GTEST_SKIP() << "cannot sign test programs here: " << bench.why();
    }
    TempDir tmp;
    const std::string maker = bench.sign("/O=Maker/CN=Maker Ltd");
    ASSERT_FALSE(maker.empty()) << bench.why();
    ProcessResult r;
    // The signature of a really signed program is taken out once, so the script can hand it over
    // and the signer is read from a genuine certificate.
    ASSERT_FALSE(run_process("/usr/bin/osslsigncode",
                             {"extract-signature", "-in", maker, "-out", tmp.str("maker.der")}, r));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_FALSE(create_directories(tmp.str("bin")));
    test::write_file(tmp.path() / "f.exe", "MZ");
    // An empty file is enough: the script only compares the path it is given and never reads the
    // roots.
    test::write_file(tmp.path() / "roots.pem", "");
    SignatureOptions stand_in;
    stand_in.verifier = tmp.str("bin/osslsigncode");
    stand_in.ca_file = tmp.str("roots.pem");

    // The closing line counts one verified signature even when the verdict is "failed", so a
    // judgement that relied on that line would accept reports that must be refused.
    const auto report = [](const std::string& signer_subject, const std::string& verdict) {
        return "Signature Index: 0  (Primary Signature)\n\n"
               "Signer's certificate:\n\t------------------\n\tSigner #0:\n"
               "\t\tSubject: " +
               signer_subject +
               "\n"
               "\t\tIssuer : /C=US/O=Some CA/CN=Some CA Code Signing\n\n"
               "Signature verification: " +
               verdict + "\n\nNumber of verified signatures: 1\n";
    };
    // Acceptance needs both an "ok" verdict and exit status 0; either one alone is refused. The
    // second case prints another subject and is still accepted, because the extracted signature is
    // from "Maker Ltd".
    const struct {
        std::string output;
        int exit_code;
        bool accepted;
    } cases[] = {
        {report("/C=DE/O=Maker Ltd/CN=Maker Ltd", "ok") + "Succeeded\n", 0, true},
        {report("/CN=Someone Else", "ok") + "Succeeded\n", 0, true},
        {report("/C=DE/O=Maker Ltd/CN=Maker Ltd", "failed") + "Failed\n", 1, false},
        {report("/C=DE/O=Maker Ltd/CN=Maker Ltd", "failed") + "Failed\n", 0, false},
        {report("/C=DE/O=Maker Ltd/CN=Maker Ltd", "ok") + "Succeeded\n", 1, false},
        {"Corrupt DOS file - too short\nFailed\n", 1, false},
    };
    for (const auto& c : cases) {
        test::write_file(tmp.path() / "report.txt", c.output);
        // The script knows two calls. A request to extract copies the real signature to the given
        // place, and a request to verify prints the report and exits with the case's status. Any
        // other arguments or order end with 99, so a changed command line shows up as failures of
        // the accepted cases.
        test::write_file(tmp.path() / "bin" / "osslsigncode",
                         "#!/bin/sh\nif [ \"$1\" = extract-signature ] && [ \"$2\" = -in ] && "
                         "[ -f \"$3\" ] && [ \"$4\" = -out ]; then cp '" +
                             tmp.str("maker.der") +
                             "' \"$5\"; exit 0; fi\n"
                             "[ \"$1\" = verify ] && [ \"$2\" = -in ] && [ -f \"$3\" ] "
                             "&& [ \"$4\" = -CAfile ] && [ \"$5\" = '" +
                             tmp.str("roots.pem") + "' ] || exit 99\ncat '" +
                             tmp.str("report.txt") + "'\nexit " + std::to_string(c.exit_code) +
                             "\n");
        ::chmod(tmp.str("bin/osslsigncode").c_str(), 0755);
        std::string detail;
        const std::error_code ec =
            verify_code_signature(tmp.str("f.exe"), "Maker Ltd", detail, stand_in);
        EXPECT_EQ(!ec, c.accepted) << c.output << "exit " << c.exit_code << ": " << detail;
        EXPECT_FALSE(detail.empty());
    }

    // The build's own verifier is named by absolute path: a program of the same name earlier on
    // PATH, even one that vouches for everything, is never asked.
    test::write_file(tmp.path() / "report.txt", cases[0].output);
    // This version ignores its arguments and always prints the approving report with status 0, so
    // being asked at all would be enough to vouch for the file.
    test::write_file(tmp.path() / "bin" / "osslsigncode",
                     "#!/bin/sh\ncat '" + tmp.str("report.txt") + "'\n");
    ::chmod(tmp.str("bin/osslsigncode").c_str(), 0755);
    const char* old_path = std::getenv("PATH");
    ScopedEnv path("PATH", tmp.str("bin") + ":" + (old_path ? old_path : "/usr/bin:/bin"));
    std::string detail;
    // No options are passed, so the default verifier is used. The file holds nothing but "MZ", and
    // an acceptance could only have come from the script on PATH.
    EXPECT_TRUE(verify_code_signature(tmp.str("f.exe"), "Maker Ltd", detail)) << detail;
    SignatureOptions relative;
    // A bare name would have to be looked up through PATH, so it is rejected as an argument before
    // any program is started.
    relative.verifier = "osslsigncode";
    EXPECT_EQ(verify_code_signature(tmp.str("f.exe"), "Maker Ltd", detail, relative),
              std::errc::invalid_argument);
}

TEST(PlatformDesktop, DarkPreferenceFromGtkThemeThenGtkSettings) {
    TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", dir.str());
    // A theme set in the environment of whoever runs the tests would override the settings file,
    // so the variable is taken away for the whole test.
    ScopedEnv no_theme("GTK_THEME");
    EXPECT_EQ(desktop_prefers_dark(), std::nullopt);  // the desktop states nothing

    // The file has carriage returns, blanks around "=" and the value 1, all of which must be read
    // as a plain yes; the next version uses the word "false" and no blanks.
    test::write_file(
        dir.path() / "gtk-3.0/settings.ini",
        "[Settings]\r\ngtk-theme-name=Adwaita\r\ngtk-application-prefer-dark-theme = 1\r\n");
    EXPECT_EQ(desktop_prefers_dark(), true);
    test::write_file(dir.path() / "gtk-3.0/settings.ini",
                     "[Settings]\ngtk-application-prefer-dark-theme=false\n");
    EXPECT_EQ(desktop_prefers_dark(), false);

    {
        ScopedEnv theme("GTK_THEME", "Adwaita:dark");  // overrides the settings file
        // The settings file says false at this point, so true can only come from the ":dark"
        // ending of the variable.
        EXPECT_EQ(desktop_prefers_dark(), true);
    }
    {
        ScopedEnv theme("GTK_THEME", "Adwaita");
        EXPECT_EQ(desktop_prefers_dark(), false);
    }
}

}  // namespace
}  // namespace trovalen::platform
