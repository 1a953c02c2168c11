/*
 * Decodes one sequence: the lead byte fixes the length and smallest allowed code, continuation
 * bytes add six bits each, and the finished code is range-checked.
 */
#include "core/common/utf8.h"

namespace trovalen {

Utf8Sequence read_utf8(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (lead < 0x80) {
        return {1, lead, Utf8Fault::none};
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, min = 0x10000;
    } else {
        return {0, 0, Utf8Fault::invalid_start};
    }
    // Keeps the lead byte's payload bits, 0x0F for three bytes: E2 80 A8 builds 0x2, 0x80, then
    // 0x2028.
    std::uint32_t code = lead & (0xFFu >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
        if (pos + k >= text.size()) {
            return {0, 0, Utf8Fault::unexpected_end};
        }
        const auto next = static_cast<unsigned char>(text[pos + k]);
        if ((next & 0xC0) != 0x80) {
            return {0, 0, Utf8Fault::invalid_continuation};
        }
        code = (code << 6) | (next & 0x3F);
    }
    // A code below min is overlong: E0 80 80 decodes to 0, under 0x800.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return {0, 0, Utf8Fault::invalid_continuation};
    }
    return {length, code, Utf8Fault::none};
}

}  // namespace trovalen
