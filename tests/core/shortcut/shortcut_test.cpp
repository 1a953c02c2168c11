/*
 * Checks how a backup set becomes a desktop launcher, from the cleaned file name through the
 * shortcut's fields to the PowerShell script or .desktop text that carries them. The early tests
 * only build values and text, so they run on both platforms, with expectations chosen by
 * windows_style(). Generated text is parsed back and compared with the input instead of being
 * matched against fixed strings, which leaves the quoting style free to change. The ShortcutFile
 * tests write real launchers and are skipped on Windows. The closing tests cover copying the icon
 * beside the executable, which must happen before a shortcut is built if that shortcut is to point
 * at the copy.
 */
#include "core/shortcut/shortcut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "launcher_text.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "test_support.h"

namespace trovalen {
namespace {

using test::parse_exec;
using test::read_file;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// An empty desktop makes create_set_shortcut use the folder from get_desktop_path(), so tests that
// write files pass a temporary folder unless that default is what they check.
ShortcutOptions options(const std::string& executable, const std::string& desktop = "") {
    ShortcutOptions o;
    o.executable = executable;
    o.desktop = desktop;
    return o;
}

bool windows_style() {
    return platform::running_on_windows();
}
std::string extension() {
    return windows_style() ? ".lnk" : ".desktop";
}

// The keys of the [Desktop Entry] group, values unescaped. Exec is kept raw.
std::map<std::string, std::string> desktop_keys(const std::string& text) {
    // Exec has a second layer of quoting that parse_exec undoes itself. Unescaping it here as well
    // would strip backslashes twice and change the arguments.
    std::map<std::string, std::string> keys = test::raw_keys(text);
    for (auto& [key, value] : keys) {
        if (key != "Exec") {
            value = test::unescape_string_value(value);
        }
    }
    return keys;
}

std::vector<std::string> powershell_literals(const std::string& script) {
    return test::parse_powershell(script).literals;
}

// ---------------------------------------------------------------------------------------------

TEST(ShortcutFileName, KeepsEverythingButTheNineForbiddenCharacters) {
    // Trimming has to follow the removal: ": trailing :" loses its colons, becomes " trailing ",
    // and only then shrinks to "trailing". A name made up of forbidden characters and spaces
    // leaves just the prefix "Backup - ". Quotes, dollar signs and non-ASCII bytes stay, so later
    // stages must quote them.
    const struct {
        std::string set_name;
        std::string expected;
    } cases[] = {
        {"Docs: Q3", "Backup - Docs Q3"},
        {"  \\/:*?\"<>|  ", "Backup - "},
        {"a\\b/c:d*e?f\"g<h>i|j", "Backup - abcdefghij"},
        {" Photos ", "Backup - Photos"},
        {"Bob\xE2\x80\x99s files", "Backup - Bob\xE2\x80\x99s files"},
        {"O'Brien's; $HOME & %TEMP% (1) [x] #2 'a' `b`",
         "Backup - O'Brien's; $HOME & %TEMP% (1) [x] #2 'a' `b`"},
        {"Fotos \xC3\xA9t\xC3\xA9 2025", "Backup - Fotos \xC3\xA9t\xC3\xA9 2025"},
        {": trailing :", "Backup - trailing"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shortcut_file_name(c.set_name), c.expected + extension()) << c.set_name;
    }
}

// Nothing is written to disk here: neither the program nor the desktop folder exists, so building
// a shortcut must not depend on them.
TEST(ShortcutContents, NamesTheProgramTheSetIdAndTheUnchangedName) {
    TempDir dir;
    const std::string exe = platform::join_path(dir.str("bin"), "trovalen");
    const platform::Shortcut s =
        build_set_shortcut("Docs: Q3", "0f8e", options(exe, dir.str("desk")));
    // The path uses the cleaned name, while the comment checked further down keeps the colon of
    // "Docs: Q3".
    EXPECT_EQ(s.path, platform::join_path(dir.str("desk"), "Backup - Docs Q3" + extension()));
    EXPECT_EQ(s.target, exe);
    EXPECT_EQ(s.arguments, (std::vector<std::string>{"--run-set=0f8e"}));
    // One argument, so an id that looks like an option is still the option's value.
    EXPECT_EQ(build_set_shortcut("x", "-x", options(exe, dir.str("desk"))).arguments,
              (std::vector<std::string>{"--run-set=-x"}));
    // The working directory is the folder that holds the program, not the desktop folder.
    EXPECT_EQ(s.working_dir, dir.str("bin"));
    EXPECT_EQ(s.comment, "Run backup: Docs: Q3");
    // No assets anywhere near this executable: Windows falls back to the program's own icon.
    EXPECT_EQ(s.icon, windows_style() ? exe + ",0" : "");
}

// Both formats are present, so the result depends on the platform's preference and not on which
// file happens to exist.
TEST(ShortcutContents, IconComesFromOneAssetFolderBesideTheProgram) {
    TempDir dir;
    const std::string exe = platform::join_path(dir.str("app"), "trovalen");
    write_file(dir.path() / "app" / "assets" / "app_icon.ico", "ico");
    write_file(dir.path() / "app" / "assets" / "app_icon.png", "png");
    const std::string assets = platform::join_path(dir.str("app"), "assets");
    EXPECT_EQ(shortcut_icon_path(exe),
              platform::join_path(assets, windows_style() ? "app_icon.ico" : "app_icon.png"));
}

TEST(ShortcutContents, IconTheWindowFoundComesFirst) {
    TempDir dir;
    write_file(dir.path() / "tree" / "assets" / "app_icon.ico", "ico");
    // A second icon beside the program gives the lookup a wrong answer to pick if it ignores the
    // given path.
    write_file(dir.path() / "app" / "assets" / "app_icon.ico", "other");
    const std::string given = platform::join_path(dir.str("tree/assets"), "app_icon.ico");
    const std::string exe = platform::join_path(dir.str("app"), "trovalen");
    // This check must run before the PNG is written: with only the .ico in that folder, the given
    // path comes back on both platforms.
    EXPECT_EQ(shortcut_icon_path(exe, given), given);
    // Beside a given .ico, launchers outside Windows take the PNG.
    write_file(dir.path() / "tree" / "assets" / "app_icon.png", "png");
    EXPECT_EQ(
        shortcut_icon_path(exe, given),
        windows_style() ? given : platform::join_path(dir.str("tree/assets"), "app_icon.png"));
    // A given icon that is missing is no icon at all.
    EXPECT_EQ(shortcut_icon_path(exe, dir.str("missing/app_icon.ico")), "");
}

// PowerShell accepts the typographic quotes U+2018 to U+201B as single quotes too, so escaping
// only the ASCII apostrophe would let "Bob’s files" end its literal early. The script is only
// parsed as text, so this test needs no PowerShell.
TEST(ShortcutPowerShell, EveryValueSurvivesItsSingleQuotedLiteral) {
    const std::string names[] = {
        "Bob\xE2\x80\x99s files",                                      // U+2019
        "O'Brien",                                                     // U+0027
        "\xE2\x80\x98quoted\xE2\x80\x99 \xE2\x80\x9Alow\xE2\x80\x9B",  // U+2018, U+201A, U+201B
        "'; Remove-Item -Recurse C:\\ ; '",            // an attempt to end the literal
        "$env:USERPROFILE `n \"double\" $(Get-Date)",  // nothing is expanded in single quotes
        "Docs: Q3",
    };
    for (const auto& name : names) {
        const platform::Shortcut s = build_set_shortcut(
            name, "3b2c-id",
            options("C:\\Program Files\\Trovalen's\\Trovalen.exe", "C:\\Users\\A\\Desktop"));
        const std::string script = platform::powershell_shortcut_script(s);
        EXPECT_EQ(script.find('\n'), std::string::npos) << "one line: " << script;
        const std::vector<std::string> literals = powershell_literals(script);
        // Path, then TargetPath, Arguments, WorkingDirectory, IconLocation, Description.
        const std::vector<std::string> expected = {s.path,        s.target, "--run-set=3b2c-id",
                                                   s.working_dir, s.icon,   "Run backup: " + name};
        // The COM class name may be quoted too; every other literal is one of the values.
        std::vector<std::string> values;
        // The order of the literals is kept, so a value assigned to the wrong property fails the
        // comparison. An empty value must still appear as an empty literal.
        for (const auto& literal : literals) {
            if (literal != "WScript.Shell") {
                values.push_back(literal);
            }
        }
        EXPECT_EQ(values, expected) << script;
    }
}

// Each program is paired with each name, giving 3 x 5 = 15 entries. In Exec, a percent sign starts
// a field code and a dollar sign is special inside double quotes, so both must come back as plain
// text.
TEST(ShortcutDesktopEntry, ExecParsesBackToExactlyTheProgramAndItsArgument) {
    const std::string programs[] = {
        "/opt/Trovalen/bin/trovalen",
        "/home/a b/it's \"here\"/$HOME/`id`/back\\slash/100%/x;y&z/trovalen",
        "/tmp/Bob\xE2\x80\x99s files/tro valen",
    };
    // The names with line breaks test the Comment value: an unescaped break would start a new line
    // in the entry, and "Exec=/bin/evil" would then read as a key of its own.
    const std::string names[] = {
        "Docs: Q3",
        "Bob\xE2\x80\x99s files",
        "O'Brien \"quoted\" $x `y` %f \\n",
        "two\nlines\nExec=/bin/evil",
        "tab\there\rcr",
    };
    for (const auto& program : programs) {
        for (const auto& name : names) {
            const platform::Shortcut s = build_set_shortcut(name, "id with 'odd' \"chars\" $1 %u",
                                                            options(program, "/tmp/desk"));
            const std::string text = platform::desktop_entry_text(s);
            const auto keys = desktop_keys(text);
            // The assertion ends the test with the entry's text shown, before at() could throw on
            // a missing key.
            ASSERT_TRUE(keys.count("Exec")) << text;
            EXPECT_EQ(
                parse_exec(keys.at("Exec")),
                (std::vector<std::string>{program, "--run-set=id with 'odd' \"chars\" $1 %u"}))
                << text;
            EXPECT_EQ(keys.count("Comment") ? keys.at("Comment") : "", "Run backup: " + name);
            EXPECT_EQ(keys.count("Type") ? keys.at("Type") : "", "Application");
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Writing the launcher: Linux only here, since PowerShell does not run on this machine.

class ShortcutFile : public ::testing::Test {
protected:
    // Skipping in SetUp keeps the test body from running, so the tests below need no platform
    // check of their own.
    void SetUp() override {
        if (windows_style()) {
            GTEST_SKIP() << "PowerShell and WScript.Shell are not available to the test run";
        }
    }
    TempDir dir;
};

TEST_F(ShortcutFile, CreatingTwiceReplacesTheFirstLauncher) {
    const std::string exe = platform::join_path(dir.str("bin"), "trovalen");
    const ShortcutOptions opts = options(exe, dir.str("Desktop"));
    // The folder has to be made first, because create_set_shortcut fails when it is missing.
    fs::create_directories(dir.path() / "Desktop");
    const std::string first = create_set_shortcut("Docs: Q3", "first-id", opts);
    EXPECT_EQ(first, platform::join_path(dir.str("Desktop"), "Backup - Docs Q3.desktop"));
    const std::string second = create_set_shortcut("Docs: Q3", "second-id", opts);
    EXPECT_EQ(second, first);
    // A count of one rules out both a second, numbered launcher and a leftover temporary file.
    EXPECT_EQ(test::count_files(dir.path() / "Desktop"), 1u);
    const auto keys = desktop_keys(read_file(first));
    EXPECT_EQ(parse_exec(keys.at("Exec")), (std::vector<std::string>{exe, "--run-set=second-id"}));
    const auto perms = fs::status(first).permissions();
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none) << "launchers must be executable";
}

TEST_F(ShortcutFile, MissingDesktopFolderFailsWithADescription) {
    // A try block is used so the message can be inspected. An exception of another type is not
    // caught here and fails the test.
    try {
        create_set_shortcut("Docs", "id", options("/usr/bin/true", dir.str("no/such/Desktop")));
        FAIL() << "expected a failure";
    } catch (const std::runtime_error& error) {
        EXPECT_STRNE(error.what(), "");
    }
    // Checks the topmost missing folder, so even a partly created path would be noticed.
    EXPECT_FALSE(fs::exists(dir.path() / "no"));
}

// This writes to the real desktop folder reported for the user. The checks after creation use
// EXPECT, which does not stop the test, so the launcher is removed even when one of them fails.
TEST_F(ShortcutFile, DefaultsToTheDesktopFolderOfThisUser) {
    const std::string desktop = get_desktop_path();
    ASSERT_FALSE(desktop.empty());
    ASSERT_FALSE(platform::create_directories(desktop));
    const std::string path = create_set_shortcut("Home run", "abc", options("/usr/bin/true"));
    EXPECT_EQ(path, platform::join_path(desktop, "Backup - Home run.desktop"));
    EXPECT_TRUE(platform::exists(path));
    platform::remove_quietly(path);
}

TEST_F(ShortcutFile, OpeningTheLauncherStartsTheProgramWithItsArgument) {
    if (!platform::exists("/usr/bin/gio")) {
        GTEST_SKIP() << "gio is not installed";
    }
    // A stand-in program in a folder whose name needs every kind of quoting; it records the
    // arguments it was started with. (No "%" here: GLib looks for the program before it turns
    // "%%" back into "%", so such a folder cannot be launched by gio at all.)
    const fs::path program_dir = dir.path() / "it's a \"dir\" $HOME `x` \\ ;&|";
    const fs::path program = program_dir / "trovalen";
    const fs::path record = dir.path() / "args.txt";
    // The script writes to a .tmp file and then renames it, so the polling loop never sees a
    // half-written record. The record lies outside program_dir because that folder's apostrophe
    // would end the single-quoted path in the script.
    write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() +
                            ".tmp'\n"
                            "mv '" +
                            record.string() + ".tmp' '" + record.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    fs::create_directories(dir.path() / "Desktop");
    const std::string path = create_set_shortcut("Bob\xE2\x80\x99s \"files\"", "1234-abcd",
                                                 options(program.string(), dir.str("Desktop")));

    platform::ProcessResult result;
    ASSERT_FALSE(platform::run_process("/usr/bin/gio", {"launch", path}, result));
    if (result.exit_code != 0) {
        GTEST_SKIP() << "gio launch cannot start programs here: " << result.output;
    }
    // gio starts the program detached; wait (boundedly) for its record.
    for (int i = 0; i < 3000 && !fs::exists(record); ++i) {
        // 3000 rounds of 10 ms allow about 30 seconds before the assertion below reports a missing
        // record.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(record)) << result.output;
    EXPECT_EQ(read_file(record), "--run-set=1234-abcd\n");
}

// The permanent icon copy beside the executable.

TEST(ShortcutIcon, MissingAssetsFolderIsCreatedWithTheIconAndItsTimes) {
    TempDir dir;
    const fs::path resources = dir.path() / "unpacked";
    write_file(resources / "assets" / "app_icon.ico", "ICON-BYTES");
    // The half second shows that the copy keeps fractions of a second, and .5 is exact in a
    // double, so the comparison needs no wider tolerance.
    test::set_mtime(resources / "assets" / "app_icon.ico", 1700000000.5);
    const std::string resource_dir = dir.str("unpacked");
    const std::string exe = platform::join_path(dir.str("prog"), "Trovalen.exe");
    fs::create_directories(dir.path() / "prog");

    ensure_ico_beside_exe(exe, resource_dir);
    const fs::path copy = dir.path() / "prog" / "assets" / "app_icon.ico";
    ASSERT_TRUE(fs::exists(copy));
    EXPECT_EQ(read_file(copy), "ICON-BYTES");
    EXPECT_DOUBLE_EQ(test::get_mtime(copy), 1700000000.5);
    EXPECT_EQ(test::count_files(dir.path() / "prog"), 1u) << "no temporary file left";

    // An existing copy is never overwritten.
    write_file(resources / "assets" / "app_icon.ico", "NEWER");
    // The source now holds "NEWER", so the old bytes in the copy prove that the second call left
    // it alone.
    ensure_ico_beside_exe(exe, resource_dir);
    EXPECT_EQ(read_file(copy), "ICON-BYTES");
}

// A folder that does not exist and an empty path are both accepted silently, and not even the
// program's folder is created.
TEST(ShortcutIcon, NothingToCopyIsNoError) {
    TempDir dir;
    const std::string exe = platform::join_path(dir.str("prog"), "trovalen");
    ensure_ico_beside_exe(exe, dir.str("nowhere"));
    ensure_ico_beside_exe(exe, "");
    EXPECT_FALSE(fs::exists(dir.path() / "prog"));
}

TEST(ShortcutIcon, FirstShortcutMakesTheCopyAndPointsAtIt) {
    TempDir dir;
    write_file(dir.path() / "unpacked" / "assets" / "app_icon.ico", "ICO");
    const std::string exe = platform::join_path(dir.str("prog"), "trovalen");
    fs::create_directories(dir.path() / "prog");
    // Built before the copy exists, this has the fallback icon: the program's own on Windows, none
    // elsewhere. With only an .ico beside the program afterwards, platforms that prefer the PNG
    // use the .ico too.
    const platform::Shortcut before = build_set_shortcut("X", "id", options(exe));
    ensure_ico_beside_exe(exe, dir.str("unpacked"));
    const platform::Shortcut after = build_set_shortcut("X", "id", options(exe));
    EXPECT_NE(before.icon, after.icon);
    EXPECT_EQ(after.icon,
              platform::join_path(platform::join_path(dir.str("prog"), "assets"), "app_icon.ico"));
}

}  // namespace
}  // namespace trovalen
