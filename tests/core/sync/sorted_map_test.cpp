/*
 * Checks SortedMap<int> against std::map as the reference. The first test feeds the same shuffled
 * entries to both, once for each rule on which of several equal keys is kept, then compares
 * contents, dropped entries and lookups. The second starts from a small literal map and changes it
 * step by step, so its last comparison depends on each call before it.
 */
#include "core/sync/sorted_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace trovalen::sync {
namespace {

using Map = SortedMap<int>;
using Pairs = std::multiset<std::pair<std::string, int>>;

// Entries in a shuffled order with many repeated keys, against a std::map built entry by
// entry: which of the equal keys is kept, what is dropped, and lookups of every kind.
TEST(SortedMap, BuiltFromAnyOrderAsAMapWouldKeepIt) {
    // The seed is fixed and one generator serves every count, so a failure comes back with the
    // same keys on the next run.
    std::mt19937 random(7);
    // Suffixes are drawn from count * 2 / 3 + 1 values: 3000 entries share 2001 possible keys, so
    // at least 999 of them must repeat one. Counts 0 and 1 cover the empty map and the single
    // entry.
    for (std::size_t count : {0u, 1u, 2u, 50u, 3000u}) {
        Map::Entries entries;
        for (std::size_t i = 0; i < count; ++i) {
            // Keys share long prefixes, as paths do; a third of them repeat.
            std::string key = "folder/sub/" + std::to_string(random() % (count * 2 / 3 + 1));
            // The value is the entry's position, which tells equal keys apart and shows which of
            // them was kept.
            entries.emplace_back(std::move(key), static_cast<int>(i));
        }
        for (Map::Keep keep : {Map::Keep::first_seen, Map::Keep::last_seen}) {
            std::map<std::string, int> expected;
            Pairs expected_dropped;
            for (const auto& [key, value] : entries) {
                // For one key with values 3 and then 8, first_seen keeps 3 and drops 8; last_seen
                // swaps 8 in and drops the 3 that std::exchange returns.
                auto [at, added] = expected.emplace(key, value);
                if (!added) {
                    expected_dropped.insert(keep == Map::Keep::first_seen
                                                ? std::pair(key, value)
                                                : std::pair(key, std::exchange(at->second, value)));
                }
            }
            Map::Entries dropped;
            Map map = Map::from_entries(entries, keep, &dropped);
            ASSERT_EQ(map.size(), expected.size()) << count;
            EXPECT_TRUE(std::equal(map.begin(), map.end(), expected.begin(), expected.end(),
                                   [](const auto& x, const auto& y) {
                                       return x.first == y.first && x.second == y.second;
                                   }))
                << count;
            // Compared as multisets, so the order in which entries are dropped is left open.
            EXPECT_EQ(Pairs(dropped.begin(), dropped.end()), expected_dropped);
            for (const auto& [key, value] : expected) {
                ASSERT_EQ(map.count(key), 1u) << key;
                EXPECT_EQ(map.at(key), value);
            }
            // The absent keys lie at both ends: "folder" and "folder/sub/" sort before every
            // stored key, "zzz" after them.
            EXPECT_EQ(map.count("folder/sub/"), 0u);
            EXPECT_EQ(map.find("zzz"), map.end());
            EXPECT_THROW(map.at("folder"), std::out_of_range);
        }
    }
}

TEST(SortedMap, InsertsKeepTheOrder) {
    // "c" is given twice and the first value, 2, stays.
    Map map = {{"m", 1}, {"c", 2}, {"x", 3}, {"c", 4}};
    EXPECT_EQ(map, (Map{{"c", 2}, {"m", 1}, {"x", 3}}));
    map["a"] = 5;
    map["m"] = 6;
    // A refused emplace leaves the old value: "x" is still 3 in the final comparison.
    EXPECT_FALSE(map.emplace("x", 7).second);
    EXPECT_TRUE(map.emplace("d", 8).second);
    EXPECT_FALSE(map.append("b", 9));  // not after the last key: nothing added
    EXPECT_TRUE(map.append("y", 10));
    EXPECT_EQ(map, (Map{{"a", 5}, {"c", 2}, {"d", 8}, {"m", 6}, {"x", 3}, {"y", 10}}));
}

}  // namespace
}  // namespace trovalen::sync
