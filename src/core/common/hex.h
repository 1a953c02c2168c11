// Lower-case hexadecimal texts: of a number, of random bits, and the 64-bit FNV-1a hash that
// names files after paths. One place for them, so that every name the program makes of hex
// digits is made alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trovalen {

// The low digits hex digits of value, zero-padded: hex_digits(255, 4) is "00ff".
std::string hex_digits(std::uint64_t value, std::size_t digits = 16);

// 64 random bits from a generator of the calling thread, seeded once from the system's entropy
// source: for names that must not collide, not for secrets.
std::uint64_t random_bits();
// digits random hex digits.
std::string random_hex(std::size_t digits);

// The 64-bit FNV-1a hash of text.
std::uint64_t fnv1a_64(std::string_view text);

}  // namespace trovalen
