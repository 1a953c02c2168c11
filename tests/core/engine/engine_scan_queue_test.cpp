// The scan's queue of source folders waiting for the destination index: folders are tested as
// the index finishes theirs, the copy list keeps the walk's order, and a walk held back by the
// bound always goes on, however the index ends.
#include "core/engine/engine_scan_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"

namespace trovalen {
namespace {

constexpr platform::FileTime OLD = 1'000'000'000'000'000'000;

std::string dest_folder(int i) {
    return platform::join_path("/dest", "d" + std::to_string(i));
}

// Source folder i holds "same" (as in the destination) and "new" (missing there).
PendingFolder source_folder(int i) {
    PendingFolder folder;
    folder.source = platform::join_path("/src", "d" + std::to_string(i));
    folder.dest_folder = dest_folder(i);
    folder.add("same", 10, OLD);
    folder.add("new", 20, OLD);
    return folder;
}

// The destination: folder i holds "same".
DestIndex destination(int folders) {
    DestIndex index;
    for (int i = 0; i < folders; ++i) {
        index.set_folder(dest_folder(i), {{"same", OLD, 10}}, OLD);
    }
    return index;
}

std::vector<std::string> sources_of(const std::vector<CopyEntry>& entries) {
    std::vector<std::string> sources;
    for (const auto& entry : entries) {
        sources.push_back(entry.source);
    }
    return sources;
}

std::vector<std::string> expected_copies(int folders) {
    std::vector<std::string> sources;
    for (int i = 0; i < folders; ++i) {
        sources.push_back(platform::join_path(source_folder(i).source, "new"));
    }
    return sources;
}

TEST(ScanQueue, CopyListKeepsWalkOrderWhateverOrderTheIndexFinishesIn) {
    constexpr int FOLDERS = 6;
    struct Case {
        const char* name;
        std::vector<int> finished;  // folders the index hands over while the walk runs
    };
    const std::vector<Case> cases = {
        {"none before the end", {}},
        {"in walk order", {0, 1, 2, 3, 4, 5}},
        {"backwards", {5, 4, 3, 2, 1, 0}},
        {"all but the first", {1, 2, 3, 4, 5}},
        {"some", {4, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DestIndex index = destination(FOLDERS);
        IndexProgress progress;
        ScanQueue queue(false, index, progress, nullptr);
        for (int i = 0; i < FOLDERS; ++i) {
            queue.add(source_folder(i));
            queue.advance();
        }
        for (int i : c.finished) {
            progress.folder_final(index.folders().find(dest_folder(i))->first,
                                  *index.folder(dest_folder(i)));
            queue.advance();
        }
        progress.complete();
        EXPECT_EQ(sources_of(queue.finish()), expected_copies(FOLDERS));
    }
}

TEST(ScanQueue, WalkHeldBackByTheBoundGoesOnHoweverTheIndexEnds) {
    struct Case {
        const char* name;
        void (*release)(IndexProgress&, const DestIndex&, std::atomic<bool>& cancel);
        std::vector<std::string> copies;  // after the index is complete
    };
    const std::vector<Case> cases = {
        {"its folder is finished",
         [](IndexProgress& progress, const DestIndex& index, std::atomic<bool>&) {
             progress.folder_final(index.folders().begin()->first, index.folders().begin()->second);
         },
         expected_copies(1)},
        {"the index completes",
         [](IndexProgress& progress, const DestIndex&, std::atomic<bool>&) { progress.complete(); },
         expected_copies(1)},
        // An index that failed completes without having finished anything: every file is
        // compared with what the index holds, here nothing.
        {"the index fails",
         [](IndexProgress& progress, const DestIndex&, std::atomic<bool>&) {
             progress.unreadable("/dest", std::make_error_code(std::errc::permission_denied));
             progress.complete();
         },
         {}},
        {"the run is cancelled",
         [](IndexProgress&, const DestIndex&, std::atomic<bool>& cancel) { cancel = true; },
         expected_copies(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DestIndex index = destination(1);
        IndexProgress progress;
        std::atomic<bool> cancel{false};
        // Nothing may wait: the first untested folder holds the walk.
        ScanQueue queue(false, index, progress, &cancel, 0);
        queue.add(source_folder(0));
        std::thread walk([&] { queue.advance(); });
        c.release(progress, index, cancel);
        walk.join();  // a walk that never went on would hang here
        progress.complete();
        EXPECT_EQ(sources_of(queue.finish()), c.copies);
    }
}

TEST(ScanQueue, FullRunCopiesEverythingWithoutWaiting) {
    const DestIndex index = destination(2);
    IndexProgress progress;
    ScanQueue queue(true, index, progress, nullptr, 0);
    queue.add(source_folder(0));
    queue.advance();  // would never return if a full run waited for an index
    queue.add(source_folder(1));
    const std::vector<std::string> sources = sources_of(queue.finish());
    EXPECT_EQ(sources.size(), 4u);
}

}  // namespace
}  // namespace trovalen
