// Versions where the file system holds no hard links: an exFAT stick. Each version is then a
// whole copy, and the run says so once.
#include <gtest/gtest.h>

#include "core/run/version_store.h"
#include "engine_run.h"
#include "platform/files.h"
#include "test_support.h"

namespace trovalen {
namespace {

using namespace test;

TEST(VersionsOnExfat, UnchangedFilesAreCopiedAndTheLogSaysTheVersionTakesFullSpace) {
    CaseBlindDisk disk;
    if (!disk.ok()) {
        GTEST_SKIP() << disk.reason();
    }
    TempDir dir;
    write_file(dir.path() / "src" / "a.txt", "alpha", 1'700'000'000);
    write_file(dir.path() / "src" / "sub" / "b.txt", "beta", 1'700'000'000);
    BackupSet set = engine_set({dir.str("src")}, disk.str("dst"));
    set.timestamp_mode = SnapshotMode::versions;
    const std::string log = dir.str("log.txt");
    for (int run = 0; run < 2; ++run) {
        const RunOutcome outcome = run_engine(set, BackupMode::incremental, log, 4);
        ASSERT_TRUE(outcome.success) << outcome.message;
        EXPECT_TRUE(outcome.errors.empty());
    }
    std::vector<VersionFolder> versions = list_version_folders(disk.str("Timestamp_dst"));
    ASSERT_EQ(versions.size(), 2u);
    for (const auto& version : versions) {
        EXPECT_FALSE(version.in_progress);
        EXPECT_EQ(read_file(from_utf8(version.folder) / "a.txt"), "alpha");
        EXPECT_EQ(read_file(from_utf8(version.folder) / "sub" / "b.txt"), "beta");
    }
    const std::string text = read_file(log);
    const std::size_t first = text.find("This version takes full space");
    EXPECT_NE(first, std::string::npos) << text;
    // Once, for the second run: the first had no version to link to.
    EXPECT_EQ(text.find("This version takes full space", first + 1), std::string::npos);
}

}  // namespace
}  // namespace trovalen
