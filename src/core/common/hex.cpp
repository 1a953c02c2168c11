/*
 * Writes numbers as fixed-width hex, joins random 64-bit blocks into longer hex names, and hashes
 * text byte by byte.
 */
#include "core/common/hex.h"

#include <random>

namespace trovalen {

std::string hex_digits(std::uint64_t value, std::size_t digits) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text(digits, '0');
    // Fills from the right and drops high digits that do not fit: hex_digits(0x1234, 2) gives
    // "34".
    for (std::size_t i = digits; i > 0 && value != 0; --i) {
        text[i - 1] = DIGITS[value & 0xF];
        value >>= 4;
    }
    return text;
}

std::uint64_t random_bits() {
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    return generator();
}

std::string random_hex(std::size_t digits) {
    std::string text;
    text.reserve(digits + 16);
    // For 20 digits, two rounds make 32 and the resize cuts the surplus.
    while (text.size() < digits) {
        text += hex_digits(random_bits());
    }
    text.resize(digits);
    return text;
}

std::uint64_t fnv1a_64(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // Unsigned, so bytes from 0x80 up are not sign-extended into the hash's high bits.
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

}  // namespace trovalen
