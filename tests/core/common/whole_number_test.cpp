// Whole numbers as typed into an entry or found in a hand-edited time of day.
#include "core/common/whole_number.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

namespace trovalen {
namespace {

TEST(WholeNumber, ReadsDigitsWithSignAndBlanksOnly) {
    const struct {
        const char* text;
        std::optional<int> value;
    } cases[] = {
        {"5", 5},
        {" 5 ", 5},
        {"\t+5\t", 5},
        {"-3", -3},
        {"007", 7},
        {"0", 0},
        {"-0", 0},
        {"2147483647", INT_MAX},
        {"-2147483648", INT_MIN},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"5.5", std::nullopt},
        {"1 2", std::nullopt},
        {"+-5", std::nullopt},
        {"--5", std::nullopt},
        {"0x10", std::nullopt},
        {"5a", std::nullopt},
        {"\xD9\xA5", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The two modes differ only for numbers out of range: the limits of int are still read
        // exactly, and text that is no number gives no value even when saturating.
        EXPECT_EQ(parse_whole_number(c.text, OutOfRange::refuse), c.value);
        EXPECT_EQ(parse_whole_number(c.text, OutOfRange::saturate), c.value);
    }
}

// The first two cases are one past each limit of int. The long negative number does not fit 64
// bits either, so a wider integer alone would not be enough to read it. Leading zeros and blanks
// do not change the result.
TEST(WholeNumber, OutOfRangeIsRefusedOrSaturatedAsAsked) {
    const struct {
        const char* text;
        int saturated;
    } cases[] = {
        {"2147483648", INT_MAX},
        {"-2147483649", INT_MIN},
        {"99999999999", INT_MAX},
        {"-99999999999999999999999999", INT_MIN},
        {" +00000000000000000000099999999999 ", INT_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_whole_number(c.text, OutOfRange::refuse), std::nullopt);
        EXPECT_EQ(parse_whole_number(c.text, OutOfRange::saturate), c.saturated);
    }
}

TEST(GroupedNumber, CommaBetweenGroupsOfThreeFromTheRight) {
    const struct {
        std::int64_t value;
        const char* expected;
    } cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {-1234, "-1,234"},
        {123456, "123,456"},
        {1234567, "1,234,567"},
        {INT64_MIN, "-9,223,372,036,854,775,808"},
    };
    // The sign is no part of a group: -1234 gives "-1,234", and 123456 gets no comma in front.
    // INT64_MIN has no positive counterpart in 64 bits, so its digits cannot come from simply
    // negating it.
    for (const auto& c : cases) {
        EXPECT_EQ(grouped_number(c.value), c.expected) << c.value;
    }
}

}  // namespace
}  // namespace trovalen
