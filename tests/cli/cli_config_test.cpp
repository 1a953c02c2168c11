// trovalen-cli's configuration commands, run as a user would run them.
#include <gtest/gtest.h>

#include "cli_program.h"
#include "core/config/config.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "test_support.h"

namespace trovalen {
namespace {

using test::cli;

// Each test starts by removing any stored configuration and removes it again at the end. The tests
// fill CONFIG_FILE() through a ConfigManager in this process or with raw text, then start
// trovalen-cli as a process of its own, so the file on disk is what the two share.
class CliConfig : public ::testing::Test {
protected:
    void SetUp() override { platform::remove_quietly(CONFIG_FILE()); }
    void TearDown() override { platform::remove_quietly(CONFIG_FILE()); }
};

TEST_F(CliConfig, ListShowsEveryStoredSet) {
    ConfigManager config;
    BackupSet a = BackupSet::make_new();
    a.name = "Fotos";
    a.mode = BackupMode::full;
    BackupSet b = BackupSet::make_new();
    b.name = "Work";
    b.mode = BackupMode::sync;
    config.add_set(a);
    config.add_set(b);
    const auto result = cli({"list"});
    EXPECT_EQ(result.exit_code, 0);
    // The whole output is compared: id, mode and name with two spaces between them, one line a
    // set, in the order the sets were added.
    EXPECT_EQ(result.output, a.id + "  full  Fotos\n" + b.id + "  sync  Work\n");
}

TEST_F(CliConfig, NamesCannotSteerTheTerminalOrForgeLines) {
    ConfigManager config;
    BackupSet set = BackupSet::make_new();
    // The name mixes terminal sequences that start with ESC, a CR LF pair, and two line breaks
    // outside ASCII: C2 85 is U+0085 and E2 80 A8 is U+2028 in UTF-8. Printed raw, they could
    // retitle or clear the terminal, or split one set over several lines.
    set.name = "evil\x1b]0;owned\x07\x1b[2J\r\nforged\xC2\x85line\xE2\x80\xA8sep";
    // The mode is text that names no known mode; the expected output shows it kept and printed
    // escaped, not replaced by a default.
    set.mode = Choice<BackupMode>::from_text("full\x1b[1m");
    config.add_set(set);
    const auto result = cli({"list"});
    EXPECT_EQ(result.exit_code, 0);
    // On Windows the escapes hold no backslash, which would read as a separator in a path.
    const bool windows = platform::NATIVE_PATH_STYLE == platform::PathStyle::windows;
    EXPECT_EQ(result.output,
              set.id + (windows ? "  full<U+001B>[1m  evil<U+001B>]0;owned<U+0007><U+001B>[2J"
                                  "<U+000D><U+000A>forged<U+0085>line<U+2028>sep\n"
                                : "  full\\x1b[1m  evil\\x1b]0;owned\\x07\\x1b[2J\\r\\nforged"
                                  "\\u0085line\\u2028sep\n"));
    const auto next_runs = cli({"next-runs"});
    EXPECT_EQ(next_runs.output.find('\x1b'), std::string::npos) << next_runs.output;
    // The search for a raw ESC would also pass on empty output, so the escaped name has to be
    // there as well.
    EXPECT_NE(next_runs.output.find(windows ? "evil<U+001B>]0;owned" : "evil\\x1b]0;owned"),
              std::string::npos)
        << next_runs.output;
}

TEST_F(CliConfig, ExportAndImportRoundTrip) {
    test::TempDir dir;
    ConfigManager config;
    BackupSet set = BackupSet::make_new();
    set.name = "Kept";
    config.add_set(set);
    EXPECT_EQ(cli({"export", dir.str("copy.json")}).exit_code, 0);
    // Deleted after the export, so that the set found at the end can only have come from the
    // import.
    config.delete_set(set.id);
    const auto imported = cli({"import", dir.str("copy.json")});
    EXPECT_EQ(imported.exit_code, 0) << imported.output;
    ConfigManager reread;
    reread.load();
    ASSERT_EQ(reread.get_sets().size(), 1u);
    EXPECT_EQ(reread.get_sets()[0].name, "Kept");
}

TEST_F(CliConfig, FileNamesOutsideAsciiReachTheCommandWhole) {
    // Windows hands main() its arguments in the ANSI code page; this name does not fit one.
    test::TempDir dir;
    const std::string target = dir.str("J\xC3\xBCrgen \xE6\x97\xA5\xE6\x9C\xAC.json");
    const auto result = cli({"export", target});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    // The status alone would not show a garbled name; the file has to exist under the very bytes
    // that were passed.
    EXPECT_TRUE(platform::exists(target));
}

TEST_F(CliConfig, ExitStatusTellsUsageFromConfigurationErrors) {
    test::TempDir dir;
    test::write_file(dir.path() / "bad.json", "{oops");
    const auto bad_import = cli({"import", dir.str("bad.json")});
    EXPECT_EQ(bad_import.exit_code, 3);
    EXPECT_NE(bad_import.output.find("Config file is corrupted: "), std::string::npos);

    // Usage errors end with 2: no command, an unknown one, and one argument too many. A
    // configuration that cannot be used ends with 3.
    EXPECT_EQ(cli({}).exit_code, 2);
    EXPECT_EQ(cli({"frobnicate"}).exit_code, 2);
    EXPECT_EQ(cli({"list", "extra"}).exit_code, 2);
    const auto help = cli({"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.output.find("Usage: trovalen-cli"), std::string::npos);

    // Valid JSON of the wrong shape: it parses, but the top level is an array. The last check
    // shows that the failed read left the file as it was.
    test::write_file(CONFIG_FILE(), "[1, 2]");
    const auto list = cli({"list"});
    EXPECT_EQ(list.exit_code, 3);
    EXPECT_NE(list.output.find("the top level: expected an object"), std::string::npos);
    EXPECT_EQ(test::read_file(CONFIG_FILE()), "[1, 2]");
}

// An import checks only the file it is given: a damaged configuration is what it replaces, kept
// aside under a name of its own; a file that is not a Trovalen configuration at all is refused,
// naming that file, and the configuration stays as it was.
TEST_F(CliConfig, ImportReplacesADamagedConfigurationAndRefusesOtherJson) {
    test::TempDir dir;
    {
        ConfigManager good(dir.str("good.json"));
        BackupSet set = BackupSet::make_new();
        set.name = "Good";
        good.add_set(set);
    }
    test::write_file(dir.path() / "package.json", R"({"devDependencies": {"x": "1.0"}})");
    const std::string damaged = "{\"backup_sets\": [ half-typed";
    test::write_file(CONFIG_FILE(), damaged);

    const auto list = cli({"list"});
    EXPECT_EQ(list.exit_code, 3);
    EXPECT_NE(list.output.find(CONFIG_FILE()), std::string::npos) << list.output;

    const auto other = cli({"import", dir.str("package.json")});
    EXPECT_EQ(other.exit_code, 3);
    EXPECT_NE(other.output.find(dir.str("package.json") +
                                " is not a Trovalen configuration; the current configuration "
                                "is untouched."),
              std::string::npos)
        << other.output;
    EXPECT_EQ(test::read_file(CONFIG_FILE()), damaged);

    const auto imported = cli({"import", dir.str("good.json")});
    EXPECT_EQ(imported.exit_code, 0) << imported.output;
    EXPECT_NE(imported.output.find("Imported 1 backup sets from "), std::string::npos);
    const std::string kept_line = "The damaged configuration was kept as ";
    const std::size_t at = imported.output.find(kept_line);
    ASSERT_NE(at, std::string::npos) << imported.output;
    std::string kept = imported.output.substr(at + kept_line.size());
    // The path runs from the end of kept_line to the end of that line. rfind() with position 0
    // matches just at the start, so the next check requires the copy to lie beside the
    // configuration, with ".corrupt-" after its name.
    kept = kept.substr(0, kept.find('\n'));
    EXPECT_EQ(kept.rfind(CONFIG_FILE() + ".corrupt-", 0), 0u) << kept;
    EXPECT_EQ(test::read_file(kept), damaged);
    // TearDown removes CONFIG_FILE() alone, so the copy is removed here.
    platform::remove_quietly(kept);
    ConfigManager reread;
    ASSERT_TRUE(reread.load());
    ASSERT_EQ(reread.get_sets().size(), 1u);
    EXPECT_EQ(reread.get_sets()[0].name, "Good");

    // A readable configuration is replaced without a copy.
    const auto again = cli({"import", dir.str("good.json")});
    EXPECT_EQ(again.exit_code, 0) << again.output;
    EXPECT_EQ(again.output.find(kept_line), std::string::npos) << again.output;
}

// A data folder that cannot be made is a configuration error with its real reason, also for a
// command that only reads.
TEST_F(CliConfig, ListFailsWhenTheDataFolderCannotBeMade) {
    const std::string& folder = BASE_DIR();
    const std::string away = folder + ".away";
    // A false result means the rename worked: the real folder waits aside while a plain file takes
    // its path.
    ASSERT_FALSE(platform::rename_replace(folder, away));
    test::write_file(folder, "a file where the data folder should be");
    const auto list = cli({"list"});
    // The file goes first to clear the path for the folder, and both steps come before the checks
    // on the result, so the folder is back in place by then.
    platform::remove_quietly(folder);
    ASSERT_FALSE(platform::rename_replace(away, folder));
    EXPECT_EQ(list.exit_code, 3) << list.output;
    EXPECT_NE(list.output.find(folder + " is not a folder"), std::string::npos) << list.output;
}

}  // namespace
}  // namespace trovalen
