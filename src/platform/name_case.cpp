// Names compared as FAT, exFAT and NTFS compare them: each UTF-16 unit upper-cased through the
// up-case table those file systems carry (the one mkfs.exfat writes and Windows follows), not
// by Unicode's current case data nor by lower-casing. The two differ where it matters: the
// Kelvin sign and "k", "İ" and "i", the Angstrom sign and "å", "ẞ" and "ß", "ſ" and "s" are
// different names there, while "σ" and "ς" are one. The same on every system, so that a pair's
// keys do not depend on where the sync runs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/case_folding.h"
#include "platform/paths.h"

namespace trovalen::platform {

namespace {

struct KeyRow {
    std::uint16_t unit;
    std::uint16_t key;
};

constexpr KeyRow KEY_ROWS[] = {
#include "platform/name_case_table.inc"
};

using KeyTable = std::array<std::uint16_t, 0x10000>;

const KeyTable& key_table() {
    static const KeyTable table = [] {
        KeyTable keys{};
        for (std::size_t unit = 0; unit < keys.size(); ++unit) {
            keys[unit] = static_cast<std::uint16_t>(unit);
        }
        for (const KeyRow& row : KEY_ROWS) {
            keys[row.unit] = row.key;
        }
        return keys;
    }();
    return table;
}

// The length of the UTF-8 sequence at text[pos] and its code point; 0 when it is not one, or is
// a character outside the Basic Multilingual Plane (two UTF-16 units, which are not folded).
std::size_t decode_bmp(std::string_view text, std::size_t pos, char32_t& code) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code = lead & 0x0F;
    } else {
        return 0;
    }
    if (pos + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (next & 0x3F);
    }
    const bool overlong = (length == 2 && code < 0x80) || (length == 3 && code < 0x800);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    return overlong || surrogate ? 0 : length;
}

void encode(char32_t code, std::string& out) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

}  // namespace

std::string fold_utf16_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    // Most names are ASCII: their keys are the lower-case letters.
    for (; pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80; ++pos) {
        const char c = text[pos];
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    if (pos == text.size()) {
        return out;
    }
    const KeyTable& keys = key_table();
    while (pos < text.size()) {
        char32_t code = 0;
        const std::size_t length = decode_bmp(text, pos, code);
        if (length == 0) {
            // Bytes that are not UTF-8 are names too, and units of two halves are not folded.
            out.push_back(text[pos]);
            ++pos;
            continue;
        }
        encode(keys[code], out);
        pos += length;
    }
    return out;
}

std::string fold_letter_case(std::string_view text) {
    return fold_utf16_case(text);
}

}  // namespace trovalen::platform
