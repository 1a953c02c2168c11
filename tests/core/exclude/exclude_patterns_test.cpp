#include "core/exclude/exclude_patterns.h"

#include <gtest/gtest.h>

#include "platform/paths.h"

namespace trovalen {
namespace {

std::string fold(std::string_view text) {
    return platform::fold_letter_case(text);
}

struct MatchCase {
    std::vector<std::string> patterns;
    const char* path;  // relative to the source root, "/" between names
    bool folder;
    bool excluded;
    bool fold_case = false;
};

TEST(ExcludePatterns, MatchTable) {
    const std::vector<MatchCase> cases = {
        // A plain name matches at any depth, files and folders alike.
        {{"Thumbs.db"}, "Thumbs.db", false, true},
        {{"Thumbs.db"}, "photos/2024/Thumbs.db", false, true},
        {{"Thumbs.db"}, "photos/Thumbs.db.bak", false, false},
        {{"cache"}, "a/cache", true, true},
        {{"cache"}, "a/cache/file", false, true},  // under a folder left out
        // "*" stays within one name, "?" is one character.
        {{"*.tmp"}, "x.tmp", false, true},
        {{"*.tmp"}, "deep/er/x.tmp", false, true},
        {{"*.tmp"}, ".tmp", false, true},
        {{"*.tmp"}, "x.tmp.keep", false, false},
        {{"a*b"}, "a/b", false, false},
        {{"a*b"}, "axxb", false, true},
        {{"*.tar.*"}, "a.tar.gz", false, true},
        {{"*.tar.*"}, "a.tar", false, false},
        {{"*ab*cd"}, "zabqcd", false, true},
        {{"*ab*cd"}, "zacbd", false, false},
        {{"*aa"}, "a", false, false},
        {{"x*a?c"}, "xaXcaYc", false, true},  // the first "a" leads nowhere, the second does
        {{"x*a?c"}, "xaXcaY", false, false},
        {{"file?.txt"}, "file1.txt", false, true},
        {{"file?.txt"}, "file.txt", false, false},
        {{"file?.txt"}, "file12.txt", false, false},
        {{"file?.txt"}, "fileé.txt", false, true},  // one character, two bytes
        {{"*é"}, "café", false, true},
        {{"?"}, "é", false, true},
        {{"[abc]x"}, "bx", false, true},
        {{"[abc]x"}, "dx", false, false},
        {{"[a-c]x"}, "cx", false, true},
        {{"[!a-c]x"}, "cx", false, false},
        {{"[^a-c]x"}, "dx", false, true},
        {{"[]]"}, "]", false, true},
        {{"[é-ë]"}, "ê", false, true},
        {{"\\*"}, "*", false, true},
        {{"\\*"}, "x", false, false},
        {{"\\#keep"}, "#keep", false, true},
        {{"\\!important"}, "!important", false, true},
        {{"trail\\ "}, "trail ", false, true},
        // A trailing "/" matches folders only.
        {{"build/"}, "build", true, true},
        {{"build/"}, "build", false, false},
        {{"build/"}, "src/build", true, true},
        {{"build/"}, "build/out.o", false, true},
        {{"*.d/"}, "conf.d", true, true},
        {{"*.d/"}, "dep.d", false, false},
        // A leading "/" or a "/" inside anchors to the root.
        {{"/build"}, "build", true, true},
        {{"/build"}, "src/build", true, false},
        {{"/TODO"}, "TODO", false, true},
        {{"doc/*.pdf"}, "doc/a.pdf", false, true},
        {{"doc/*.pdf"}, "x/doc/a.pdf", false, false},
        {{"doc/*.pdf"}, "doc/sub/a.pdf", false, false},
        {{"/doc/"}, "doc", false, false},
        // "**" is any number of folders.
        {{"**/logs"}, "logs", true, true},
        {{"**/logs"}, "a/b/logs", true, true},
        {{"**/logs/*.log"}, "x/logs/a.log", false, true},
        {{"**/logs/*.log"}, "logs/a.log", false, true},
        {{"a/**/b"}, "a/b", false, true},
        {{"a/**/b"}, "a/x/y/b", false, true},
        {{"a/**/b"}, "b", false, false},
        {{"a/**"}, "a/x", false, true},
        {{"a/**"}, "a/x/y", false, true},
        {{"a/**"}, "a", true, false},  // what is inside, not the folder
        {{"/**/*.bak"}, "d/e/f.bak", false, true},
        {{"a**b"}, "axyb", false, true},  // "**" inside a name is one "*"
        {{"a**b"}, "ax/yb", false, false},
        // Case: exact unless the source's file system ignores it.
        {{"*.TMP"}, "x.tmp", false, false},
        {{"*.TMP"}, "x.tmp", false, true, true},
        {{"Thumbs.db"}, "THUMBS.DB", false, false},
        {{"Thumbs.db"}, "THUMBS.DB", false, true, true},
        {{"/Build/"}, "bUILD", true, true, true},
        {{"doc/[A-C]*"}, "DOC/bravo", false, true, true},
        {{"Ärger"}, "ärger", false, true, true},
        // Comments and blank lines are no patterns; trailing blanks are not part of one.
        {{"# *.tmp", "", "   ", "*.log  ", "*.bak\r"}, "x.tmp", false, false},
        {{"# *.tmp", "", "   ", "*.log  ", "*.bak\r"}, "x.log", false, true},
        {{"# *.tmp", "", "   ", "*.log  ", "*.bak\r"}, "x.bak", false, true},
        {{" # not a comment"}, " # not a comment", false, true},
        {{"#*"}, "#draft", false, false},  // a comment, not a pattern for names that begin with #
        {{"\\#*"}, "#draft", false, true},
        // Several patterns: any one leaves the entry out.
        {{"node_modules/", "*.pyc", "/out"}, "web/node_modules", true, true},
        {{"node_modules/", "*.pyc", "/out"}, "a/b.pyc", false, true},
        {{"node_modules/", "*.pyc", "/out"}, "out/x", false, true},
        {{"node_modules/", "*.pyc", "/out"}, "src/out", false, false},
        {{}, "anything", false, false},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.patterns) + " " + c.path);
        PatternFault fault;
        const auto patterns =
            ExcludePatterns::compile(c.patterns, &fault, c.fold_case ? &fold : nullptr);
        ASSERT_TRUE(patterns) << fault.text();
        EXPECT_EQ(patterns->excluded_path(c.path, c.folder), c.excluded);
        // The walk's form, folder by folder, gives the same answer for the entry itself.
        const std::string_view path = c.path;
        const std::size_t slash = path.rfind('/');
        const std::string_view parent = slash == path.npos ? "" : path.substr(0, slash);
        const std::string_view name = slash == path.npos ? path : path.substr(slash + 1);
        if (!patterns->excluded_path(parent, true)) {
            EXPECT_EQ(patterns->excluded(parent, name, c.folder), c.excluded);
        }
    }
}

TEST(ExcludePatterns, PathsWithTheSystemsSeparators) {
    const auto patterns = ExcludePatterns::compile({"/a/b/*.o"});
    ASSERT_TRUE(patterns);
    EXPECT_TRUE(patterns->excluded_path("a\\b\\x.o", false, "\\/"));
    EXPECT_FALSE(patterns->excluded_path("a\\b\\x.o", false, "/"));
}

TEST(ExcludePatterns, InvalidPatternsAreRefusedWithTheirPlace) {
    struct Case {
        std::vector<std::string> lines;
        std::size_t line;
        std::size_t column;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {{"*.tmp", "[abc"}, 2, 1, "'[' is never closed"},
        {{"ok/é[x"}, 1, 5, "'[' is never closed"},  // columns count characters
        {{"!keep.txt"}, 1, 1, "negation ('!') is not supported"},
        {{"# fine", "", "a//b"}, 3, 3, "an empty name between two slashes"},
        {{"a/../b"}, 1, 3, "'..' is not a name a folder can hold"},
        {{"name\\"}, 1, 5, "'\\' at the end escapes nothing"},
        {{"[z-a]"}, 1, 2, "the range ends below where it starts"},
        {{"/"}, 1, 1, "the pattern names nothing"},
        {{"//"}, 1, 1, "the pattern names nothing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.lines));
        PatternFault fault;
        EXPECT_FALSE(ExcludePatterns::compile(c.lines, &fault));
        EXPECT_EQ(fault.line, c.line);
        EXPECT_EQ(fault.column, c.column);
        EXPECT_EQ(fault.reason.rfind(c.reason, 0), 0u) << fault.reason;
        const auto checked = ExcludePatterns::check(c.lines);
        ASSERT_TRUE(checked);
        EXPECT_EQ(checked->text(), fault.text());
    }
    EXPECT_EQ((PatternFault{2, 1, "'[' is never closed"}).text(),
              "Exclude pattern on line 2, column 1: '[' is never closed");
    EXPECT_FALSE(ExcludePatterns::check({"# only a comment", "", "*.tmp", "a/**/b/"}));
}

}  // namespace
}  // namespace trovalen
