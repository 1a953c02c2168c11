#include "core/common/assets.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/paths.h"
#include "test_support.h"

namespace trovalen {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// The installed data folder is a build setting that no test tree has, so the lookup here
// chooses between the folder beside the executable and the relocated installation's.
TEST(FindAssetsDir, TakesTheFolderBesideTheProgramElseTheRelocatedInstallation) {
    const struct {
        bool beside;
        bool relocated;
        std::string expected;  // relative to the test folder, "" for none
    } cases[] = {
        {true, true, "prefix/bin/assets"},
        {true, false, "prefix/bin/assets"},
        {false, true, "prefix/share/trovalen/assets"},
        {false, false, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        test::write_file(dir.path() / "prefix" / "bin" / "trovalen", "program");
        if (c.beside) {
            fs::create_directories(dir.path() / "prefix" / "bin" / "assets");
        }
        if (c.relocated) {
            fs::create_directories(dir.path() / "prefix" / "share" / "trovalen" / "assets");
        }
        const std::string found = find_assets_dir(dir.str("prefix/bin/trovalen"));
        const std::string expected = c.expected.empty() ? "" : dir.str(c.expected);
        EXPECT_EQ(platform::normalize_path(found), platform::normalize_path(expected))
            << c.beside << c.relocated;
    }
    // A file where the folder should be is no asset folder.
    TempDir dir;
    test::write_file(dir.path() / "bin" / "trovalen", "program");
    test::write_file(dir.path() / "bin" / "assets", "not a folder");
    EXPECT_EQ(find_assets_dir(dir.str("bin/trovalen")), "");
}

}  // namespace
}  // namespace trovalen
