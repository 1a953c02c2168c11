// The configuration file replaced by what a hostile or careless hand can put there.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/config/config.h"
#include "load_error.h"
#include "test_support.h"

namespace trovalen {
namespace {

namespace fs = std::filesystem;
using test::load_error;
using test::TempDir;
using test::write_file;

TEST(ConfigSpecialFiles, OnlyARegularFileIsRead) {
    TempDir dir;
    write_file(dir.path() / "real.json", R"({"backup_sets": [{"name": "linked"}]})");
    struct Case {
        const char* label;
        std::function<void(const std::string&)> make;
        std::string named;  // the file the message names; the configuration's path when empty
    };
    const std::vector<Case> cases = {
        // Read blocks until a writer comes: never, here.
        {"FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, ""},
        // Read never ends, and memory runs out first. A link is followed, but only to a
        // regular file.
        {"link to /dev/zero",
         [](const std::string& path) { fs::create_symlink("/dev/zero", path); }, "/dev/zero"},
        {"link to a FIFO",
         [&](const std::string& path) {
             ASSERT_EQ(::mkfifo(dir.str("fifo").c_str(), 0600), 0);
             fs::create_symlink(dir.path() / "fifo", path);
         },
         dir.str("fifo")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string name = c.label;
        std::replace(name.begin(), name.end(), '/', '_');
        const std::string path = dir.str(name + ".json");
        c.make(path);
        ConfigManager config(path);
        EXPECT_EQ(load_error(config), "Could not read config file: not a regular file: " +
                                          (c.named.empty() ? path : c.named));
        EXPECT_TRUE(config.get_sets().empty());
        EXPECT_TRUE(fs::is_symlink(path) || fs::is_fifo(path));
    }
}

// Dotfiles are often kept as links into a folder of their own: the store reads through the link
// and saves into the file it leads to, in that file's folder, so that the link stays a link.
TEST(ConfigSpecialFiles, ALinkedConfigurationIsReadAndSavedWhereItLeads) {
    TempDir dir;
    fs::create_directories(dir.path() / "dotfiles");
    fs::create_directories(dir.path() / "data");
    write_file(dir.path() / "dotfiles" / "trovalen.json",
               R"({"version": 1, "backup_sets": [{"id": "a", "name": "linked"}]})");
    const std::string link = dir.str("data/backup_config.json");
    fs::create_symlink("../dotfiles/trovalen.json", link);

    ConfigManager config(link);
    ASSERT_TRUE(config.load());
    ASSERT_EQ(config.get_sets().size(), 1u);
    EXPECT_EQ(config.get_sets()[0].name, "linked");

    BackupSet added = BackupSet::make_new();
    added.name = "added";
    ASSERT_TRUE(config.add_set(added));
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "../dotfiles/trovalen.json");
    ConfigManager reread(dir.str("dotfiles/trovalen.json"));
    ASSERT_TRUE(reread.load());
    EXPECT_EQ(reread.get_sets().size(), 2u);

    // An import, too, replaces the file the link leads to; nothing is left in either folder.
    ConfigManager other(dir.str("other.json"));
    ASSERT_TRUE(other.add_set(BackupSet::make_new()));
    config.import_config(dir.str("other.json"));
    ASSERT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(test::read_file(dir.path() / "dotfiles" / "trovalen.json"),
              test::read_file(dir.path() / "other.json"));
    for (const char* folder : {"data", "dotfiles"}) {
        for (const auto& entry : fs::directory_iterator(dir.path() / folder)) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "backup_config.json" || name == "backup_config.json.lock" ||
                        name == "trovalen.json")
                << name;
        }
    }

    // A damaged file is set aside where the link leads (as a reset and an import do): the link
    // stays, and the next save makes the file it leads to anew.
    test::write_file(dir.path() / "dotfiles" / "trovalen.json", "{ damaged");
    ConfigManager damaged(link);  // as at a start that finds the file damaged
    EXPECT_THROW(damaged.load(), ConfigError);
    const std::string kept = damaged.set_file_aside();
    EXPECT_EQ(kept.rfind(dir.str("dotfiles/trovalen.json.corrupt-"), 0), 0u) << kept;
    EXPECT_EQ(test::read_file(kept), "{ damaged");
    ASSERT_TRUE(fs::is_symlink(link));
    ASSERT_TRUE(damaged.load());
    EXPECT_TRUE(damaged.get_sets().empty());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "dotfiles" / "trovalen.json"));
}

// A data folder that cannot be made (a file, or a link leading nowhere, where a folder of the
// path should be) is reported with what is in the way, and load says it made no file.
TEST(ConfigSpecialFiles, AFolderThatCannotBeMadeIsReportedWithWhatIsInTheWay) {
    TempDir dir;
    write_file(dir.path() / "Documents", "a file, not a folder");
    fs::create_directories(dir.path() / "home" / "Documents");
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "home" / "Documents" / "Trovalen");
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir.str("Documents/Trovalen/backup_config.json"),
         dir.str("Documents") + " is not a folder"},
        {dir.str("home/Documents/Trovalen/backup_config.json"),
         dir.str("home/Documents/Trovalen") + " is a link to a folder that does not exist"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> reports;
        ConfigManager config(c.path, [&](const std::string& title, const std::string& text) {
            reports.push_back(title + ": " + text);
        });
        EXPECT_FALSE(config.load()) << c.path;
        ASSERT_EQ(reports.size(), 1u) << c.path;
        EXPECT_NE(reports[0].find(c.reason), std::string::npos) << reports[0];
    }
}

}  // namespace
}  // namespace trovalen
