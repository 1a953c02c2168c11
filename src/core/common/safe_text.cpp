/*
 * Copies text one UTF-8 sequence at a time, replacing controls, line separators and broken bytes
 * with printable ASCII escapes whose form the path style sets.
 */
#include "core/common/safe_text.h"

#include <cstdint>
#include <cstdio>

#include "core/common/utf8.h"

namespace trovalen {

namespace {

void append_escape(std::string& out, const char* format, unsigned value) {
    // The longest escape, such as "<U+2029>", needs 9 bytes with its terminator.
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    out += text;
}

}  // namespace

std::string escape_controls(std::string_view text, platform::PathStyle style) {
    const bool windows = style == platform::PathStyle::windows;
    const char* const byte_format = windows ? "<0x%02X>" : "\\x%02x";
    const char* const control_format = windows ? "<U+%04X>" : "\\x%02x";
    const char* const wide_format = windows ? "<U+%04X>" : "\\u%04x";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const Utf8Sequence sequence = read_utf8(text, i);
        const std::uint32_t code = sequence.code;
        const std::size_t length = sequence.length;
        if (length == 0) {
            // Only one byte is consumed, so a valid character after a broken lead byte survives:
            // bytes C3 41 give "\xc3A" in POSIX style. The cast keeps a negative char from
            // printing as eight hex digits.
            append_escape(out, byte_format, static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if (!windows && code == '\r') {
            out += "\\r";
        } else if (!windows && code == '\n') {
            out += "\\n";
        } else if (!windows && code == '\t') {
            out += "\\t";
        } else if (code < 0x20 || code == 0x7F) {
            append_escape(out, control_format, code);
        } else if ((code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029) {
            append_escape(out, wide_format, code);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

}  // namespace trovalen
