// The size estimate over junctions (Windows, and Wine in the cross build): one record of entered
// reparse-point targets serves every source of a call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/size_calc.h"
#include "junction_fixture_win.h"
#include "test_support.h"

namespace trovalen {
namespace {

std::int64_t size_of(const std::vector<std::string>& sources) {
    std::vector<std::int64_t> results;
    calculate_sources_size(
        sources, [] { return false; }, [&](std::int64_t total) { results.push_back(total); });
    EXPECT_EQ(results.size(), 1u);
    return results.empty() ? -1 : results.front();
}

TEST(SizeCalcJunctions, EntersEachJunctionTargetOncePerCall) {
    test::TempDir scratch;
    const auto fixture = test::junction_fixture(scratch);
    if (!fixture) {
        GTEST_SKIP() << "junctions can be neither made nor found here";
    }
    const std::string source = test::utf8(*fixture / "source");
    const std::string other = test::utf8(*fixture / "other");
    // docs holds 14 bytes and other/c.txt 5. docs is an ordinary folder and is walked as such;
    // of the two junctions onto it only the first is entered, and the one back at the root not
    // at all.
    EXPECT_EQ(size_of({source}), 28);
    // other's junction points at the root of the first source, recorded already.
    EXPECT_EQ(size_of({source, other}), 33);
    // Alone, other enters source through its junction, and docs through junction_one.
    EXPECT_EQ(size_of({other}), 33);
    // Listed after it, source adds only its ordinary docs folder: every junction target in it
    // has been entered already in this call.
    EXPECT_EQ(size_of({other, source}), 47);
}

}  // namespace
}  // namespace trovalen
