// Strict UTF-8, one sequence at a time: overlong forms, surrogates and code points past
// U+10FFFF are faults, as they are to a strict decoder, so that the log, the terminal and the
// configuration file agree on what valid text is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace trovalen {

enum class Utf8Fault {
    none,
    // The byte cannot begin a sequence.
    invalid_start,
    // The text ends inside the sequence.
    unexpected_end,
    // A byte that should continue the sequence does not, or the sequence is overlong, a
    // surrogate or past U+10FFFF.
    invalid_continuation,
};

struct Utf8Sequence {
    // Bytes of the sequence; 0 on a fault.
    std::size_t length = 0;
    std::uint32_t code = 0;
    Utf8Fault fault = Utf8Fault::none;
};

// The sequence that begins at text[pos], which must lie inside the text. The bytes are read in
// order, so that the fault named is the first one a decoder meets.
Utf8Sequence read_utf8(std::string_view text, std::size_t pos);

}  // namespace trovalen
