/*
 * Checks the findings reported for a backup set, and the folder name taken from a source path.
 * Sets are built over small real trees in a scratch folder and reduced to their finding kinds, so
 * each case compares the whole list in order. The name cases are plain text and need no files.
 */
#include "core/engine/set_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace trovalen {
namespace {

using Kind = SetFinding::Kind;

std::vector<Kind> kinds(const BackupSet& set) {
    std::vector<Kind> out;
    for (const SetFinding& finding : check_set(set)) {
        out.push_back(finding.kind);
    }
    return out;
}

TEST(CheckSet, RefusesAtTheFirstMissingFieldAndAsksAboutTheRest) {
    test::TempDir tmp;
    for (const char* folder : {"a/docs/x.txt", "b/docs/y.txt", "c/one.txt"}) {
        test::write_file(tmp.path() / folder, "x");
    }
    // Sources are placed below the scratch folder, where the files above exist. The destination is
    // passed on as written, so an empty one stays empty.
    const auto make = [&](std::string name, std::vector<std::string> sources,
                          std::string destination, std::vector<std::string> exclude = {}) {
        BackupSet set;
        set.name = std::move(name);
        for (const auto& source : sources) {
            set.sources.push_back(tmp.str(source));
        }
        set.destination = std::move(destination);
        set.exclude = std::move(exclude);
        return set;
    };
    // The first case lacks name, sources and destination yet expects missing_name alone. For "a"
    // and "b" the shared folder "docs" is enough, though x.txt and y.txt differ.
    const struct {
        BackupSet set;
        std::vector<Kind> expected;
    } cases[] = {
        {make("", {}, ""), {Kind::missing_name}},
        {make("s", {}, "d"), {Kind::no_sources}},
        {make("s", {"c"}, ""), {Kind::no_destination}},
        {make("s", {"c"}, "d", {"[unclosed"}), {Kind::bad_exclude}},
        {make("s", {"c"}, "d"), {}},
        // Two folders both named "docs"; then two that both hold "docs".
        {make("s", {"a/docs", "b/docs"}, "d"), {Kind::same_folder_names}},
        {make("s", {"a", "b"}, "d"), {Kind::shared_paths}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kinds(c.set), c.expected) << c.set.name << " " << c.set.sources.size();
    }
    const auto refused = check_set(make("s", {}, "d"));
    // Must stop the test here on an empty list, since refused[0] is read next.
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0].refuses());
    EXPECT_EQ(refused[0].text, "Add at least one source folder.");
}

// Trailing separators are dropped first, so "docs//" gives "docs", while "/" stays whole and "C:\"
// keeps only "C:".
TEST(SourceFolderName, LastComponentAtEitherSeparatorARootAsItself) {
    const struct {
        const char* source;
        const char* expected;
    } cases[] = {
        {"/home/u/docs", "docs"},
        {"/home/u/docs//", "docs"},
        {"C:\\Users\\u\\Pictures\\", "Pictures"},
        {"D:/data\\photos", "photos"},
        {"docs", "docs"},
        {"/", "/"},
        {"C:\\", "C:"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(source_folder_name(c.source), c.expected) << c.source;
    }
}

}  // namespace
}  // namespace trovalen
