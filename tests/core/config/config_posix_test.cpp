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
    };
    const std::vector<Case> cases = {
        // Read blocks until a writer comes: never, here.
        {"FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        // Read never ends, and memory runs out first.
        {"link to /dev/zero",
         [](const std::string& path) { fs::create_symlink("/dev/zero", path); }},
        // A link is not followed either: the store replaces the file it names.
        {"link to a file",
         [&](const std::string& path) { fs::create_symlink(dir.path() / "real.json", path); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string name = c.label;
        std::replace(name.begin(), name.end(), '/', '_');
        const std::string path = dir.str(name + ".json");
        c.make(path);
        ConfigManager config(path);
        EXPECT_EQ(load_error(config), "Could not read config file: not a regular file: " + path);
        EXPECT_TRUE(config.get_sets().empty());
        EXPECT_TRUE(fs::is_symlink(path) || fs::is_fifo(path));
    }
}

}  // namespace
}  // namespace trovalen
