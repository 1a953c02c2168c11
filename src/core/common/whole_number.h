// Whole numbers typed by the user or stored in hand-editable texts, and as they are shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trovalen {

// What a whole number beyond the range of int becomes.
enum class OutOfRange {
    // Not a number at all: an entry must never store a value other than the one typed.
    refuse,
    // The nearest int, so that it still reads as a number and is then found out of range by
    // the caller's own check (a stored hour of 99999999999 is a time that never comes).
    saturate,
};

// Decimal digits with an optional sign; blanks around them are allowed. Anything else gives
// none.
std::optional<int> parse_whole_number(std::string_view text, OutOfRange out_of_range);

// Digits with a comma between each group of three from the right: "1234567" gives "1,234,567".
std::string group_thousands(std::string_view digits);
// value so grouped, with its sign: -1234 gives "-1,234".
std::string grouped_number(std::int64_t value);

}  // namespace trovalen
