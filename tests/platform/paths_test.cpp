// The path rules of both styles, on every system: the Windows rules (drive letters, UNC shares,
// the "\\?\" form, letter case folded) and the POSIX rules are chosen by their style argument,
// so both run in the Linux build and under Wine alike; the system's own style is the default.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "test_support.h"

namespace trovalen::platform {
namespace {

using test::TempDir;

constexpr PathStyle POSIX = PathStyle::posix;
constexpr PathStyle WINDOWS = PathStyle::windows;

// ---------------------------------------------------------------------------------------------
// The system's own style, by default

TEST(PathRules, JoinSplitAndRelative) {
    TempDir tmp;
    // The temporary folder's path is normalised first, because the results below are compared with
    // it as plain text.
    const std::string base = normalize_path(tmp.str());
    const std::string child = join_path(join_path(base, "a"), "b.txt");
    EXPECT_EQ(file_name(child), "b.txt");
    EXPECT_EQ(parent_path(parent_path(child)), base);
    EXPECT_EQ(normalize_path(child), child) << "normalising twice changes nothing";
    const std::string sep(1, path_separator());
    EXPECT_EQ(relative_path(child, base), "a" + sep + "b.txt");
    EXPECT_EQ(relative_path(base, base), "");
    // The added letter makes a sibling whose name merely begins like the base. The empty optional
    // means "not below", while the empty text in the line above means "the same folder".
    EXPECT_EQ(relative_path(base + "x", base), std::nullopt);
    // The "a" is taken back by "..", and "." adds nothing, so only "c" remains below the base.
    EXPECT_EQ(normalize_path(base + sep + "a" + sep + ".." + sep + "." + sep + "c"),
              join_path(base, "c"));
    EXPECT_TRUE(is_absolute_path(base));
    EXPECT_FALSE(is_absolute_path("relative"));
    // A bare name has an empty parent, not ".", and joining an empty text with a name gives the
    // name back.
    EXPECT_EQ(parent_path("bare"), "");
}

// ---------------------------------------------------------------------------------------------
// POSIX rules

TEST(PosixPathRules, NormalizeTable) {
    // At the root, ".." has nothing to remove and is dropped: "/a/b/../../.." removes b, then a,
    // and stays at "/". A relative path keeps what it cannot resolve, so "a/../../b" becomes
    // "../b". A path that cancels itself out becomes ".", while an empty text stays empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/", "/"},
        {"//", "/"},
        {"/a/b", "/a/b"},
        {"/a//b///c/", "/a/b/c"},
        {"/a/./b/.", "/a/b"},
        {"/a/b/../c", "/a/c"},
        {"/a/b/../../..", "/"},
        {"/..", "/"},
        {"/../a", "/a"},
        {"a/b/..", "a"},
        {"a/..", "."},
        {".", "."},
        {"./", "."},
        {"../a", "../a"},
        {"a/../../b", "../b"},
        {"../../x/..", "../.."},
        {"a\\b", "a\\b"},  // a backslash is an ordinary character in a POSIX name
        {"/Home/User", "/Home/User"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(normalize_path(input, POSIX), expected) << "input: " << input;
        // In the POSIX style case folding still normalises the path but leaves the letters alone,
        // so both functions share one expected value.
        EXPECT_EQ(case_fold_path(input, POSIX), expected) << "case folding changed " << input;
    }
}

TEST(PosixPathRules, ComponentsAndJoins) {
    EXPECT_EQ(path_separator(POSIX), '/');
    // path_separator is the one character used for writing; path_separators lists all that are
    // accepted when reading. In the POSIX style they are the same, in the Windows style they are
    // not.
    EXPECT_EQ(path_separators(POSIX), "/");
    EXPECT_FALSE(folds_case(POSIX));
    EXPECT_TRUE(names_equal("Docs", "Docs", POSIX));
    EXPECT_FALSE(names_equal("Docs", "docs", POSIX));

    EXPECT_EQ(join_path("/a", "b", POSIX), "/a/b");
    // A separator already at the end is not doubled. This also makes the root work as a first
    // part, giving "/b" and not "//b".
    EXPECT_EQ(join_path("/a/", "b", POSIX), "/a/b");
    EXPECT_EQ(join_path("/", "b", POSIX), "/b");
    EXPECT_EQ(join_path("", "b", POSIX), "b");
    EXPECT_EQ(join_path("/a", "", POSIX), "/a");

    // Separators at the end do not count as an empty last name: "/a/b/" splits into "/a" and "b".
    // The root is its own parent and has an empty name, so code that climbs upward has to stop
    // when the parent no longer changes.
    const std::vector<std::tuple<std::string, std::string, std::string>> split = {
        // path, parent, name
        {"/a/b/c", "/a/b", "c"}, {"/a/b/", "/a", "b"},        {"/a", "/", "a"},     {"/", "/", ""},
        {"name", "", "name"},    {"rel/name", "rel", "name"}, {"/a//b", "/a", "b"},
    };
    for (const auto& [path, parent, name] : split) {
        EXPECT_EQ(parent_path(path, POSIX), parent) << path;
        EXPECT_EQ(file_name(path, POSIX), name) << path;
    }

    EXPECT_TRUE(is_absolute_path("/x", POSIX));
    EXPECT_FALSE(is_absolute_path("x/y", POSIX));
    EXPECT_FALSE(is_absolute_path("", POSIX));
}

TEST(PosixPathRules, RelativePaths) {
    // Both paths are normalised before they are compared, so "/src/../etc" is "/etc" and lies
    // outside "/src". An empty text means the same folder, an empty optional a path that is not
    // below the base.
    const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
        {"/src/a/b", "/src", "a/b"},
        {"/src/a/b", "/src/", "a/b"},
        {"/src//a/./b", "/src", "a/b"},
        {"/src", "/src", ""},
        {"/srcx/a", "/src", std::nullopt},  // a shared prefix of letters is not a parent
        {"/Src/a", "/src", std::nullopt},   // letter case counts
        {"/other", "/src", std::nullopt},
        {"/src/../etc", "/src", std::nullopt},
        {"/a/b", "/", "a/b"},
        {"x/y", "x", "y"},
    };
    for (const auto& [path, base, expected] : cases) {
        EXPECT_EQ(relative_path(path, base, POSIX), expected) << path << " below " << base;
    }
}

// ---------------------------------------------------------------------------------------------
// Windows rules

TEST(WinPathRules, NormalizeTable) {
    struct Case {
        const char* input;
        const char* expected;
    };
    // The root is kept whole: ".." cannot climb above a drive, and "C:\a\.." keeps its closing
    // separator. "E:" without a separator is a different path from "E:\" and stays as it is, but
    // in the long form it becomes the drive root. Slashes turn into backslashes, while the case of
    // the letters is left alone, as with "d:" in the long form.
    const Case cases[] = {
        {"D:\\Backups\\Docs", "D:\\Backups\\Docs"},
        {"D:/Backups//Docs/", "D:\\Backups\\Docs"},
        {"E:\\", "E:\\"},
        {"E:/", "E:\\"},
        {"E:\\\\", "E:\\"},
        {"E:", "E:"},
        {"C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
        {"C:\\..\\x", "C:\\x"},
        {"C:\\a\\..", "C:\\"},
        {"\\\\server\\share\\x\\..\\y", "\\\\server\\share\\y"},
        {"//server/share/x", "\\\\server\\share\\x"},
        {"\\\\server\\share", "\\\\server\\share"},
        {"a\\..\\..\\b", "..\\b"},
        {"a/./b", "a\\b"},
        {".", "."},
        {"a\\..", "."},
        {"", ""},
        // The long forms are the plain paths they name; other device paths stay as written.
        {"\\\\?\\C:\\Very\\..\\Long", "C:\\Long"},
        {"\\\\?\\D:\\Small\\bk\\", "D:\\Small\\bk"},
        {"//?/d:/Small/./bk", "d:\\Small\\bk"},
        {"\\\\?\\E:\\", "E:\\"},
        {"\\\\?\\E:", "E:\\"},
        {"\\\\?\\UNC\\server\\share\\x\\..\\y", "\\\\server\\share\\y"},
        {"\\\\?\\unc\\server\\share", "\\\\server\\share"},
        {"\\\\.\\COM1", "\\\\.\\COM1"},
        {"\\\\?\\Volume{1b3b1146-4076-11e1-84aa-806e6f6e6963}\\x",
         "\\\\?\\Volume{1b3b1146-4076-11e1-84aa-806e6f6e6963}\\x"},
        // Names Windows itself would rewrite are kept: they are names like any other here.
        {"C:\\src\\trail.", "C:\\src\\trail."},
        {"C:\\src\\name \\CON", "C:\\src\\name \\CON"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalize_path(c.input, WINDOWS), c.expected) << "input: " << c.input;
    }
}

TEST(WinPathRules, CaseFoldingAndNames) {
    EXPECT_EQ(path_separator(WINDOWS), '\\');
    EXPECT_EQ(path_separators(WINDOWS), "\\/");
    EXPECT_TRUE(folds_case(WINDOWS));
    // Folding normalises as well: slashes are turned, the last separator goes and the drive letter
    // is lowered with the rest.
    EXPECT_EQ(case_fold_path("D:/Backups/DOCS/", WINDOWS), "d:\\backups\\docs");
    // The names are UTF-8 bytes, and folding has to reach beyond ASCII: C3 84 becomes C3 A4. When
    // changing these texts, note that a hex escape takes in every hex digit that follows it, so a
    // letter from A to F right after one would be swallowed.
    EXPECT_EQ(case_fold_path("C:\\Users\\\xC3\x84RGER\\\xC3\x89t\xC3\xA9", WINDOWS),
              "c:\\users\\\xC3\xA4rger\\\xC3\xA9t\xC3\xA9");  // ÄRGER\Été
    EXPECT_TRUE(names_equal("Report.DOCX", "report.docx", WINDOWS));
    EXPECT_TRUE(names_equal("\xC3\x84", "\xC3\xA4", WINDOWS));  // Ä, ä
    EXPECT_FALSE(names_equal("report", "reports", WINDOWS));
    EXPECT_FALSE(names_equal("a", "b", WINDOWS));
}

// Names that FAT, exFAT and NTFS hold as one, or as two, by their up-case table: a name folded
// by lower-casing, or by Unicode's current case data, joins or parts some of these wrongly.
struct NamePair {
    const char* first;
    const char* second;
    bool one_name;
};
const NamePair NAME_PAIRS[] = {
    {"Report.DOCX", "report.docx", true},
    {"\xC3\x84rger", "\xC3\xA4RGER", true},          // Ärger, äRGER
    {"\xE2\x84\xAA.txt", "k.txt", false},            // Kelvin sign, k
    {"\xE2\x84\xAA.txt", "K.txt", false},            // Kelvin sign, K
    {"\xC4\xB0stanbul.txt", "istanbul.txt", false},  // İ, i
    {"\xC4\xB0stanbul.txt", "Istanbul.txt", false},  // İ, I
    {"\xC4\xB1", "i", false},                        // ı, i
    {"\xC4\xB1", "I", false},                        // ı, I
    {"\xE2\x84\xAB", "\xC3\xA5", false},             // Angstrom sign, å
    {"\xC3\x85", "\xC3\xA5", true},                  // Å, å
    {"\xE1\xBA\x9E", "\xC3\x9F", false},             // ẞ, ß
    {"stra\xC3\x9F"
     "e",
     "STRASSE", false},                               // ß has no single upper case
    {"\xCF\x83", "\xCF\x82", true},                   // σ, ς
    {"\xCE\xA3", "\xCF\x82", true},                   // Σ, ς
    {"\xC5\xBF", "s", false},                         // long s, s
    {"\xC2\xB5", "\xCE\xBC", false},                  // micro sign, μ
    {"\xC3\xBF", "\xC5\xB8", true},                   // ÿ, Ÿ
    {"\xD0\xB4\xD0\xB0", "\xD0\x94\xD0\x90", true},   // да, ДА (Cyrillic)
    {"\xEF\xBD\x81", "\xEF\xBC\xA1", true},           // fullwidth a, A
    {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80", false},  // Deseret: two units each
    {"a\xFF", "A\xFF", true},                         // a byte that is not UTF-8
    {"a\xFF", "a\xFE", false},
};

TEST(NameCase, FoldsAsTheFileSystemsCompareNames) {
    for (const NamePair& pair : NAME_PAIRS) {
        EXPECT_EQ(fold_letter_case(pair.first) == fold_letter_case(pair.second), pair.one_name)
            << pair.first << " / " << pair.second;
        // The Windows path rules compare names by the same rule.
        EXPECT_EQ(names_equal(pair.first, pair.second, WINDOWS), pair.one_name)
            << pair.first << " / " << pair.second;
    }
    // ASCII keys are the lower-case letters, so keys already written stay valid.
    EXPECT_EQ(fold_letter_case("Docs/Report 2024.TXT"), "docs/report 2024.txt");
    // Folding a folded name changes nothing.
    for (const NamePair& pair : NAME_PAIRS) {
        const std::string once = fold_letter_case(pair.first);
        EXPECT_EQ(fold_letter_case(once), once) << pair.first;
    }
}

TEST(WinPathRules, ComponentsOfTheExamples) {
    // The snapshot root beside a destination: parent + "Timestamp_" + last component.
    auto timestamp_root = [](const std::string& destination) {
        // Normalising comes first so that "D:/Backups/Docs/" splits like the plain form: parent
        // "D:\Backups", name "Docs". A drive root is its own parent with an empty name, which
        // leaves "E:\Timestamp_".
        const std::string normal = normalize_path(destination, WINDOWS);
        return join_path(parent_path(normal, WINDOWS), "Timestamp_" + file_name(normal, WINDOWS),
                         WINDOWS);
    };
    EXPECT_EQ(timestamp_root("D:\\Backups\\Docs"), "D:\\Backups\\Timestamp_Docs");
    EXPECT_EQ(timestamp_root("E:\\"), "E:\\Timestamp_");
    EXPECT_EQ(timestamp_root("D:/Backups/Docs/"), "D:\\Backups\\Timestamp_Docs");

    // The timestamp folder proposed for a destination: its parent, a drive root itself.
    EXPECT_EQ(parent_path(normalize_path("D:\\Backups\\Docs", WINDOWS), WINDOWS), "D:\\Backups");
    EXPECT_EQ(parent_path(normalize_path("D:\\", WINDOWS), WINDOWS), "D:\\");
    EXPECT_EQ(parent_path("D:\\Backups", WINDOWS), "D:\\");
    EXPECT_EQ(parent_path("Docs", WINDOWS), "");
    // The parent of an entry right below a share is the share's root, written with its closing
    // separator as a drive root is. Normalising a bare share does not add one, so the two texts
    // differ.
    EXPECT_EQ(parent_path("\\\\server\\share\\x", WINDOWS), "\\\\server\\share\\");
    EXPECT_EQ(file_name("D:\\Backups\\Docs\\", WINDOWS), "Docs");
    EXPECT_EQ(file_name("E:\\", WINDOWS), "");
    EXPECT_EQ(file_name("report.docx", WINDOWS), "report.docx");

    EXPECT_EQ(join_path("D:\\Backups", "Docs", WINDOWS), "D:\\Backups\\Docs");
    EXPECT_EQ(join_path("D:\\Backups\\", "Docs", WINDOWS), "D:\\Backups\\Docs");
    EXPECT_EQ(join_path("E:\\", "x", WINDOWS), "E:\\x");
    EXPECT_EQ(join_path("", "x", WINDOWS), "x");
    EXPECT_EQ(join_path("D:\\a", "", WINDOWS), "D:\\a");

    struct Absolute {
        const char* path;
        bool absolute;
    };
    // "C:" and "C:x" depend on the current folder of that drive, and "\x" depends on the current
    // drive, so none of them counts as absolute. A drive needs a separator after its colon, of
    // either kind.
    const Absolute table[] = {{"C:\\x", true}, {"c:/x", true},         {"\\\\srv\\share", true},
                              {"C:", false},   {"C:x", false},         {"\\x", false},
                              {"x\\y", false}, {"\\\\?\\C:\\x", true}, {"", false}};
    for (const Absolute& a : table) {
        EXPECT_EQ(is_absolute_path(a.path, WINDOWS), a.absolute) << a.path;
    }
}

TEST(WinPathRules, RelativePathsIgnoreCase) {
    // Letter case is ignored when comparing, but the result keeps the spelling of the path:
    // "Sub\f.txt", not "sub\f.txt".
    EXPECT_EQ(relative_path("D:\\Data\\Sub\\f.txt", "d:\\DATA", WINDOWS), "Sub\\f.txt");
    EXPECT_EQ(relative_path("D:\\Data", "D:\\DATA\\", WINDOWS), "");
    EXPECT_EQ(relative_path("D:\\x\\y", "D:\\", WINDOWS), "x\\y");
    EXPECT_EQ(relative_path("D:/Data/Sub", "D:\\Data", WINDOWS), "Sub");
    // The comparison goes by whole names, so "Database" is not inside "Data" although the letters
    // match.
    EXPECT_EQ(relative_path("D:\\Database", "D:\\Data", WINDOWS), std::nullopt);
    EXPECT_EQ(relative_path("E:\\Data\\x", "D:\\Data", WINDOWS), std::nullopt);
    // The direction counts: a folder is not below its own subfolder, and no result made of ".." is
    // given.
    EXPECT_EQ(relative_path("D:\\Data", "D:\\Data\\Sub", WINDOWS), std::nullopt);
    // "." stands for the start of relative paths, so "a\b" lies below it unchanged, while "..\b"
    // leads out of it.
    EXPECT_EQ(relative_path("a\\b", ".", WINDOWS), "a\\b");
    EXPECT_EQ(relative_path("..\\b", ".", WINDOWS), std::nullopt);

    // A destination in the long form inside a source in the plain form, and the other way
    // round, is inside it; a share stays a share.
    EXPECT_EQ(relative_path("\\\\?\\D:\\Small\\bk", "D:\\Small", WINDOWS), "bk");
    EXPECT_EQ(relative_path("D:\\small\\bk", "\\\\?\\d:\\Small\\", WINDOWS), "bk");
    EXPECT_EQ(relative_path("\\\\?\\E:\\", "E:\\", WINDOWS), "");
    EXPECT_EQ(relative_path("\\\\?\\UNC\\srv\\share\\bk", "\\\\srv\\share", WINDOWS), "bk");
    EXPECT_EQ(relative_path("\\\\?\\D:\\Smaller", "D:\\Small", WINDOWS), std::nullopt);
    // Server and share together form the root here, so the same server with another share is a
    // different place.
    EXPECT_EQ(relative_path("\\\\?\\UNC\\srv\\share\\bk", "\\\\srv\\other", WINDOWS), std::nullopt);
    // The long form, the slashes and the letter case all vanish in the folded text, so two
    // spellings of one folder become equal strings.
    EXPECT_EQ(case_fold_path("\\\\?\\D:\\Small\\BK", WINDOWS),
              case_fold_path("d:/small/bk", WINDOWS));
}

}  // namespace
}  // namespace trovalen::platform
