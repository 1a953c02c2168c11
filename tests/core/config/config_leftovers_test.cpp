// What killed saves leave beside the configuration file goes with the next save; a save under
// way in another program at that moment keeps its own temporary file.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "core/config/config.h"
#include "test_support.h"

namespace trovalen {
namespace {

using namespace test;

TEST(ConfigLeftovers, TheNextSaveRemovesOnlyStaleTemporaries) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    const std::string path = (data / "backup_config.json").string();
    ConfigManager config(path);
    config.load();
    const double an_hour_ago = static_cast<double>(std::time(nullptr)) - 3600;
    const struct {
        const char* name;
        bool old;
        bool stays;
    } cases[] = {
        {"backup_config.json.0123456789abcdef.tmp", true, false},
        {"backup_config.json.fedcba9876543210.tmp", false, true},  // another program's, now
        // Not the save's own spelling (and another name than the first even where case is
        // ignored).
        {"backup_config.json.0123456789ABCDEE.tmp", true, true},
        {"backup_config.json.tmp", true, true},
        {"other.json.0123456789abcdef.tmp", true, true},
        {"backup_config.json.0123456789abcdef.tmp.bak", true, true},
    };
    for (const auto& c : cases) {
        write_file(data / c.name, "left behind");
        if (c.old) {
            set_mtime(data / c.name, an_hour_ago);
        }
    }
    ASSERT_TRUE(config.save());
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(data / c.name), c.stays) << c.name;
    }
    EXPECT_TRUE(fs::exists(path));
}

}  // namespace
}  // namespace trovalen
