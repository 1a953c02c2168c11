// The destination index: full walk, refresh by folder times, and the cache file.
#include "core/engine/dest_index.h"
#include "core/engine/dest_cache.h"
#include "core/engine/dest_indexing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fs/engine_constants.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "test_support.h"

namespace trovalen {
namespace {

using test::TempDir;
using test::write_file;

using test::now_seconds;

// Folder times set an hour back: folders changed within moments of an indexing are read again
// by the next one, whose coarse clock could not tell a second change apart.
void age_folders(const test::fs::path& root, double when) {
    test::set_mtime(root, when);
    for (auto& entry : test::fs::recursive_directory_iterator(root)) {
        if (entry.is_directory()) {
            test::set_mtime(entry.path(), when);
        }
    }
}

class DestIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        dest = platform::normalize_path(tmp.str("dest"));
        write_file(tmp.path() / "dest" / "top.txt", "top");
        write_file(tmp.path() / "dest" / "a" / "one.txt", "one");
        write_file(tmp.path() / "dest" / "a" / "two.txt", "two!");
        write_file(tmp.path() / "dest" / "a" / "deep" / "three.txt", "three");
        write_file(tmp.path() / "dest" / "b" / "four.txt", "4");
    }

    DestIndex build(double clock_offset = 0.0) {
        IndexContext context;
        context.on_indexed = [this](std::int64_t count) { indexed.push_back(count); };
        if (clock_offset != 0.0) {
            context.clock = [clock_offset] { return now_seconds() + clock_offset; };
        }
        return index_dest_fast(dest, context);
    }

    std::string key(const std::string& relative) const {
        std::string path = dest;
        std::size_t start = 0;
        while (start <= relative.size()) {
            const std::size_t slash = relative.find('/', start);
            const std::string part = relative.substr(
                start, slash == std::string::npos ? std::string::npos : slash - start);
            path = platform::join_path(path, part);
            if (slash == std::string::npos) {
                break;
            }
            start = slash + 1;
        }
        return path;
    }

    TempDir tmp;
    std::string dest;
    std::vector<std::int64_t> indexed;
};

TEST_F(DestIndexTest, FirstBuildWalksAndWritesTrustedCache) {
    const DestIndex index = build();
    EXPECT_EQ(index.file_count(), 5u);
    ASSERT_NE(index.find(key("a/two.txt")), nullptr);
    EXPECT_EQ(index.find(key("a/two.txt"))->size, 4u);
    EXPECT_NEAR(static_cast<double>(index.find(key("a/deep/three.txt"))->mtime) / 1e9,
                test::get_mtime(tmp.path() / "dest" / "a" / "deep" / "three.txt"), 1e-6);
    ASSERT_FALSE(indexed.empty());
    EXPECT_EQ(indexed.front(), 1);

    auto cache = load_dest_cache(dest);
    ASSERT_TRUE(cache.has_value());
    EXPECT_EQ(cache->version, CACHE_VERSION);
    EXPECT_EQ(cache->dest_dir, dest);
    EXPECT_TRUE(cache->files == index);
    // The cache never indexes itself, also on the next build.
    EXPECT_EQ(build().find(key(CACHE_FILENAME)), nullptr);
    EXPECT_FALSE(test::fs::exists(dest_cache_path(dest) + ".tmp"));
}

TEST_F(DestIndexTest, UnchangedRefreshReadsNoFileStatus) {
    for (int i = 0; i < 40; ++i) {
        write_file(tmp.path() / "dest" / "a" / "many" / ("f" + std::to_string(i)), "x");
    }
    age_folders(tmp.path() / "dest", now_seconds() - 3600);
    const DestIndex first = build();
    ASSERT_EQ(first.file_count(), 45u);
    // The first build's cache write changed the destination folder's time; that alone does
    // not make the next builds read it again. A status read per folder (its time) and a few
    // for the cache file, none per file: 5 folders and 45 files here.
    const std::string cache_file = dest_cache_path(dest);
    const double cache_time = test::get_mtime(cache_file);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::uint64_t before = platform::status_call_count();
        const DestIndex again = build();
        const std::uint64_t reads = platform::status_call_count() - before;
        EXPECT_TRUE(again == first);
        EXPECT_LE(reads, 5u + 3u);
        // Nothing changed, so nothing is written.
        EXPECT_EQ(test::get_mtime(cache_file), cache_time);
    }
}

TEST_F(DestIndexTest, RefreshSeesChangedFolders) {
    age_folders(tmp.path() / "dest", now_seconds() - 3600);
    build();
    build();

    test::fs::remove(tmp.path() / "dest" / "a" / "one.txt");            // deleted file
    test::fs::remove_all(tmp.path() / "dest" / "b");                    // deleted folder
    write_file(tmp.path() / "dest" / "a" / "deep" / "new.txt", "new");  // added file
    const DestIndex index = build();
    EXPECT_EQ(index.find(key("a/one.txt")), nullptr);
    EXPECT_EQ(index.find(key("b/four.txt")), nullptr);
    ASSERT_NE(index.find(key("a/deep/new.txt")), nullptr);
    EXPECT_NE(index.find(key("a/two.txt")), nullptr);
    EXPECT_NE(index.find(key("top.txt")), nullptr);
    EXPECT_EQ(index.file_count(), 4u);
}

TEST_F(DestIndexTest, UntrustedCachesMeanFullWalk) {
    build();
    const std::string cache_file = dest_cache_path(dest);
    std::string good;
    ASSERT_FALSE(platform::read_file(cache_file, good));
    DestCache decoded;
    ASSERT_TRUE(decode_dest_cache(good, decoded));

    DestCache other_version = decoded;
    other_version.version = 2;
    DestCache other_dest = decoded;
    other_dest.dest_dir = dest + "x";
    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 0x20;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"truncated", good.substr(0, good.size() - 3)},
        {"longer than it says", good + std::string(4096, '\0')},
        {"one byte changed", flipped},
        {"empty", ""},
        {"foreign text", "{\"version\": 2}"},
        {"other version", encode_dest_cache(other_version)},
        {"other destination", encode_dest_cache(other_dest)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        write_file(cache_file, bytes);
        EXPECT_FALSE(load_dest_cache(dest).has_value());
        // The full walk finds everything again and leaves a good cache.
        EXPECT_EQ(build().file_count(), 5u);
        EXPECT_TRUE(load_dest_cache(dest).has_value());
    }
    EXPECT_FALSE(decode_dest_cache(good.substr(0, good.size() - 3), decoded));
}

TEST_F(DestIndexTest, DestinationLetterCaseChangeDiscardsCache) {
    build();
    std::string other = dest;
    for (char& c : other) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // The cache holds the exact text it was built for; any other spelling is not trusted.
    write_file(dest_cache_path(dest), [&] {
        std::string data;
        EXPECT_FALSE(platform::read_file(dest_cache_path(dest), data));
        DestCache cache;
        EXPECT_TRUE(decode_dest_cache(data, cache));
        cache.dest_dir = other;
        return encode_dest_cache(cache);
    }());
    EXPECT_FALSE(load_dest_cache(dest).has_value());
}

TEST_F(DestIndexTest, MissingDestinationGivesEmptyIndexAndNoCache) {
    dest = platform::normalize_path(tmp.str("nothing-here"));
    EXPECT_EQ(build().file_count(), 0u);
    EXPECT_TRUE(indexed.empty());
    EXPECT_FALSE(test::fs::exists(tmp.path() / "nothing-here"));
}

TEST_F(DestIndexTest, PreviewWritesNoCache) {
    IndexContext context;
    context.save = false;
    EXPECT_EQ(index_dest_fast(dest, context).file_count(), 5u);
    EXPECT_FALSE(test::fs::exists(dest_cache_path(dest)));
}

TEST_F(DestIndexTest, CancelledFullWalkStillSavesWhatItHas) {
    std::atomic<bool> cancel{true};
    IndexContext context;
    context.cancel = &cancel;
    const DestIndex index = index_dest_fast(dest, context);
    EXPECT_LT(index.file_count(), 5u);
    EXPECT_TRUE(load_dest_cache(dest).has_value());
}

// A folder is trusted only while it has the very time the cache stored for it. Each case
// deletes a file after the first build and leaves its folder with a time that a comparison
// with the clock would have taken for unchanged; the next build must miss the file.
TEST_F(DestIndexTest, DeletedFileIsSeenWhateverTheFolderTime) {
    const double hour_ago = now_seconds() - 3600;
    struct Case {
        const char* name;
        double clock_offset;     // the first build's clock against the real one
        double set_back_to;      // the folder's time after the deletion (0: as the system set it)
        bool copied_with_times;  // the folder replaced by a copy that keeps old times
    };
    const std::vector<Case> cases = {
        {"clock an hour fast", 3600, 0, false},
        {"folder time set back", 0, hour_ago - 86400, false},
        {"folder time set back to a minute later", 0, hour_ago + 60, false},
        {"folder replaced by a copy with old times", 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(tmp.path() / "dest" / "a" / "one.txt", "one");
        age_folders(tmp.path() / "dest", hour_ago);
        test::fs::remove(dest_cache_path(dest));
        ASSERT_NE(build(c.clock_offset).find(key("a/one.txt")), nullptr);
        const test::fs::path folder = tmp.path() / "dest" / "a";
        if (c.copied_with_times) {
            // As cp -a or rsync -a would leave it: the same names but one, times from 2020.
            const test::fs::path copy = tmp.path() / "copy";
            test::fs::remove_all(copy);
            test::fs::copy(folder, copy, test::fs::copy_options::recursive);
            test::fs::remove(copy / "one.txt");
            test::fs::remove_all(folder);
            test::fs::rename(copy, folder);
            age_folders(folder, 1.6e9);
        } else {
            test::fs::remove(folder / "one.txt");
            if (c.set_back_to != 0) {
                test::set_mtime(folder, c.set_back_to);
            }
        }
        const DestIndex index = build();
        EXPECT_EQ(index.find(key("a/one.txt")), nullptr);
        EXPECT_NE(index.find(key("a/two.txt")), nullptr);
        EXPECT_NE(index.find(key("a/deep/three.txt")), nullptr);
    }
}

// The destination folder itself: its time moves with every cache write, yet a file made or
// removed there is seen, also when its time is set back.
TEST_F(DestIndexTest, ChangesInTheDestinationFolderItselfAreSeen) {
    age_folders(tmp.path() / "dest", now_seconds() - 3600);
    build();
    const double root_time = test::get_mtime(tmp.path() / "dest");
    test::fs::remove(tmp.path() / "dest" / "top.txt");
    write_file(tmp.path() / "dest" / "new.txt", "new");
    test::set_mtime(tmp.path() / "dest", root_time);
    DestIndex index = build();
    EXPECT_EQ(index.find(key("top.txt")), nullptr);
    ASSERT_NE(index.find(key("new.txt")), nullptr);
    // A file replaced under its own name moves the folder's time only.
    write_file(tmp.path() / "dest" / "new.txt.tmp", "newer!");
    test::fs::rename(tmp.path() / "dest" / "new.txt.tmp", tmp.path() / "dest" / "new.txt");
    index = build();
    ASSERT_NE(index.find(key("new.txt")), nullptr);
    EXPECT_EQ(index.find(key("new.txt"))->size, 6u);
}

// Each folder handed over while indexing runs is, at that moment, as the finished index has it:
// after a full walk, an unchanged refresh and a refresh that replaces, adds and drops folders.
TEST_F(DestIndexTest, FoldersHandedOverAreFinal) {
    age_folders(tmp.path() / "dest", now_seconds() - 3600);
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"full walk", [] {}},
        {"unchanged refresh", [] {}},
        {"changed refresh",
         [this] {
             test::fs::remove(tmp.path() / "dest" / "a" / "one.txt");
             test::fs::remove_all(tmp.path() / "dest" / "b");
             write_file(tmp.path() / "dest" / "c" / "five.txt", "five");
         }},
    };
    for (const auto& [name, change] : steps) {
        SCOPED_TRACE(name);
        change();
        std::vector<std::pair<std::string, DestIndex::FolderEntry>> handed;
        IndexContext context;
        context.on_folder_final = [&](const std::string& folder,
                                      const DestIndex::FolderEntry& entry) {
            handed.emplace_back(folder, entry);
        };
        DestIndex index;
        index_dest_fast(dest, context, index);
        ASSERT_EQ(handed.size(), index.folder_count());
        for (const auto& [folder, entry] : handed) {
            SCOPED_TRACE(folder);
            ASSERT_NE(index.folder(folder), nullptr);
            EXPECT_TRUE(*index.folder(folder) == entry);
        }
    }
}

// Many folders, so that the record goes out in many pieces: written to its file as it is
// encoded, it reads back whole; a write that fails part-way leaves the old cache as it was and
// no temporary file behind.
TEST(DestCacheFormat, StreamedCacheRoundTripsAndFailedWriteKeepsTheOld) {
    TempDir tmp;
    const std::string dest = platform::normalize_path(tmp.str("dest"));
    test::fs::create_directories(tmp.path() / "dest");
    auto index_of = [&](int files_per_folder) {
        DestIndex index;
        for (int folder = 0; folder < 3000; ++folder) {
            DestIndex::Folder files;
            for (int file = 0; file < files_per_folder; ++file) {
                files.push_back({"name_" + std::to_string(file), 1000 + folder, 7u * file});
            }
            index.set_folder(platform::join_path(dest, "f" + std::to_string(folder)),
                             std::move(files), folder);
        }
        return index;
    };
    const DestIndex old_index = index_of(10);
    save_dest_cache(dest, 1700000000.5, old_index);
    auto saved = load_dest_cache(dest);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->saved_at, 1700000000.5);
    EXPECT_TRUE(saved->files == old_index);

    const DestIndex new_index = index_of(11);
    std::size_t written = 0;
    const std::error_code failure = std::make_error_code(std::errc::no_space_on_device);
    const std::error_code error = platform::write_file_atomic_streamed(
        dest_cache_path(dest), [&](const platform::WriteSink& sink) {
            return write_dest_cache(dest, 1800000000.0, new_index, [&](std::string_view piece) {
                written += piece.size();
                return written > 300000 ? failure : sink(piece);
            });
        });
    EXPECT_EQ(error, failure);
    auto kept = load_dest_cache(dest);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->saved_at, 1700000000.5);
    EXPECT_TRUE(kept->files == old_index);
    EXPECT_EQ(test::count_files(tmp.path() / "dest"), 1u);  // the cache alone
}

TEST(DestCacheFormat, MillionEntriesRoundTrip) {
    DestCache cache;
    cache.dest_dir = "/backup/root";
    cache.saved_at = 1700000000.25;
    for (int folder = 0; folder < 10000; ++folder) {
        DestIndex::Folder files;
        files.reserve(100);
        for (int file = 0; file < 100; ++file) {
            files.push_back({"file_" + std::to_string(file) + ".dat",
                             static_cast<platform::FileTime>(folder) * 1000003 + file,
                             static_cast<std::uint64_t>(file) * 17});
        }
        cache.files.set_folder("/backup/root/folder_" + std::to_string(folder), std::move(files),
                               static_cast<platform::FileTime>(folder) * 7);
    }
    const std::string data = encode_dest_cache(cache);
    DestCache back;
    ASSERT_TRUE(decode_dest_cache(data, back));
    EXPECT_EQ(back.dest_dir, cache.dest_dir);
    EXPECT_EQ(back.saved_at, cache.saved_at);
    EXPECT_EQ(back.files.file_count(), 1000000u);
    EXPECT_TRUE(back.files == cache.files);
    const IndexedFile* found = back.files.find("/backup/root/folder_77", "file_5.dat");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->size, 85u);
    // Read from a file in pieces, it is the same record.
    TempDir tmp;
    write_file(tmp.path() / "cache.bin", data);
    DestCache from_file;
    ASSERT_TRUE(read_dest_cache(tmp.str("cache.bin"), from_file));
    EXPECT_EQ(from_file.saved_at, cache.saved_at);
    EXPECT_TRUE(from_file.files == cache.files);
}

}  // namespace
}  // namespace trovalen
