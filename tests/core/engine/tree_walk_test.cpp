// The one folder walker on real trees: what its callers see must not depend on how many threads
// read listings ahead of it or share its folders.
#include "core/fs/tree_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "platform/paths.h"
#include "test_support.h"

namespace trovalen {
namespace {

namespace fs = test::fs;

// Wide at the top and deep below it, as backed-up trees often are: the read-ahead of the top's
// many subfolders must not crowd out the folders the walk enters next.
void make_tree(const fs::path& root) {
    for (int top = 0; top < 70; ++top) {
        const fs::path t = root / ("t" + std::to_string(top));
        test::write_file(t / "top.txt", std::to_string(top));
        for (int sub = 0; sub < (top % 7 == 0 ? 12 : 2); ++sub) {
            const fs::path s = t / ("s" + std::to_string(sub));
            test::write_file(s / "a.txt", "a");
            test::write_file(s / "deeper" / "b.txt", "b");
        }
    }
    test::write_file(root / "root.txt", "r");
}

// Everything the hooks were told, in the order they were told it.
std::vector<std::string> walk_events(const std::string& root, int threads) {
    std::vector<std::string> events;
    WalkOptions options;
    options.file_status = true;
    options.map_folders = true;
    options.read_ahead_threads = threads;
    WalkHooks hooks;
    hooks.on_folder = [&](const WalkFolder& folder, const FolderListing& listing) {
        events.push_back("folder " + folder.path + " -> " + folder.mapped +
                         (listing.error ? " error" : ""));
    };
    hooks.on_file = [&](const WalkFolder& folder, const platform::DirEntry& entry) {
        events.push_back("file " + platform::join_path(folder.path, entry.name) + " " +
                         std::to_string(entry.size) + (entry.has_status ? "" : " no status"));
    };
    hooks.on_error = [&](const WalkFolder& folder, const std::string& name,
                         const std::error_code& error) {
        events.push_back("error " + folder.path + " " + name + " " + error.message());
    };
    WalkFolder start;
    start.path = root;
    start.mapped = "dest";
    EXPECT_TRUE(walk_tree(start, options, hooks));
    return events;
}

TEST(TreeWalk, CallersSeeOneOrderWhateverTheReadAheadAndAllOfItSharingTheWork) {
    test::TempDir dir;
    make_tree(dir.path() / "tree");
    const std::string root = dir.str("tree");

    const std::vector<std::string> alone = walk_events(root, 0);
    // 70 top folders, 10 of them with 12 subfolders and 60 with 2, each subfolder with one more.
    const auto folders = std::count_if(
        alone.begin(), alone.end(), [](const std::string& e) { return e.starts_with("folder "); });
    EXPECT_EQ(folders, 1 + 70 + 2 * (10 * 12 + 60 * 2));
    for (const int threads : {2, 4, 8}) {
        EXPECT_EQ(walk_events(root, threads), alone) << threads << " threads";
    }

    // Depth first, the most recently pushed folder next: a folder's subtree is walked whole
    // before the walk goes on with its siblings.
    std::vector<std::string> opened;
    for (const auto& event : alone) {
        if (event.starts_with("folder ")) {
            opened.push_back(event.substr(7, event.find(" -> ") - 7));
        }
    }
    for (std::size_t i = 1; i < opened.size(); ++i) {
        const std::string parent = platform::parent_path(opened[i]);
        const auto at = std::find(opened.begin(), opened.begin() + static_cast<long>(i), parent);
        ASSERT_NE(at, opened.begin() + static_cast<long>(i)) << opened[i];
        for (auto between = at + 1; between != opened.begin() + static_cast<long>(i); ++between) {
            EXPECT_TRUE(platform::relative_path(*between, parent).has_value()) << *between;
        }
    }

    // The shared queue meets the same files, each once, on whichever thread.
    std::mutex lock;
    std::vector<std::string> shared;
    WalkOptions options;
    options.file_status = true;
    WalkFolder start;
    start.path = root;
    EXPECT_TRUE(walk_tree_shared(start, options, 4, [&](int) {
        WalkHooks hooks;
        hooks.on_file = [&](const WalkFolder& folder, const platform::DirEntry& entry) {
            std::lock_guard guard(lock);
            shared.push_back("file " + platform::join_path(folder.path, entry.name) + " " +
                             std::to_string(entry.size));
        };
        return hooks;
    }));
    std::vector<std::string> files;
    std::copy_if(alone.begin(), alone.end(), std::back_inserter(files),
                 [](const std::string& e) { return e.starts_with("file "); });
    std::sort(files.begin(), files.end());
    std::sort(shared.begin(), shared.end());
    EXPECT_EQ(shared, files);
}

}  // namespace
}  // namespace trovalen
