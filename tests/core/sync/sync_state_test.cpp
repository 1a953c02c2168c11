/*
 * Writes sync states to temporary folders and reads them back, and feeds hand-made files to the
 * loader, to fix both the format and what counts as no state. A state belongs to an ordered pair
 * of folders, and its file's name and head line both depend on that pair. After the head come one
 * JSON array for each path and a closing line with a count. Loading gives either the whole state
 * or an empty result, so a file cut short is not taken for a smaller state.
 */
#include "core/sync/sync_state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/config/config.h"
#include "platform/paths.h"
#include "test_support.h"

namespace trovalen {
namespace {

using test::TempDir;

// A constant at namespace scope, so the call runs at start-up, ahead of the registration of the
// tests below.
const bool PRIVATE_HOME = test::require_private_home();

// Keys that need escaping or are not valid UTF-8, and numbers that a narrower type would spoil:
// 1LL << 40 does not fit 32 bits, and 1'700'000'000'123'456'789 lies above 2^53, so a trip through
// a double would lose its last digits.
SyncState sample() {
    SyncState state;
    state.files["a.txt"] = {10, 1'700'000'000'123'456'789, 1'700'000'001'000'000'000};
    state.files[platform::join_path("sub", "b c\"d\\e")] = {0, -5, 7};
    state.files["\xc3\xa9t\xc3\xa9"] = {1LL << 40, 1, 2};
    state.files["tab\tnew\nline"] = {3, 4, 5};
    state.files["not utf-8 \xff\xfe, quote \" backslash \\ control \x01"] = {6, 7, 8};
    return state;
}

TEST(SyncState, RoundTripsEveryEntryExactly) {
    TempDir tmp;
    std::string file = sync_state_file("/x/a", "/y/b", tmp.str("state"));
    ASSERT_FALSE(save_sync_state(file, "/x/a", "/y/b", sample()));
    auto loaded = load_sync_state(file, "/x/a", "/y/b");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->files, sample().files);
    // Written through a temporary name that does not stay behind.
    EXPECT_EQ(test::count_files(tmp.path() / "state"), 1u);
}

TEST(SyncState, FileNameIsAHashOfThePair) {
    std::string one = sync_state_file("/x/a", "/y/b", "/s");
    EXPECT_EQ(one, sync_state_file("/x/a/", "/y//b", "/s"));  // normalised first
    EXPECT_NE(one, sync_state_file("/y/b", "/x/a", "/s"));
    EXPECT_NE(one, sync_state_file("/x/a", "/y/c", "/s"));
    std::string name = platform::file_name(one);
    EXPECT_EQ(name.size(), 16u + 5u);
    // The first character that is no lower-case hex digit stands at 16, so the digits fill the
    // name up to its five-character ending.
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 16u);
    EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cull);
}

TEST(SyncState, MissingDamagedOrForeignFileIsNoState) {
    TempDir tmp;
    std::string file = tmp.str("state.json");
    EXPECT_FALSE(load_sync_state(file, "/x/a", "/y/b"));
    const std::string head = "{\"version\":2,\"a\":\"/x/a\",\"b\":\"/y/b\"}\n";
    const std::string damaged[] = {
        "",
        head,                                     // cut before the trailer
        head + "[\"f\",1,2,3]\n",                 // cut before the trailer
        head + "[\"f\",1,2,3]\n[\"g\",1,2",       // cut inside a row
        head + "[\"f\",1,2,3]\n{\"count\":2}\n",  // rows lost
        head + "{\"count\":0}\n[\"f\",1,2,3]\n",  // rows after the trailer
        "[]\n{\"count\":0}\n",
        "{\"version\":1,\"a\":\"/x/a\",\"b\":\"/y/b\"}\n{\"count\":0}\n",
        head + "[\"f\",\"1\",2,3]\n{\"count\":1}\n",
        head + "[\"f\",1,2]\n{\"count\":1}\n",
        head + "[\"f\",1,2,3,4]\n{\"count\":1}\n",
        head + "[\"f\\u0022\",1,2]\n{\"count\":1}\n",
        head + "[\"f\\ud83d\",1,2,3]\n{\"count\":1}\n",  // half a surrogate pair
        head + "[\"f\\x\",1,2,3]\n{\"count\":1}\n",
        head + "[\"f,1,2,3]\n{\"count\":1}\n",
        "{\"version\":2,\"a\":\"/x/a\"}\n{\"count\":0}\n",
    };
    test::write_file(file, head + "[\"f\\u0022\",1,2,3]\n[\"g\",4,5,6]\n" +
                               "[\"\\u00e9\\ud83d\\ude00\\/\",7,8,9]\n{\"count\":3}\n");
    auto good = load_sync_state(file, "/x/a", "/y/b");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->files.at("f\""), (SyncStateEntry{1, 2, 3}));
    EXPECT_EQ(good->files.at("g"), (SyncStateEntry{4, 5, 6}));
    EXPECT_EQ(good->files.at("\xc3\xa9\xf0\x9f\x98\x80/"), (SyncStateEntry{7, 8, 9}));
    for (const std::string& text : damaged) {
        test::write_file(file, text);
        EXPECT_FALSE(load_sync_state(file, "/x/a", "/y/b")) << text;
    }
    // Another pair's state under this name (a hash collision) is not taken.
    ASSERT_FALSE(save_sync_state(file, "/x/a", "/y/other", sample()));
    EXPECT_FALSE(load_sync_state(file, "/x/a", "/y/b"));
    EXPECT_TRUE(load_sync_state(file, "/x/a", "/y/other"));
}

TEST(SyncState, RowsInAnyOrderAreTakenAndWrittenBackInKeyOrder) {
    // A state written in another order (by an earlier version, say) is still the pair's state;
    // of two rows for one path the later holds, as it always has.
    TempDir tmp;
    std::string file = tmp.str("state.json");
    // Five rows but a count of 4: "g" comes twice, and the count is of different paths, not of
    // rows.
    test::write_file(file,
                     "{\"version\":2,\"a\":\"/x/a\",\"b\":\"/y/b\"}\n"
                     "[\"g\",1,1,1]\n[\"b/c\",2,2,2]\n[\"g\",3,3,3]\n[\"a\",4,4,4]\n"
                     "[\"b\",5,5,5]\n{\"count\":4}\n");
    bool in_key_order = true;
    auto loaded = load_sync_state(file, "/x/a", "/y/b", &in_key_order);
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(in_key_order);
    std::vector<std::pair<std::string, SyncStateEntry>> rows(loaded->files.begin(),
                                                             loaded->files.end());
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, SyncStateEntry>>{
                        {"a", {4, 4, 4}}, {"b", {5, 5, 5}}, {"b/c", {2, 2, 2}}, {"g", {3, 3, 3}}}));
    ASSERT_FALSE(save_sync_state(file, "/x/a", "/y/b", *loaded));
    const std::string text = test::read_file(file);
    EXPECT_NE(text.find("[\"a\",4,4,4]\n[\"b\",5,5,5]\n[\"b/c\",2,2,2]\n[\"g\",3,3,3]\n{"),
              std::string::npos)
        << text;
    // The flag is still false from the first load, so true can only come from this one.
    ASSERT_TRUE(load_sync_state(file, "/x/a", "/y/b", &in_key_order));
    EXPECT_TRUE(in_key_order);
}

TEST(SyncState, DefaultFolderIsInsideTheDataFolder) {
    EXPECT_TRUE(platform::relative_path(platform::normalize_path(sync_state_dir()),
                                        platform::normalize_path(ensure_data_folder())));
}

}  // namespace
}  // namespace trovalen
