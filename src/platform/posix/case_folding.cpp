// Letter case folding on POSIX systems, by the C library's Unicode table (its C.UTF-8 locale,
// whatever locale the program runs in): the Windows path rules' per-unit folding and the folding
// for names on a case-blind file system. Bytes that are not UTF-8 stay as they are.
#include <locale.h>
#include <wctype.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/case_folding.h"
#include "platform/paths.h"

namespace trovalen::platform {

namespace {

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
    static const locale_t unicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t code = 0;
        const std::size_t length = decode_bmp(text, pos, code);
        if (length == 0) {
            out.push_back(text[pos]);
            ++pos;
            continue;
        }
        const auto wide = static_cast<wint_t>(code);
        auto lower =
            static_cast<char32_t>(unicode ? ::towlower_l(wide, unicode) : ::towlower(wide));
        // One unit stays one unit, as on Windows.
        if (lower > 0xFFFF || (lower >= 0xD800 && lower <= 0xDFFF)) {
            lower = code;
        }
        encode(lower, out);
        pos += length;
    }
    return out;
}

std::string fold_letter_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool ascii = true;
    for (const char c : text) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    if (ascii) {
        return out;
    }
    // The C.UTF-8 locale carries Unicode's case mappings whatever the user's locale is.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 == static_cast<locale_t>(0)) {
        return out;
    }
    out.clear();
    std::size_t at = 0;
    auto put = [&out](char32_t code) {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    };
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80         ? 1
                                   : lead >> 5 == 0x6  ? 2
                                   : lead >> 4 == 0xE  ? 3
                                   : lead >> 3 == 0x1E ? 4
                                                       : 0;
        bool valid = length > 0 && at + length <= text.size();
        char32_t code = length == 1   ? lead
                        : length == 2 ? lead & 0x1F
                        : length == 3 ? lead & 0x0F
                                      : lead & 0x07;
        for (std::size_t i = 1; valid && i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid) {
            // Bytes that are not UTF-8 are names too; they are kept as they are.
            out.push_back(text[at]);
            ++at;
            continue;
        }
        put(static_cast<char32_t>(::towlower_l(static_cast<wint_t>(code), utf8)));
        at += length;
    }
    return out;
}

}  // namespace trovalen::platform
