#include "core/common/whole_number.h"

#include <algorithm>
#include <cctype>
#include <climits>

namespace trovalen {

namespace {

bool is_blank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::optional<int> parse_whole_number(std::string_view text, OutOfRange out_of_range) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    // Accumulated with a cap just beyond int, so that any length of digits stays exact enough
    // to tell in range from out of range.
    constexpr long long CAP = static_cast<long long>(INT_MAX) + 2;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = std::min<long long>(value * 10 + (c - '0'), CAP);
    }
    if (negative) {
        value = -value;
    }
    if (value > INT_MAX || value < INT_MIN) {
        if (out_of_range == OutOfRange::refuse) {
            return std::nullopt;
        }
        return value > 0 ? INT_MAX : INT_MIN;
    }
    return static_cast<int>(value);
}

std::string group_thousands(std::string_view digits) {
    std::string out;
    out.reserve(digits.size() + digits.size() / 3);
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) {
            out += ',';
        }
        out += digits[i];
    }
    return out;
}

std::string grouped_number(std::int64_t value) {
    // Unsigned, so that the smallest value has a magnitude too.
    const std::uint64_t magnitude =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    return (value < 0 ? "-" : "") + group_thousands(std::to_string(magnitude));
}

}  // namespace trovalen
