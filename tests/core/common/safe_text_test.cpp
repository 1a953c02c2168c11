#include "core/common/safe_text.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace trovalen {
namespace {

TEST(EscapeControls, KeepsOrdinaryTextAndEscapesWhatCouldForgeOrSteer) {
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
        EXPECT_EQ(escape_controls(raw, platform::PathStyle::posix), escaped);
    }
}

// In a Windows path a backslash escape would read as a separator ("C:\\x01" as C:, then x01):
// there the escapes hold none, and their '<' and '>' cannot be part of a Windows name.
TEST(EscapeControls, WindowsEscapesHoldNoSeparator) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C:\\Users\\Ærø\\Fotos März — 東京.jpg", "C:\\Users\\Ærø\\Fotos März — 東京.jpg"},
        {"C:\\in\x01\\tab\there", "C:\\in<U+0001>\\tab<U+0009>here"},
        {"a\r\nb", "a<U+000D><U+000A>b"},
        {std::string("nul\0byte", 8), "nul<U+0000>byte"},
        {"\x1b[31mred\x7f", "<U+001B>[31mred<U+007F>"},
        {"next\xC2\x85line\xE2\x80\xA8", "next<U+0085>line<U+2028>"},
        {"caf\xE9 \xE6\x9D", "caf<0xE9> <0xE6><0x9D>"},  // not UTF-8, and cut short
    };
    for (const auto& [raw, escaped] : cases) {
        SCOPED_TRACE(raw);
        const std::string out = escape_controls(raw, platform::PathStyle::windows);
        EXPECT_EQ(out, escaped);
        EXPECT_EQ(std::count(out.begin(), out.end(), '\\'),
                  std::count(raw.begin(), raw.end(), '\\'));
    }
}

}  // namespace
}  // namespace trovalen
