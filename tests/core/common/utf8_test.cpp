#include "core/common/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trovalen {
namespace {

struct Case {
    std::string text;
    std::size_t length;
    std::uint32_t code;
    Utf8Fault fault;
};

TEST(ReadUtf8, ReadsValidSequencesAndNamesTheFirstFaultOfOthers) {
    const std::vector<Case> cases = {
        {"A", 1, 0x41, Utf8Fault::none},
        {"\xC3\xA6", 2, 0xE6, Utf8Fault::none},
        {"\xE6\x9D\xB1", 3, 0x6771, Utf8Fault::none},
        {"\xF0\x9F\x98\x80", 4, 0x1F600, Utf8Fault::none},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF, Utf8Fault::none},
        {"\x80", 0, 0, Utf8Fault::invalid_start},
        {"\xC1\xBF", 0, 0, Utf8Fault::invalid_start},
        {"\xFF", 0, 0, Utf8Fault::invalid_start},
        {"\xE6\x9D", 0, 0, Utf8Fault::unexpected_end},
        // The bad second byte comes before the end of the text.
        {"\xE6"
         "A",
         0, 0, Utf8Fault::invalid_continuation},
        {"\xE0\x80\x80", 0, 0, Utf8Fault::invalid_continuation},      // overlong
        {"\xED\xA0\x80", 0, 0, Utf8Fault::invalid_continuation},      // surrogate
        {"\xF4\x90\x80\x80", 0, 0, Utf8Fault::invalid_continuation},  // past U+10FFFF
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Utf8Sequence read = read_utf8(c.text, 0);
        EXPECT_EQ(read.fault, c.fault);
        EXPECT_EQ(read.length, c.length);
        if (c.fault == Utf8Fault::none) {
            EXPECT_EQ(read.code, c.code);
        }
    }
    // A sequence in the middle of the text is read from its own first byte.
    EXPECT_EQ(read_utf8("ab\xC3\xA6", 2).code, 0xE6u);
}

}  // namespace
}  // namespace trovalen
