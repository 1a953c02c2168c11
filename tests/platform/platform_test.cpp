// Platform behaviour that holds on every system: the shortcut texts, path rules built from the
// system's own separator, and the file operations the engine and the store rely on.
#include "http_test_server.h"
#include "launcher_text.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "platform/network.h"
#include "platform/paths.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace trovalen::platform {
namespace {

using test::parse_exec;
using test::parse_powershell;
using test::ParsedScript;
using test::raw_keys;
using test::TempDir;
using test::unescape_string_value;

// ---------------------------------------------------------------------------------------------
// The PowerShell script, read back by PowerShell's rules for single-quoted literals.

Shortcut sample_shortcut() {
    // A name with spaces and a dash, a run-set id and Windows paths with spaces serve as the base
    // case. Tests change a field or two of a fresh copy, so no change leaks from one case into the
    // next.
    Shortcut s;
    s.path = "C:\\Users\\Ann\\Desktop\\Backup - Docs.lnk";
    s.name = "Backup - Docs";
    s.target = "C:\\Program Files\\Trovalen\\Trovalen.exe";
    s.arguments = {"--run-set", "0f8e4c2a-1b2c-4d5e-8f90-a1b2c3d4e5f6"};
    s.working_dir = "C:\\Program Files\\Trovalen";
    s.icon = "C:\\Program Files\\Trovalen\\assets\\app_icon.ico";
    s.comment = "Run backup: Docs";
    return s;
}

// parse_powershell splits the script into statements and takes the quoted literals out, leaving
// <0> to <5> in their places. Fixed code and inserted values can so be compared apart: a value
// that broke out of its quotes would show up as a changed statement list.
TEST(PowerShellScript, OneLineInTheDocumentedOrder) {
    const std::string script = powershell_shortcut_script(sample_shortcut());
    // The script has to stay on one line, so its statements are parted by semicolons; a line feed
    // or a carriage return would both break that rule.
    EXPECT_EQ(script.find('\n'), std::string::npos);
    EXPECT_EQ(script.find('\r'), std::string::npos);
    const ParsedScript parsed = parse_powershell(script);
    const std::vector<std::string> statements = {
        "$shell = New-Object -ComObject WScript.Shell",
        "$shortcut = $shell.CreateShortcut(<0>)",
        "$shortcut.TargetPath = <1>",
        "$shortcut.Arguments = <2>",
        "$shortcut.WorkingDirectory = <3>",
        "$shortcut.IconLocation = <4>",
        "$shortcut.Description = <5>",
        "$shortcut.Save()",
    };
    EXPECT_EQ(parsed.statements, statements) << script;
    const Shortcut s = sample_shortcut();
    // The order follows the placeholders: <0> is the path, <1> the target, <2> the arguments
    // joined with one space, then folder, icon and comment. The shortcut's name has no literal of
    // its own.
    const std::vector<std::string> literals = {
        s.path,        s.target, "--run-set 0f8e4c2a-1b2c-4d5e-8f90-a1b2c3d4e5f6",
        s.working_dir, s.icon,   s.comment};
    EXPECT_EQ(parsed.literals, literals);
}

// PowerShell takes the four curly single quotes (last bytes 98 to 9B in UTF-8) as equal to the
// plain one, so any of them would end a literal. Each must therefore be doubled with itself, not
// replaced by a plain quote. Curly double quotes and the dash share the first two bytes but stay
// single, so an escape that looked at those bytes alone would fail here.
TEST(PowerShellScript, QuotesAreDoubledAndNothingElseChanges) {
    const struct {
        std::string value;
        std::string literal;  // as it must appear between the outer quotes
    } cases[] = {
        {"Bob's files", "Bob''s files"},
        {"Bob\xE2\x80\x99s files", "Bob\xE2\x80\x99\xE2\x80\x99s files"},
        {"\xE2\x80\x98quoted\xE2\x80\x99",
         "\xE2\x80\x98\xE2\x80\x98quoted\xE2\x80\x99\xE2\x80\x99"},
        {"low\xE2\x80\x9A high\xE2\x80\x9B",
         "low\xE2\x80\x9A\xE2\x80\x9A high\xE2\x80\x9B\xE2\x80\x9B"},
        {"''", "''''"},
        // Everything PowerShell would expand elsewhere stays as it is inside the literal.
        {"$env:TEMP `n \"x\" ; & | $(Get-Date) @a #c",
         "$env:TEMP `n \"x\" ; & | $(Get-Date) @a #c"},
        {"\xE2\x80\x9C double \xE2\x80\x9D", "\xE2\x80\x9C double \xE2\x80\x9D"},
        {"\xE2\x80\x94 dash \xE2\x80\x9C", "\xE2\x80\x94 dash \xE2\x80\x9C"},  // near misses
        {"", ""},
    };
    for (const auto& c : cases) {
        Shortcut s = sample_shortcut();
        s.comment = "Run backup: " + c.value;
        const std::string script = powershell_shortcut_script(s);
        // The search text ends with the closing quote, the semicolon and the space, so it also
        // proves that the literal stops right after the value. Bob's files must appear as 'Run
        // backup: Bob''s files'; with nothing between.
        EXPECT_NE(script.find("$shortcut.Description = 'Run backup: " + c.literal + "'; "),
                  std::string::npos)
            << script;
        const ParsedScript parsed = parse_powershell(script);
        ASSERT_EQ(parsed.literals.size(), 6u) << script;
        // Reading back must undo the doubling exactly: the shortcut shows the comment as it was
        // given, not its escaped form.
        EXPECT_EQ(parsed.literals[5], s.comment);
        EXPECT_EQ(parsed.statements.size(), 8u) << "a name must not add a statement: " << script;

        // The second round puts the same value into the path and the arguments, since the escape
        // has to cover these literals as well as the description. With the empty value the
        // argument text is "--run-set " and keeps its trailing space.
        s = sample_shortcut();
        s.path = "C:\\Desk\\Backup - " + c.value + ".lnk";
        s.arguments = {"--run-set", c.value};
        const ParsedScript p2 = parse_powershell(powershell_shortcut_script(s));
        ASSERT_EQ(p2.literals.size(), 6u);
        EXPECT_EQ(p2.literals[0], s.path);
        EXPECT_EQ(p2.literals[2], "--run-set " + c.value);
    }
}

// ---------------------------------------------------------------------------------------------
// The desktop launcher, read back by the Desktop Entry rules.

TEST(DesktopEntry, ExecParsesBackToTheProgramAndItsArguments) {
    // Between them the names hold what the Exec rules quote or escape (space, quotes, dollar,
    // backtick, backslash, percent), what a shell would act on, control characters that could end
    // a line, and edge cases such as an empty argument or a lone backslash.
    const std::vector<std::string> names = {
        "plain",
        "with space",
        "double \"quote\"",
        "dollar $HOME and ${x}",
        "back`tick` $(id)",
        "back\\slash\\\\twice",
        "percent %f %% %",
        "semi; colon & amp | pipe",
        "line\nbreak",
        "tab\there\rcr",
        "O'Brien's",
        "Bob\xE2\x80\x99s \xE2\x80\x98"
        "files\xE2\x80\x99 \xE2\x80\x9Cq\xE2\x80\x9D",
        "glob * ? ~ # < > ( )",
        "--run-set",
        "",
        " leading and trailing ",
        "=equals=",
        "\\",
        "\"",
        "Fotos \xC3\xA9t\xC3\xA9",
    };
    for (const std::string& name : names) {
        Shortcut s;
        s.path = "/home/ann/Desktop/x.desktop";
        s.name = "Backup - " + name;
        // The program path carries a space, an apostrophe, double quotes, a dollar and a percent
        // sign as well, because the first word of Exec goes through the same quoting as the
        // arguments.
        s.target = "/opt/Tro valen's \"app\"/$bin/trovalen%";
        // The fixed argument after the name shows that the name ends where it should: a quote left
        // open would swallow "last", and an empty name that was dropped would leave one argument
        // too few.
        s.arguments = {"--run-set", name, "last"};
        s.working_dir = "/opt/dir " + name;
        s.icon = "/opt/icons/" + name + ".png";
        s.comment = "Run backup: " + name;
        const std::string text = desktop_entry_text(s);
        // The values come back as they stand in the file, still escaped. Exec needs both layers
        // undone, the string escapes and the argument quoting, so it goes to parse_exec; the plain
        // string keys need the first layer alone.
        auto keys = raw_keys(text);
        std::vector<std::string> expected = {s.target};
        expected.insert(expected.end(), s.arguments.begin(), s.arguments.end());
        EXPECT_EQ(parse_exec(keys["Exec"]), expected) << "name: " << name << "\n" << text;
        EXPECT_EQ(unescape_string_value(keys["Name"]), s.name);
        EXPECT_EQ(unescape_string_value(keys["Comment"]), s.comment);
        EXPECT_EQ(unescape_string_value(keys["Path"]), s.working_dir);
        EXPECT_EQ(unescape_string_value(keys["Icon"]), s.icon);
        EXPECT_EQ(keys["Type"], "Application");
        EXPECT_EQ(keys["Terminal"], "false");
        // Nine is the fixed set of keys listed in full in SimpleLauncherText. A line feed written
        // raw, as in "line\nbreak", would start a new line and could pass for a further key.
        EXPECT_EQ(keys.size(), 9u) << "no value may add a key:\n" << text;
    }
}

TEST(DesktopEntry, SimpleLauncherText) {
    Shortcut s;
    s.path = "/home/ann/Desktop/Backup - Docs.desktop";
    s.name = "Backup - Docs";
    s.target = "/usr/bin/trovalen";
    s.arguments = {"--run-set", "0f8e"};
    s.working_dir = "/usr/bin";
    s.icon = "/usr/share/trovalen/assets/app_icon.png";
    s.comment = "Run backup: Docs";
    // The whole text is compared, so the order of the keys, the group header and the final line
    // feed are part of what is promised. Plain words in Exec stay without quotes.
    EXPECT_EQ(desktop_entry_text(s),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=Backup - Docs\n"
              "Comment=Run backup: Docs\n"
              "Exec=/usr/bin/trovalen --run-set 0f8e\n"
              "Path=/usr/bin\n"
              "Icon=/usr/share/trovalen/assets/app_icon.png\n"
              "Terminal=false\n"
              "Categories=Utility;\n");
    // Exactly as the rules give it: quoting, inner escapes, then the string escape doubling.
    s.target = "/opt/my app/run";
    // The text a\b is quoted and becomes a\\b by the quoting rule, then a\\\\b by the string rule,
    // so four backslashes reach the file. The quotes around hi get one backslash, which the second
    // rule doubles. 50% turns into 50%% and needs no quotes.
    s.arguments = {"a\\b", "50%", "say \"hi\""};
    // The line feeds at both ends of the search text pin a complete Exec line, so nothing may
    // stand before the key or after the last argument.
    EXPECT_NE(desktop_entry_text(s).find(
                  "\nExec=\"/opt/my app/run\" \"a\\\\\\\\b\" 50%% \"say \\\\\"hi\\\\\"\"\n"),
              std::string::npos)
        << desktop_entry_text(s);
}

// ---------------------------------------------------------------------------------------------
// An absolute path against the current folder

TEST(PlatformFiles, AbsolutePathAgainstTheCurrentFolder) {
    TempDir tmp;
    // The temporary folder may be spelled in another way than absolute_path returns it, so the
    // base is normalized first; otherwise equal paths could differ as text.
    const std::string base = normalize_path(tmp.str());
    const std::string sep(1, path_separator());
    // The test creates neither a nor b, so the parent step has to be worked out from the text:
    // base/a/../b/ gives base/b, with the trailing separator gone.
    EXPECT_EQ(absolute_path(base + sep + "a" + sep + ".." + sep + "b" + sep), join_path(base, "b"));
    // The expected values below are built on this result, so the test holds in whatever folder it
    // is started.
    const std::string here = absolute_path(".");
    EXPECT_TRUE(is_absolute_path(here)) << here;
    EXPECT_EQ(absolute_path("x" + sep + "." + sep + "y"), join_path(join_path(here, "x"), "y"));
    EXPECT_EQ(absolute_path(".." + sep + "z"), join_path(parent_path(here), "z"));
}

// ---------------------------------------------------------------------------------------------
// File operations

TEST(PlatformFiles, AtomicWriteReadAppend) {
    TempDir tmp;
    const std::string file = join_path(tmp.str(), "backup_config.json");
    // The file calls report a failure by a true value, so ASSERT_FALSE here means success. The
    // second write meets an existing file and must replace its content in full.
    ASSERT_FALSE(write_file_atomic(file, "{}\r\n"));
    ASSERT_FALSE(write_file_atomic(file, "{\"a\": 1}"));
    std::string text;
    ASSERT_FALSE(read_file(file, text));
    EXPECT_EQ(text, "{\"a\": 1}");
    // The temporary sibling must be gone after a successful write, or leftovers would pile up next
    // to the config.
    EXPECT_FALSE(exists(file + ".tmp"));

    // The parent is a regular file: the write fails and the file named like it is untouched.
    EXPECT_TRUE(write_file_atomic(join_path(file, "inner"), "x"));
    ASSERT_FALSE(read_file(file, text));
    EXPECT_EQ(text, "{\"a\": 1}");

    const std::string log = join_path(tmp.str(), "backup_errors.log");
    ASSERT_FALSE(append_file(log, "[1] a\r\n"));
    ASSERT_FALSE(append_file(log, "[2] b\r\n"));
    ASSERT_FALSE(read_file(log, text));
    // Both lines are there in order with their \r\n unchanged: appending neither truncates the
    // file nor translates line ends.
    EXPECT_EQ(text, "[1] a\r\n[2] b\r\n");
}

TEST(PlatformFiles, FileLocksExcludeEachOther) {
    TempDir tmp;
    const std::string path = join_path(tmp.str(), "c.json.lock");
    FileLock first;
    ASSERT_FALSE(lock_file(path, first));
    std::atomic<bool> released{false};
    std::atomic<bool> taken_while_held{false};
    // The second thread blocks inside lock_file until the first holder lets go. It uses EXPECT, as
    // a failed ASSERT would return from the lambda alone and not from the test.
    std::thread second_taker([&] {
        FileLock second;
        EXPECT_FALSE(lock_file(path, second));
        taken_while_held = !released.load();
    });
    // Give the second taker time to start waiting; it must not get the lock before release.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The flag is set before the lock is released. In the other order the waiting thread could get
    // the lock in between, still read false and report an overlap that never happened.
    released = true;
    first.release();
    // The join makes sure that the second thread has stored its finding before it is read. If that
    // thread starts late, the test still passes, as it then finds the flag set.
    second_taker.join();
    EXPECT_FALSE(taken_while_held.load());
    EXPECT_FALSE(first.held());
}

TEST(PlatformFiles, TryLockDoesNotWait) {
    TempDir tmp;
    const std::string path = join_path(tmp.str(), "run.lock");
    FileLock first;
    ASSERT_FALSE(try_lock_file(path, first));
    EXPECT_TRUE(first.held());
    // Held by another holder (also one of this process): refused at once, both ways round.
    FileLock second;
    // Comparing with std::errc goes by the portable error condition, not by the raw system code,
    // so one expectation serves every system. This code tells a caller that the lock is taken,
    // apart from a real failure.
    EXPECT_EQ(try_lock_file(path, second), std::errc::resource_unavailable_try_again);
    EXPECT_FALSE(second.held());
    first.release();
    ASSERT_FALSE(try_lock_file(path, second));
    FileLock waiting;
    EXPECT_EQ(try_lock_file(path, waiting), std::errc::resource_unavailable_try_again);
    // The release has to come before the next call: lock_file waits for the holder, and here the
    // holder is the same thread, which would wait for itself. The object refused above can be used
    // again for the new attempt.
    second.release();
    EXPECT_FALSE(lock_file(path, waiting));
    // A folder at the name is no lock file.
    FileLock folder;
    EXPECT_TRUE(try_lock_file(tmp.str(), folder));
    EXPECT_FALSE(folder.held());
}

TEST(PlatformFiles, ExclusiveFolderCreationRefusesEveryTakenName) {
    TempDir tmp;
    test::write_file(tmp.path() / "file", "x");
    std::filesystem::create_directories(tmp.path() / "folder");
    EXPECT_FALSE(create_directory_exclusive(tmp.str("new")));
    EXPECT_TRUE(is_directory(tmp.str("new")));
    // The name "new" was made by the call just before, so a repeated creation is refused too. A
    // caller can rely on success meaning that this very call made the folder.
    for (const char* taken : {"new", "folder", "file"}) {
        SCOPED_TRACE(taken);
        EXPECT_EQ(create_directory_exclusive(tmp.str(taken)), std::errc::file_exists);
    }
    // Parents are not made.
    const std::error_code error = create_directory_exclusive(tmp.str("missing/child"));
    EXPECT_TRUE(error);
    // A missing parent has to give another error than a taken name. A caller that answers
    // file_exists by trying the next name would otherwise go on for ever.
    EXPECT_NE(error, std::errc::file_exists);
}

TEST(PlatformFiles, SetFileTimeKeepsFullPrecision) {
    TempDir tmp;
    test::write_file(tmp.path() / "f", "x");
    // The value is a count of nanoseconds since the epoch, 1600000000 seconds and 123456700 ns.
    // Seconds held in a double have steps of about 238 ns at this size, so a detour through one
    // would not give this time back.
    const FileTime when = 1'600'000'000'123'456'700;  // a multiple of Windows' 100 ns
    ASSERT_FALSE(set_file_time(tmp.str("f"), when));
    FileStatus status;
    ASSERT_FALSE(file_status(tmp.str("f"), status));
    EXPECT_EQ(status.mtime, when);
    EXPECT_TRUE(set_file_time(tmp.str("missing"), when));
}

TEST(PlatformFiles, ListingAndStatus) {
    TempDir tmp;
    test::write_file(tmp.path() / "one.txt", "1");
    test::write_file(tmp.path() / "three.txt", "333");
    ASSERT_FALSE(create_directories(join_path(tmp.str(), "sub")));
    std::vector<DirEntry> entries;
    // The option asks for size and times along with the names, which saves a status call for each
    // file later on.
    ASSERT_FALSE(list_directory(tmp.str(), entries, ListOptions{true}));
    std::map<std::string, DirEntry> m;
    for (const auto& e : entries)
        m[e.name] = e;
    // The map makes the test independent of the order in which the system lists names. Three
    // entries also mean that the folder itself and its parent are not reported as "." and "..".
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m["sub"].type, EntryType::folder);
    EXPECT_EQ(m["three.txt"].type, EntryType::file);
    ASSERT_TRUE(m["three.txt"].has_status);
    EXPECT_EQ(m["three.txt"].size, 3u);
    FileStatus st;
    ASSERT_FALSE(file_status(join_path(tmp.str(), "three.txt"), st));
    // Both ways of reading a time must agree to the last digit, or a file would look changed
    // depending on which of them was used.
    EXPECT_EQ(st.mtime, m["three.txt"].mtime);

    // The counter is read on both sides of the listing, so an equal value shows that the call
    // without options caused no status reads of its own.
    const std::uint64_t before = status_call_count();
    ASSERT_FALSE(list_directory(tmp.str(), entries));
    EXPECT_EQ(status_call_count(), before) << "a plain listing reads no status";
}

TEST(PlatformFiles, RenameWithoutReplacing) {
    TempDir tmp;
    const std::string a = join_path(tmp.str(), "a"), b = join_path(tmp.str(), "b");
    test::write_file(a, "A");
    test::write_file(b, "B");
    EXPECT_EQ(rename_no_replace(a, b), std::errc::file_exists);
    // A refused rename must leave both files as they were; the target's content shows that nothing
    // was replaced before the error came back.
    EXPECT_EQ(test::read_file(b), "B");
    EXPECT_EQ(test::read_file(a), "A");
    ASSERT_FALSE(rename_replace(a, b));
    EXPECT_EQ(test::read_file(b), "A");
    EXPECT_FALSE(exists(a));
}

TEST(PlatformFiles, CopyInChunksCancelAndTimes) {
    TempDir tmp;
    const std::string src = join_path(tmp.str(), "src.bin");
    const std::string dest = join_path(tmp.str(), "dest.bin.~part");
    // The size is 40977 bytes: five full chunks of 8192 and a last one of 17, which makes six
    // callbacks and covers the short final read.
    std::string data(5 * 8192 + 17, '\0');
    // The pattern repeats every 251 bytes, which does not divide 8192. Each chunk so starts at
    // another value (0, 160, 69 and so on), and a chunk written twice or in the wrong place would
    // show.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i % 251);
    test::write_file(src, data);
    test::set_mtime(src, 1500000000.5);

    std::vector<std::uint64_t> seen;
    CopyProgress progress;
    progress.chunk_size = 8192;
    // The callback gets the running total, not the size of the chunk, which is why its last value
    // equals the whole size. Returning true lets the copy go on.
    progress.on_chunk = [&](std::uint64_t n) {
        seen.push_back(n);
        return true;
    };
    FileStatus st;
    ASSERT_FALSE(copy_file_contents(src, dest, progress, st));
    EXPECT_EQ(test::read_file(dest), data);
    EXPECT_EQ(st.size, data.size());
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen.back(), data.size());
    // The times are applied in a step of their own here, from the status that the copy handed out,
    // because copy_metadata is not set in the progress options.
    ASSERT_FALSE(copy_metadata(st, dest));
    FileStatus copied;
    ASSERT_FALSE(file_status(dest, copied));
    EXPECT_EQ(copied.mtime, st.mtime);

    int calls = 0;
    // The first call returns true and the second false, so the copy ends after two chunks with
    // operation_canceled and the callback is not asked a third time.
    progress.on_chunk = [&](std::uint64_t) { return ++calls < 2; };
    EXPECT_EQ(copy_file_contents(src, dest, progress, st), std::errc::operation_canceled);
    EXPECT_EQ(calls, 2);
}

TEST(PlatformFiles, CopyCarriesTimesAndReadOnlyThroughTheOpenFile) {
    TempDir tmp;
    const std::string src = join_path(tmp.str(), "src.txt");
    const std::string dest = join_path(tmp.str(), "dest.txt");
    test::write_file(src, "read-only content");
    test::set_mtime(src, 1500000000.123456);
    FileStatus original;
    ASSERT_FALSE(file_status(src, original));
    // Write permission goes last, after the content and the time are set. The time in original was
    // read before this step and is what the copy is measured against.
    std::filesystem::permissions(test::from_utf8(src), std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::group_read);
    CopyProgress progress;
    // With this set the copy itself carries over time and read-only state; no separate
    // copy_metadata call follows. The target ends up read-only, yet it had to be writable while
    // its content went in.
    progress.copy_metadata = true;
    FileStatus st;
    ASSERT_FALSE(copy_file_contents(src, dest, progress, st));
    FileStatus copied;
    ASSERT_FALSE(file_status(dest, copied));
    EXPECT_EQ(copied.mtime, original.mtime);
    EXPECT_TRUE(copied.read_only);
    EXPECT_EQ(test::read_file(dest), "read-only content");
}

TEST(PlatformTime, LocalRoundTrip) {
    const CivilTime t{2025, 1, 15, 10, 30, 45, 250000};
    const auto instant = from_local_time(t);
    ASSERT_TRUE(instant.has_value());
    const CivilTime back = to_local_time(*instant);
    EXPECT_EQ(back.year, 2025);
    EXPECT_EQ(back.month, 1);
    EXPECT_EQ(back.day, 15);
    EXPECT_EQ(back.hour, 10);
    EXPECT_EQ(back.minute, 30);
    EXPECT_EQ(back.second, 45);
    EXPECT_EQ(back.microsecond, 250000);
    // Impossible dates are refused, not rolled over: 30 February must not turn into 2 March, nor
    // month 13 into the next January.
    EXPECT_FALSE(from_local_time({2025, 2, 30, 0, 0, 0, 0}).has_value());
    EXPECT_FALSE(from_local_time({2025, 13, 1, 0, 0, 0, 0}).has_value());
}

// Local times of years far from now, where a count of nanoseconds would overflow: each keeps
// its date and its microseconds both ways, and the ends of the count stay at the ends of time.
TEST(PlatformTime, FarYearsKeepTheirDateBothWays) {
    struct Case {
        int year;
        std::int64_t noon_seconds;  // 1 July, 12:00 UTC: the same date in every zone
    };
    const Case cases[] = {
        {1650, -10082491200},
        {2300, 10429473600},
        {9999, 253386446400},
        {30000, 884557108800},
    };
    for (const Case& c : cases) {
        // A quarter of a second is a whole number of microseconds, so it survives even where far
        // years are kept less finely than nanoseconds.
        const FileTime instant = file_time_from(c.noon_seconds, 250'000'000);
        const CivilTime local = to_local_time(instant);
        EXPECT_EQ(local.year, c.year);
        EXPECT_EQ(local.month, 7) << c.year;
        EXPECT_EQ(local.day, 1) << c.year;
        EXPECT_EQ(local.microsecond, 250000) << c.year;
        EXPECT_EQ(from_local_time(local), instant) << c.year;
    }
    // The extreme counts must still convert to a date at the right end of time. A wrapped
    // conversion would put the largest one far in the past.
    EXPECT_GE(to_local_time(std::numeric_limits<FileTime>::max()).year, 30000);
    EXPECT_LE(to_local_time(-std::numeric_limits<FileTime>::max()).year, 1601);
}

// ---------------------------------------------------------------------------------------------
// HTTP against a loopback server: the same contract from libcurl and from WinHTTP.

TEST(PlatformHttp, HeadersOfTheFinalResponseAndItsStatusBeforeTheBody) {
    // The hop carries a header of its own and the target one with blanks around its value. This
    // shows whether headers of the redirect leak into the final result and whether outer blanks
    // are trimmed.
    test::HttpTestServer server([](test::HttpTestServer::Exchange& e) {
        if (e.path() == "/hop") {
            e.send(test::HttpTestServer::response(302, "", "Location: /file\r\nX-Hop: 1\r\n"));
        } else if (e.path() == "/file") {
            e.send(test::HttpTestServer::response(200, "hello", "X-Test:  a b \r\n"));
        } else {
            e.send(test::HttpTestServer::response(404, ""));
        }
    });
    ASSERT_TRUE(server.ok());
    std::vector<std::string> events;
    HttpOptions options;
    options.on_response = [&](const HttpResult& head) {
        // Header names are looked up in lower case though the server sends X-Test, so case must
        // not matter. A missing header is logged as "-", which keeps every event at the same
        // number of fields.
        events.push_back("response " + std::to_string(head.status) + " " +
                         head.header("content-length").value_or("-") + " " +
                         head.header("x-test").value_or("-") + " " +
                         head.header("x-hop").value_or("-"));
        return true;
    };
    options.on_body = [&](std::string_view chunk) {
        events.push_back("body " + std::string(chunk));
        return true;
    };
    HttpResult result;
    ASSERT_FALSE(http_get(server.url("/hop"), options, result));
    // One response event means that the redirect was followed without being announced. The event
    // comes before the body, and its last "-" shows that X-Hop did not carry over.
    EXPECT_EQ(events, (std::vector<std::string>{"response 200 5 a b -", "body hello"}));
    EXPECT_EQ(result.header("x-test"), "a b");

    // A response without a body is announced too; one refused there gets no body at all.
    events.clear();
    // A 404 is no transfer error: the call succeeds, and the caller has to look at the status.
    ASSERT_FALSE(http_get(server.url("/none"), options, result));
    EXPECT_EQ(events, (std::vector<std::string>{"response 404 0 - -"}));
    events.clear();
    // This replacement logs nothing, so an entry in events could come only from on_body. The list
    // staying empty proves that the refusal came before any body data was handed over.
    options.on_response = [&](const HttpResult&) { return false; };
    EXPECT_EQ(http_get(server.url("/file"), options, result), std::errc::operation_canceled);
    EXPECT_TRUE(events.empty());
}

TEST(PlatformHttp, WaitsPerPieceOfDataAndCapsAKeptBody) {
    test::HttpTestServer server([](test::HttpTestServer::Exchange& e) {
        if (e.path() == "/steady") {
            // Longer in all than the wait allowed for each piece, but never quiet that long.
            e.send("HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\n");
            // Twelve pauses of 250 ms make about 3 seconds, twice the idle limit of 1500 ms, while
            // no single gap comes near it. A limit counted over the whole transfer would fail
            // here.
            for (int i = 0; i < 12; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                e.send("x");
            }
        } else if (e.path() == "/quiet") {
            // Ten bytes are promised and two are sent before the silence, so the client has to
            // keep waiting until its idle limit ends the transfer.
            e.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nab");
            e.stall();
        } else {
            e.send(test::HttpTestServer::response(200, std::string(5000, 'b')));
        }
    });
    ASSERT_TRUE(server.ok());
    HttpOptions options;
    options.idle_timeout_ms = 1500;
    HttpResult result;
    ASSERT_FALSE(http_get(server.url("/steady"), options, result));
    EXPECT_EQ(result.body, std::string(12, 'x'));
    const std::error_code quiet = http_get(server.url("/quiet"), options, result);
    EXPECT_EQ(quiet, std::errc::timed_out) << quiet.message();

    // Without on_body the data is collected in result.body, and 5000 bytes exceed the cap of 1000.
    // The cap stays set for the streamed call below, where the caller takes the data and the same
    // size passes.
    options.max_body_bytes = 1000;
    EXPECT_EQ(http_get(server.url("/big"), options, result), std::errc::file_too_large);
    std::size_t streamed = 0;
    options.on_body = [&](std::string_view chunk) {
        streamed += chunk.size();
        return true;
    };
    ASSERT_FALSE(http_get(server.url("/big"), options, result)) << "a streamed body is not capped";
    EXPECT_EQ(streamed, 5000u);
}

// A body stalled half-way ends for whichever reason comes first, with that reason: a cancel
// from another thread (also without any limit), the wait for data, the limit for the whole.
TEST(PlatformHttp, AStalledBodyEndsByCancelOrByALimit) {
    test::HttpTestServer server([](test::HttpTestServer::Exchange& e) {
        e.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nab");
        e.stall();
    });
    ASSERT_TRUE(server.ok());
    // A limit of 0 means no limit. The last two cases set one limit each, so the timeout can come
    // from that one alone.
    struct Case {
        const char* name;
        int idle_timeout_ms;
        int total_timeout_ms;
        bool cancel;
        std::errc expected;
    };
    const Case cases[] = {
        {"cancel without limits", 0, 0, true, std::errc::operation_canceled},
        {"cancel before the limits", 60000, 60000, true, std::errc::operation_canceled},
        {"wait for data", 700, 0, false, std::errc::timed_out},
        {"whole transfer", 0, 700, false, std::errc::timed_out},
    };
    for (const Case& c : cases) {
        std::atomic<bool> cancel{false};
        HttpOptions options;
        options.idle_timeout_ms = c.idle_timeout_ms;
        options.total_timeout_ms = c.total_timeout_ms;
        options.cancel = &cancel;
        std::thread canceller;
        std::string body;
        options.on_body = [&](std::string_view chunk) {
            body.append(chunk);
            // The cancel starts with the first data, so it hits a transfer that is under way and
            // about to stall. The joinable check keeps a second chunk from assigning over a
            // running thread, which would end the program.
            if (c.cancel && !canceller.joinable()) {
                canceller = std::thread([&] { cancel = true; });
            }
            return true;
        };
        HttpResult result;
        const std::error_code error = http_get(server.url("/quiet"), options, result);
        // The thread writes to the cancel flag of this round and must be finished before the flag
        // goes away. Destroying a joinable std::thread would also end the program.
        if (canceller.joinable()) {
            canceller.join();
        }
        EXPECT_EQ(error, c.expected) << c.name << ": " << error.message();
        EXPECT_FALSE(error.message().empty()) << c.name;
        if (c.expected == std::errc::operation_canceled) {
            EXPECT_EQ(body, "ab") << c.name;
        }
    }
}

// A transfer that has its whole body is complete, wherever its time limit falls: before the
// connection, between its steps, or (the last part held by the caller) just after the last
// byte. One without its whole body has timed out. Only the outcomes are judged.
TEST(PlatformHttp, AWholeBodyIsCompleteWhereverTheLimitFalls) {
    const std::string body(3000, 'z');
    test::HttpTestServer server([&](test::HttpTestServer::Exchange& e) {
        e.send(test::HttpTestServer::response(200, body));
    });
    ASSERT_TRUE(server.ok());
    // The limits run from 4 to 200 ms in steps of 4, so that some may fall before or during the
    // connection and others after the data.
    for (int i = 1; i <= 50; ++i) {
        HttpOptions options;
        options.total_timeout_ms = 4 * i;
        // The limit is worked out here, just before the transfer starts its own clock, so it lies
        // slightly early. The extra 30 ms in the callback make up for that.
        const auto limit =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(options.total_timeout_ms);
        std::string received;
        options.on_body = [&](std::string_view chunk) {
            received.append(chunk);
            // Once the last byte is in, the callback holds the transfer until its time is surely
            // over. The client then finds a full body and an expired limit together, and the full
            // body has to win.
            if (received.size() == body.size()) {
                std::this_thread::sleep_until(limit + std::chrono::milliseconds(30));
            }
            return true;
        };
        HttpResult result;
        const std::error_code error = http_get(server.url("/all"), options, result);
        // Timing differs from run to run, so the test does not foresee which limits suffice. It
        // asks that error and data agree: success with the whole body, timed_out with anything
        // less.
        if (received == body) {
            EXPECT_FALSE(error) << "limit " << options.total_timeout_ms << ": " << error.message();
            EXPECT_EQ(result.status, 200);
        } else {
            EXPECT_EQ(error, std::errc::timed_out)
                << "limit " << options.total_timeout_ms << ": " << error.message();
        }
    }
}

// Times of any year a file system holds: exact to the nanosecond near now, in order and apart
// far from it, never wrapped round to another century.
TEST(FileTimes, EveryYearKeepsItsOrderAndNearOnesTheirNanoseconds) {
    struct Case {
        const char* name;
        std::int64_t seconds;
        std::int64_t nanoseconds;
        bool exact;  // the nanoseconds come back, not only the microseconds
    };
    // The cases must stay in rising order, as each time is compared with the one before.
    // Nanoseconds count forward from the second even before the epoch: -1 with 999999999 is one
    // nanosecond before it.
    const std::vector<Case> cases = {
        {"1600-01-01", -11676096000, 500000000, false},
        {"just before a 64-bit nanosecond count begins", -9223372037, 999999999, false},
        {"1901-12-13, the first time of a 32-bit count", -2147483648, 0, true},
        {"a moment before the epoch", -1, 999999999, true},
        {"the epoch", 0, 0, true},
        {"2020", 1600000000, 123456789, true},
        {"just after a 64-bit nanosecond count ends", 9223372037, 1, false},
        {"2300-01-01", 10413792000, 123456789, false},
        {"2446, the last second of ext4", 15032385535, 999999999, false},
        {"30828, the last year of NTFS", 910692730085, 477580700, false},
    };
    // The smallest value of the type lies one below the lower end that file_time_from gives, so
    // the first comparison can hold for any real time.
    FileTime previous = std::numeric_limits<FileTime>::min();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileTime time = file_time_from(c.seconds, c.nanoseconds);
        EXPECT_GT(time, previous);
        previous = time;
        std::int64_t seconds = 0;
        std::int64_t nanoseconds = 0;
        file_time_parts(time, seconds, nanoseconds);
        EXPECT_EQ(seconds, c.seconds);
        // Where nanoseconds are not kept, they are cut to whole microseconds: 123456789 in the
        // year 2300 comes back as 123456000, not rounded up.
        EXPECT_EQ(nanoseconds, c.exact ? c.nanoseconds : c.nanoseconds / 1000 * 1000);
        // A microsecond later is another time, a microsecond earlier too.
        const std::int64_t later = c.nanoseconds + 1000;
        // Adding a microsecond may pass the end of the second: 999999999 + 1000 is 1000000999,
        // which becomes the next second with 999 ns. The nanoseconds passed on so stay below one
        // second.
        const FileTime next = later < 1'000'000'000
                                  ? file_time_from(c.seconds, later)
                                  : file_time_from(c.seconds + 1, later - 1'000'000'000);
        EXPECT_GT(next, time);
    }
    // Beyond all that any file system holds, the count is held at its ends.
    EXPECT_EQ(file_time_from(std::numeric_limits<std::int64_t>::max() / 2, 0),
              std::numeric_limits<FileTime>::max());
    // The lower end is the negated maximum, not the minimum of the type, so the range is the same
    // on both sides of zero and a time can be negated without overflow.
    EXPECT_EQ(file_time_from(std::numeric_limits<std::int64_t>::min() / 2, 0),
              -std::numeric_limits<FileTime>::max());
}

TEST(FileIdentity, OneEntryHasOneIdentityHoweverItIsReached) {
    TempDir tmp;
    test::write_file(tmp.path() / "a" / "f.txt", "f");
    test::write_file(tmp.path() / "b" / "f.txt", "f");
    FileIdentity folder;
    FileIdentity spelled;
    FileIdentity file;
    FileIdentity other;
    ASSERT_FALSE(file_identity(tmp.str("a"), folder));
    // The detour goes through b, which exists since its file was written above; a system that
    // resolves the path step by step needs that. The trailing slash must not matter either.
    ASSERT_FALSE(file_identity(tmp.str("b/../a/"), spelled));
    ASSERT_FALSE(file_identity(tmp.str("a/f.txt"), file));
    ASSERT_FALSE(file_identity(tmp.str("b/f.txt"), other));
    EXPECT_EQ(folder, spelled);
    EXPECT_NE(folder, file);
    EXPECT_NE(file, other) << "same content, another file";
    std::error_code error;
    std::filesystem::create_hard_link(tmp.path() / "a" / "f.txt", tmp.path() / "b" / "linked.txt",
                                      error);
    // Not every file system supports hard links, so a failure to make one skips this part and does
    // not fail the test. Where it works, two names of one file must share an identity.
    if (!error) {
        FileIdentity linked;
        ASSERT_FALSE(file_identity(tmp.str("b/linked.txt"), linked));
        EXPECT_EQ(linked, file);
    }
    EXPECT_EQ(file_identity(tmp.str("missing"), other), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace trovalen::platform
