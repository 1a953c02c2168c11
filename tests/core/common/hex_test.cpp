/*
 * Checks fixed-width hexadecimal text, made from a given 64-bit value or at random.
 */
#include "core/common/hex.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace trovalen {
namespace {

// The width decides: 255 in 4 digits is padded to "00ff", 0x1234 in 2 loses its high digits, and
// width 0 gives an empty string.
TEST(HexDigits, ZeroPaddedLowDigitsInLowerCase) {
    const struct {
        std::uint64_t value;
        std::size_t digits;
        const char* expected;
    } cases[] = {
        {0, 16, "0000000000000000"},
        {0xcbf29ce484222325ull, 16, "cbf29ce484222325"},
        {~0ull, 16, "ffffffffffffffff"},
        {255, 4, "00ff"},
        // Only the low digits: the engine's temporary names take a fixed width.
        {0x1234, 2, "34"},
        {0xabc, 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_digits(c.value, c.digits), c.expected) << c.value << " " << c.digits;
    }
}

TEST(RandomHex, GivesTheDigitsAskedForAndNoRepeats) {
    std::set<std::string> seen;
    // 17 and 32 digits are more than one 64-bit value can fill.
    for (const std::size_t digits : {1u, 16u, 17u, 32u}) {
        const std::string text = random_hex(digits);
        EXPECT_EQ(text.size(), digits);
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    }
    // With 128 random bits a chance repeat is practically impossible; the set drops duplicates, so
    // its size counts distinct texts.
    for (int i = 0; i < 1000; ++i) {
        seen.insert(random_hex(32));
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace trovalen
