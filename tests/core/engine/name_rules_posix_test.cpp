// Names a destination's file system cannot hold: told before anything is written, with one
// text, on a real exFAT mount and on the ext4 of the temporary folder, which takes them all.
#include "core/fs/name_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_run.h"
#include "platform/name_probe.h"
#include "test_support.h"

namespace trovalen {
namespace {

using namespace test;

TEST(NameRules, RestrictedCharactersAreExactlyThoseFatExfatAndNtfsRefuse) {
    const std::string restricted = "\"*:<>?\\|";
    for (int c = 1; c < 128; ++c) {
        const char ch = static_cast<char>(c);
        const bool expected = c < 32 || restricted.find(ch) != std::string::npos;
        EXPECT_EQ(is_restricted_name_character(ch), expected) << c;
    }
    // Bytes of UTF-8 sequences are never restricted: é, 日 and emoji are ordinary letters.
    for (const char ch : std::string("\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80")) {
        EXPECT_FALSE(is_restricted_name_character(ch));
    }
    EXPECT_EQ(name_not_allowed_text(NameTarget::destination),
              "this name is not allowed on the destination's file system");
    EXPECT_EQ(name_not_allowed_text(NameTarget::that_file_system),
              "this name is not allowed on that file system");
    EXPECT_EQ(name_not_allowed_message("/s/a:b", NameTarget::destination),
              "'/s/a:b': this name is not allowed on the destination's file system");
}

// The probe files of the name check leave nothing behind.
std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

const char* const RESTRICTED_NAMES[] = {"say \"hi\".txt",  "star*.txt", "time 10:30.txt",
                                        "a<b.txt",         "a>b.txt",   "why?.txt",
                                        "back\\slash.txt", "pipe|.txt", "bell\x07.txt"};

TEST(NameRules, Ext4TakesEveryCharacterButTheSeparator) {
    TempDir tmp;
    fs::create_directories(tmp.path() / "dest");
    NameFit fit(tmp.str("dest"), true);
    for (const char* name : RESTRICTED_NAMES) {
        EXPECT_TRUE(fit.fits(name)) << name;
    }
    EXPECT_TRUE(entries_of(tmp.path() / "dest").empty());
    EXPECT_EQ(platform::folder_takes_character(tmp.str("dest"), '/', true), false);
    // A preview writes nothing, so it cannot ask.
    EXPECT_EQ(platform::folder_takes_character(tmp.str("dest"), ':', false), std::nullopt);
    EXPECT_TRUE(entries_of(tmp.path() / "dest").empty());
}

TEST(NameRules, ExfatRefusesTheRestrictedCharactersAndTheRunSaysSoPerName) {
    CaseBlindDisk disk;
    if (!disk.ok()) {
        GTEST_SKIP() << disk.reason();
    }
    fs::create_directories(disk.path() / "dest");
    {
        NameFit fit(disk.str("dest"), true);
        for (const char* name : RESTRICTED_NAMES) {
            EXPECT_FALSE(fit.fits(name)) << name;
        }
        EXPECT_TRUE(fit.fits("plain name (1) #&'.txt"));
        EXPECT_TRUE(entries_of(disk.path() / "dest").empty());
        // A destination not made yet is judged by the folder above it.
        NameFit later(disk.str("dest/not/yet"), true);
        EXPECT_FALSE(later.fits("a:b"));
    }

    TempDir tmp;
    write_file(tmp.path() / "src" / "ok.txt", "fine");
    for (const char* name : RESTRICTED_NAMES) {
        write_file(tmp.path() / "src" / name, "x");
    }
    write_file(tmp.path() / "src" / "dir|x" / "inner.txt", "below a name that cannot be made");
    const BackupSet set = engine_set({tmp.str("src")}, disk.str("dest"));
    const RunOutcome outcome = run_engine(set, BackupMode::full, tmp.str("run.log"));
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(read_file(disk.path() / "dest" / "ok.txt"), "fine");
    const std::size_t count = std::size(RESTRICTED_NAMES) + 1;  // and the folder, once
    EXPECT_NE(outcome.message.find(std::to_string(count) + " errors"), std::string::npos)
        << outcome.message;
    ASSERT_EQ(outcome.errors.size(), count);
    for (const std::string& error : outcome.errors) {
        EXPECT_NE(error.find("this name is not allowed on the destination's file system"),
                  std::string::npos)
            << error;
        EXPECT_EQ(error.find("No such file"), std::string::npos) << error;
    }
    const std::string log = read_file(tmp.path() / "run.log");
    EXPECT_NE(log.find(tmp.str("src/dir|x")), std::string::npos);
    EXPECT_EQ(log.find("inner.txt"), std::string::npos);
    EXPECT_EQ(count_files(disk.path() / "dest"), 1u);

    // The same tree onto ext4 is copied whole.
    const RunOutcome local = run_engine(engine_set({tmp.str("src")}, tmp.str("local")),
                                        BackupMode::full, tmp.str("run2.log"));
    ASSERT_TRUE(local.success) << local.message;
    EXPECT_TRUE(local.errors.empty());
    EXPECT_EQ(count_files(tmp.path() / "local"), count + 1);
}

}  // namespace
}  // namespace trovalen
