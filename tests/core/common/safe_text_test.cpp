/*
 * Runs escape_controls over a table of raw texts and compares each result with the exact escaped
 * text, covering control characters, Unicode line separators and bytes that are not valid UTF-8.
 */
#include "core/common/safe_text.h"

#include <gtest/gtest.h>

namespace trovalen {
namespace {

TEST(EscapeControls, KeepsOrdinaryTextAndEscapesWhatCouldForgeOrSteer) {
    // The length 8 keeps the NUL inside the string, since a bare literal would end there. The
    // literal with \x9B is split because the hex escape would otherwise take in the "2" that
    // follows. Invalid sequences are escaped byte by byte.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain name.txt", "plain name.txt"},
        {"C:\\Users\\Ærø\\Fotos März — 東京.jpg", "C:\\Users\\Ærø\\Fotos März — 東京.jpg"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"\x1b[31mred\x1b]0;title\x07", "\\x1b[31mred\\x1b]0;title\\x07"},
        {"del\x7f", "del\\x7f"},
        {"next\xC2\x85line", "next\\u0085line"},  // U+0085
        {"csi\xC2\x9B"
         "2J",
         "csi\\u009b2J"},  // U+009B, the one-byte CSI
        {"line\xE2\x80\xA8sep\xE2\x80\xA9par", "line\\u2028sep\\u2029par"},
        {"latin1 caf\xE9.txt", "latin1 caf\\xe9.txt"},  // not UTF-8
        {"\xFF\xFE", "\\xff\\xfe"},
        {"cut \xE6\x9D", "cut \\xe6\\x9d"},  // a sequence cut short
        {"overlong \xC0\xAF", "overlong \\xc0\\xaf"},
        {"surrogate \xED\xA0\x80", "surrogate \\xed\\xa0\\x80"},
        {"emoji \xF0\x9F\x98\x80", "emoji \xF0\x9F\x98\x80"},
        {"nbsp\xC2\xA0kept", "nbsp\xC2\xA0kept"},  // U+00A0 is no control
    };
    for (const auto& [raw, escaped] : cases) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(escape_controls(raw), escaped);
    }
}

}  // namespace
}  // namespace trovalen
