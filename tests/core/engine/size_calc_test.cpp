// The set editor's size estimate over real trees.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/config/config.h"
#include "core/engine/size_calc.h"
#include "platform/paths.h"
#include "test_support.h"

namespace trovalen {
namespace {

namespace fs = test::fs;

// Every result the callback received.
struct Results {
    std::vector<std::int64_t> values;
    std::function<void(std::int64_t)> callback() {
        return [this](std::int64_t total) { values.push_back(total); };
    }
};

std::vector<std::int64_t> size_of(const std::vector<std::string>& sources) {
    Results results;
    calculate_sources_size(
        sources, [] { return false; }, results.callback());
    return results.values;
}

TEST(SizeCalc, AddsFilesOfFoldersAndSingleFileSources) {
    test::TempDir dir;
    test::write_file(dir.path() / "tree" / "a.bin", std::string(100, 'a'));
    test::write_file(dir.path() / "tree" / "sub" / "b.bin", std::string(2000, 'b'));
    test::write_file(dir.path() / "tree" / "sub" / "deeper" / "c.bin", std::string(30, 'c'));
    test::write_file(dir.path() / "tree" / "empty.txt", "");
    fs::create_directories(dir.path() / "tree" / "nothing" / "here");
    test::write_file(dir.path() / "single.txt", std::string(7, 's'));

    const struct {
        const char* name;
        std::vector<std::string> sources;
        std::int64_t total;
    } cases[] = {
        {"no sources", {}, 0},
        {"missing source", {dir.str("missing")}, 0},
        {"missing inside a missing folder", {dir.str("missing/too/deep")}, 0},
        {"one file", {dir.str("single.txt")}, 7},
        {"a tree", {dir.str("tree")}, 2130},
        {"a subfolder", {dir.str("tree/sub")}, 2030},
        {"an empty folder", {dir.str("tree/nothing")}, 0},
        {"tree, file and missing",
         {dir.str("tree"), dir.str("missing"), dir.str("single.txt")},
         2137},
        // Overlapping sources are counted as often as they are listed.
        {"folder listed twice", {dir.str("tree"), dir.str("tree")}, 4260},
        {"source inside another", {dir.str("tree"), dir.str("tree/sub")}, 4160},
        {"path written loosely", {dir.str("tree") + "/./sub//../sub/"}, 2030},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(size_of(c.sources), std::vector<std::int64_t>{c.total});
    }
}

TEST(SizeCalc, LeavesOutTheDataFolderInsideASource) {
    // HOME is the test's own folder, so the data folder lies under HOME/Documents.
    const fs::path data = fs::u8path(ensure_data_folder());
    const fs::path documents = data.parent_path();
    test::write_file(data / "backup_config.json", std::string(500, 'x'));
    test::write_file(data / "inner" / "log.txt", std::string(60, 'y'));
    test::write_file(documents / "letter.txt", std::string(12, 'z'));
    test::write_file(documents / "Trovalen-old" / "keep.txt", std::string(3, 'k'));

    EXPECT_EQ(size_of({platform::parent_path(ensure_data_folder())}),
              std::vector<std::int64_t>{15});
}

TEST(SizeCalc, IgnoresSymbolicLinks) {
    test::TempDir dir;
    test::write_file(dir.path() / "outside" / "big.bin", std::string(5000, 'b'));
    test::write_file(dir.path() / "source" / "own.txt", std::string(10, 'o'));
    std::error_code error;
    fs::create_symlink(dir.path() / "outside" / "big.bin", dir.path() / "source" / "file-link",
                       error);
    if (!error) {
        fs::create_directory_symlink(dir.path() / "outside", dir.path() / "source" / "dir-link",
                                     error);
    }
    if (error) {
        GTEST_SKIP() << "symbolic links cannot be made here: " << error.message();
    }
    EXPECT_EQ(size_of({dir.str("source")}), std::vector<std::int64_t>{10});
    // A source that is itself a link is taken for what it points at.
    EXPECT_EQ(size_of({dir.str("source/file-link")}), std::vector<std::int64_t>{5000});
}

// A root holding `folders` subfolders of `files` files of `size` bytes each.
void make_wide_tree(const fs::path& root, int folders, int files, std::size_t size) {
    const std::string content(size, 'd');
    for (int f = 0; f < folders; ++f) {
        for (int i = 0; i < files; ++i) {
            test::write_file(root / ("folder" + std::to_string(f)) / ("f" + std::to_string(i)),
                             content);
        }
    }
}

TEST(SizeCalc, CancelIsTestedBeforeEachFolderAndGivesThePartialTotalOnce) {
    test::TempDir dir;
    make_wide_tree(dir.path() / "root", 30, 4, 25);
    test::write_file(dir.path() / "after.txt", "never reached");

    // The flag turns set after the root and ten of its subfolders have been taken.
    int checks = 0;
    Results results;
    calculate_sources_size(
        {dir.str("root"), dir.str("after.txt")}, [&] { return ++checks > 11; }, results.callback());
    EXPECT_EQ(results.values, std::vector<std::int64_t>{10 * 4 * 25});
    EXPECT_EQ(checks, 12);

    // Set before the start: nothing is walked.
    Results at_once;
    calculate_sources_size(
        {dir.str("root")}, [] { return true; }, at_once.callback());
    EXPECT_EQ(at_once.values, std::vector<std::int64_t>{0});
}

TEST(SizeCalc, CancellingALargeWalkFromTheCallersThreadEndsItPromptly) {
    test::TempDir dir;
    constexpr int FOLDERS = 1500;
    constexpr int FILES = 3;
    constexpr std::int64_t SIZE = 10;
    make_wide_tree(dir.path() / "big", FOLDERS, FILES, static_cast<std::size_t>(SIZE));
    const std::int64_t full = std::int64_t{FOLDERS} * FILES * SIZE;

    // The caller owns the flag and sets it from its own thread; the walk only reads it. At its
    // 50th check the walk holds still until the caller has set the flag, so the test does not
    // depend on how fast either thread runs.
    std::atomic<bool> flag{false};
    std::atomic<int> checks{0};
    std::mutex lock;
    std::condition_variable changed;
    auto cancelled = [&] {
        if (++checks == 50) {
            changed.notify_all();
            std::unique_lock guard(lock);
            changed.wait_for(guard, std::chrono::seconds(30), [&] { return flag.load(); });
        }
        return flag.load();
    };

    std::promise<std::vector<std::int64_t>> outcome;
    std::thread worker([&] {
        Results results;
        calculate_sources_size({dir.str("big")}, cancelled, results.callback());
        outcome.set_value(results.values);
    });
    {
        std::unique_lock guard(lock);
        changed.wait_for(guard, std::chrono::seconds(30), [&] { return checks.load() >= 50; });
        flag.store(true);
    }
    changed.notify_all();
    auto result = outcome.get_future();
    const bool arrived = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    worker.join();
    ASSERT_TRUE(arrived);

    // The root and 48 of its folders were walked; the walk ended at the first check that saw
    // the flag, without listing another folder.
    EXPECT_EQ(result.get(), std::vector<std::int64_t>{std::int64_t{48} * FILES * SIZE});
    EXPECT_EQ(checks.load(), 50);
    EXPECT_LT(std::int64_t{48} * FILES * SIZE, full);
}

}  // namespace
}  // namespace trovalen
