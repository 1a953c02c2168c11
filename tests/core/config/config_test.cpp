/*
 * Checks the JSON configuration store, the snapshot and retention choices it keeps, and small
 * helpers for sizes, times and ids. The store tests put one or more ConfigManager objects on a
 * path in a temporary folder, change them through the public calls, and then compare the bytes on
 * disk or load the file into a fresh manager. Memory and file are checked separately, because a
 * change whose save fails must stay in memory. Reported stands in for the failure dialog and
 * records what the store would have shown. Expected files are built with crlf, since the store
 * writes Windows line ends.
 */
#include "core/config/config.h"

#include <gtest/gtest.h>

#include <thread>

#include "load_error.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "test_support.h"

namespace trovalen {
namespace {

using test::load_error;
using test::read_file;
using test::TempDir;
using test::write_file;

// Collects the title and text of each failure the store reports. The callback holds a pointer to
// this object, so it must stay in place and outlive the ConfigManager that was given the reporter;
// the tests declare it before the manager for that order of destruction.
struct Reported {
    std::vector<std::pair<std::string, std::string>> boxes;
    FailureReporter reporter() {
        return [this](const std::string& title, const std::string& text) {
            boxes.emplace_back(title, text);
        };
    }
};

// Puts a carriage return before each line feed, so "a\nb" becomes "a\r\nb". The input must have
// bare line feeds: text that already has "\r\n" would come out with two carriage returns.
std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

// Uses the real home folder and not a temporary one, so running it creates the data folder there
// if it is missing. The first call does the creating, which the directory check then confirms.
TEST(ConfigPaths, DataFolderLiesUnderHomeDocumentsAndExists) {
    const std::string home = platform::home_dir();
    EXPECT_EQ(ensure_data_folder(),
              platform::join_path(platform::join_path(home, "Documents"), "Trovalen"));
    EXPECT_TRUE(platform::is_directory(ensure_data_folder()));
    EXPECT_EQ(config_file_path(), platform::join_path(ensure_data_folder(), "backup_config.json"));
    EXPECT_EQ(default_log_file_path(),
              platform::join_path(ensure_data_folder(), "backup_errors.log"));
}

// The "data" folder does not exist beforehand, so load() has to create the parent folder as well
// as the file when nothing is there to read.
TEST(ConfigFile, FirstLoadCreatesTheDefaultFile) {
    TempDir dir;
    const std::string path = dir.str("data/backup_config.json");
    ConfigManager config(path);
    config.load();
    // The expected log path goes through the JSON writer, because quotes and backslashes in it,
    // such as Windows separators, are escaped in the file.
    const std::string log = Json(default_log_file_path()).dump();
    EXPECT_EQ(read_file(path),
              crlf("{\n  \"version\": 1,\n  \"settings\": {\n    \"theme\": \"dark\",\n"
                   "    \"log_file_path\": " +
                   log +
                   ",\n    \"turbo_threads\": 0\n"
                   "  },\n  \"backup_sets\": []\n}"));
}

// Pins the format byte for byte: key order, two-space indentation, non-ASCII letters written as
// UTF-8 and not as escapes, unset values as null, and no line end after the last brace. A change
// to the writer that alters one of these fails here even if the file still parses.
TEST(ConfigFile, SavedFileIsExactlyTheDocumentedFormat) {
    TempDir dir;
    const std::string path = dir.str("backup_config.json");
    ConfigManager config(path);
    Settings settings;
    settings.theme = "light";
    settings.log_file_path = "/logs/b.log";
    settings.turbo_threads = 4;
    ASSERT_TRUE(config.update_settings(settings));

    BackupSet set;
    set.id = "0b8f9c52-3a55-4d27-9f0e-6f4a8c1d2e3f";
    set.name = "Fotos März — Ærø";
    set.sources = {"/home/u/Bilder", "/home/u/notes.txt"};
    set.destination = "/mnt/backup";
    set.mode = BackupMode::full;
    set.enabled = true;
    set.last_run = "2025-03-07T02:14:09.604113";
    set.next_run = "2025-03-08T02:00:00";
    set.schedule.type = ScheduleType::interval;
    // Cleared on purpose, so that the expected text shows these keys written as null instead of
    // being left out.
    set.schedule.time = std::nullopt;
    set.schedule.days = std::nullopt;
    set.schedule.interval_value = 90;
    set.schedule.interval_unit = IntervalUnit::minutes;
    ASSERT_TRUE(config.add_set(set));

    // The optional parts of a set, namely exclude patterns, last result and retention keys, are at
    // their defaults here and so do not appear in the expected text. Adding a key that is written
    // unconditionally breaks this comparison.
    const std::string expected = crlf(R"({
  "version": 1,
  "settings": {
    "theme": "light",
    "log_file_path": "/logs/b.log",
    "turbo_threads": 4
  },
  "backup_sets": [
    {
      "id": "0b8f9c52-3a55-4d27-9f0e-6f4a8c1d2e3f",
      "name": "Fotos März — Ærø",
      "sources": [
        "/home/u/Bilder",
        "/home/u/notes.txt"
      ],
      "destination": "/mnt/backup",
      "mode": "full",
      "schedule": {
        "type": "interval",
        "time": null,
        "days": null,
        "monthly_dates": null,
        "interval_value": 90,
        "interval_unit": "minutes"
      },
      "enabled": true,
      "last_run": "2025-03-07T02:14:09.604113",
      "next_run": "2025-03-08T02:00:00",
      "quit_on_complete": false,
      "background_run": false,
      "active": false,
      "sync_deletions": false,
      "timestamp_mode": "",
      "timestamp_dest": ""
    }
  ]
})");
    EXPECT_EQ(read_file(path), expected);
    // A successful save must not leave a temporary file beside the real one.
    EXPECT_FALSE(platform::exists(path + ".tmp"));

    // A second manager has nothing in memory, so equality here proves that the file alone carries
    // the whole set and the settings.
    ConfigManager reread(path);
    reread.load();
    ASSERT_EQ(reread.get_sets().size(), 1u);
    EXPECT_EQ(reread.get_sets()[0], set);
    EXPECT_EQ(reread.get_settings(), settings);
}

// Covers values, as opposed to keys, that are not known: the mode, schedule type, interval unit
// and snapshot mode all hold text outside their lists. Reading must accept them, and saving
// without a change must give back the same bytes.
TEST(ConfigFile, ValuesOfLaterVersionsAreKeptAndWrittenBackUnchanged) {
    TempDir dir;
    const std::string path = dir.str("backup_config.json");
    const std::string file = crlf(R"({
  "version": 1,
  "settings": {
    "theme": "dark",
    "log_file_path": "/logs/b.log",
    "turbo_threads": 0
  },
  "backup_sets": [
    {
      "id": "a",
      "name": "From a later version",
      "sources": [],
      "destination": "/mnt/backup",
      "mode": "mirror",
      "schedule": {
        "type": "fortnightly",
        "time": "02:00",
        "days": null,
        "monthly_dates": null,
        "interval_value": 2,
        "interval_unit": "weeks"
      },
      "enabled": true,
      "last_run": null,
      "next_run": null,
      "quit_on_complete": false,
      "background_run": false,
      "active": false,
      "sync_deletions": false,
      "timestamp_mode": "Timestamp_Only",
      "timestamp_dest": ""
    }
  ]
})");
    write_file(path, file);
    ConfigManager config(path);
    config.load();
    const BackupSet set = config.get_sets().at(0);
    EXPECT_FALSE(set.mode.known());
    // An unknown mode still has to run somehow: run_mode falls back to incremental for the run,
    // while the stored text "mirror" stays as it was.
    EXPECT_EQ(run_mode(set.mode), BackupMode::incremental);
    EXPECT_FALSE(set.schedule.type.known());
    ASSERT_TRUE(set.schedule.interval_unit);
    EXPECT_FALSE(set.schedule.interval_unit->known());
    EXPECT_FALSE(set.timestamp_mode.known());  // letter case counts
    config.save();
    EXPECT_EQ(read_file(path), file);
}

// A newer version's file: keys this version does not know at the top, in settings, in sets
// and their schedules, before, between and after the known ones.
TEST(ConfigFile, KeysOfNewerVersionsSurviveASaveInTheirPlaces) {
    // The fixture also starts with version 2 and has a set "b" with just two keys, so one file
    // shows both that unknown keys keep their places and that missing known keys are filled in.
    TempDir dir;
    const std::string path = dir.str("backup_config.json");
    const std::string before = crlf(R"({
  "format_note": "written by a newer version",
  "version": 2,
  "settings": {
    "theme": "dark",
    "language": "de",
    "log_file_path": "/logs/b.log",
    "turbo_threads": 0,
    "proxy": {
      "host": "127.0.0.1",
      "port": 3128
    }
  },
  "plugins": [],
  "backup_sets": [
    {
      "colour": "#aa3300",
      "id": "a",
      "name": "Old name",
      "sources": [],
      "destination": "/mnt/backup",
      "mode": "incremental",
      "schedule": {
        "type": "daily",
        "time": "02:00",
        "jitter_minutes": 5,
        "days": null,
        "monthly_dates": null,
        "interval_value": null,
        "interval_unit": null,
        "calendar": "iso"
      },
      "enabled": false,
      "last_run": null,
      "next_run": null,
      "quit_on_complete": false,
      "background_run": false,
      "active": false,
      "sync_deletions": false,
      "timestamp_mode": "",
      "keep_snapshots": 12,
      "timestamp_dest": "",
      "checksum": "xxh3"
    },
    {
      "id": "b",
      "name": "Plain"
    }
  ],
  "trailer": null
})");
    write_file(path, before);
    ConfigManager config(path);
    config.load();
    // The set and the settings go out as copies, are edited and are handed back. The unknown keys,
    // such as "jitter_minutes" inside the schedule, must survive that round trip and the two saves
    // it causes.
    BackupSet set = config.get_set_by_id("a").value();
    set.name = "New name";
    set.schedule.time = "03:30";
    ASSERT_TRUE(config.update_set(set));
    Settings settings = config.get_settings();
    settings.turbo_threads = 4;
    ASSERT_TRUE(config.update_settings(settings));

    std::string after = before;
    // Replaces the first match only, so the searched text has to be specific enough to hit the
    // intended place. The assertion inside leaves just the lambda on failure; the test itself runs
    // on with the text unreplaced.
    auto replace = [&](const std::string& from, const std::string& to) {
        const std::size_t at = after.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        after.replace(at, from.size(), to);
    };
    replace("\"Old name\"", "\"New name\"");
    replace("\"time\": \"02:00\"", "\"time\": \"03:30\"");
    replace("\"turbo_threads\": 0", "\"turbo_threads\": 4");
    // The set that had only two keys is written whole, as before.
    const std::string plain = crlf(R"({
      "id": "b",
      "name": "Plain"
    })");
    // The expected text for "b" comes from the store's own to_dict, so this checks where and how
    // the set is placed in the file; the key list itself is pinned by the exact-format test.
    const Json b = config.get_set_by_id("b").value().to_dict();
    std::string written_b = crlf(b.dump(2));
    // dump(2) indents as if the set stood at the top level, but inside backup_sets it sits four
    // spaces deeper. Four spaces go after each line feed; the opening brace needs none, because
    // the text being replaced also starts at its brace.
    std::string indented;
    for (char ch : written_b) {
        indented += ch;
        if (ch == '\n') {
            indented += "    ";
        }
    }
    replace(plain, indented);
    EXPECT_EQ(read_file(path), after);

    // And a second store, reading that file, keeps them too.
    ConfigManager second(path);
    second.load();
    // Deleting "b" makes the second store write the file again from what it loaded, so a key that
    // was dropped on reading would be missing from the result.
    ASSERT_TRUE(second.delete_set("b"));
    const Json reread = Json::parse(read_file(path));
    EXPECT_EQ(reread["plugins"], Json::array());
    EXPECT_EQ(reread["settings"]["proxy"]["port"], 3128);
    EXPECT_EQ(reread["backup_sets"][0]["schedule"]["calendar"], "iso");
    EXPECT_EQ(reread["backup_sets"][0]["keep_snapshots"], 12);
    EXPECT_EQ(reread["backup_sets"].size(), 1u);
}

// Four sets, each with a different gap: no id and only the legacy flag, a null schedule, an empty
// schedule with both the old and the new snapshot key, and a schedule that is only partly filled
// in. None of these is an error; the reader supplies defaults.
TEST(ConfigFile, ReadingRulesForMissingAndLegacyKeys) {
    TempDir dir;
    const std::string path = dir.str("backup_config.json");
    write_file(path, R"({"version": 7, "backup_sets": [
        {"timestamped_subfolders": true},
        {"id": "b", "schedule": null},
        {"id": "c", "schedule": {}, "timestamp_mode": "", "timestamped_subfolders": true},
        {"id": "d", "schedule": {"type": "weekly", "days": [6]}, "unknown_key": [1, 2]}
    ]})");
    ConfigManager config(path);
    config.load();
    const auto sets = config.get_sets();
    ASSERT_EQ(sets.size(), 4u);

    // A set without an id is given a generated one, 36 characters long with its hyphens.
    EXPECT_EQ(sets[0].id.size(), 36u);
    EXPECT_EQ(sets[0].name, "Unnamed Set");
    EXPECT_EQ(sets[0].mode, BackupMode::incremental);
    EXPECT_EQ(sets[0].schedule, Schedule::make_default());
    // The legacy flag set to true is translated to timestamp_only, but only because this set has
    // no timestamp_mode key. An empty timestamp_mode, as in the third set, counts as present.
    EXPECT_EQ(sets[0].timestamp_mode, SnapshotMode::timestamp_only);
    EXPECT_EQ(sets[1].schedule, Schedule::make_default());
    EXPECT_EQ(sets[2].schedule, Schedule::make_default());
    EXPECT_EQ(sets[2].timestamp_mode, SnapshotMode::none);  // the newer key wins
    EXPECT_EQ(sets[3].schedule.type, ScheduleType::weekly);
    // Defaults apply key by key: the schedule gave a type and days but no time, so the time
    // becomes "02:00" while the given values stay.
    EXPECT_EQ(sets[3].schedule.time, "02:00");
    EXPECT_EQ(sets[3].schedule.days, std::vector<int>{6});
    EXPECT_EQ(sets[3].schedule.monthly_dates, std::nullopt);
    EXPECT_EQ(config.get_settings(), Settings{});

    config.save();
    const std::string saved = read_file(path);
    // The legacy flag has been translated on reading, so unlike a truly unknown key it is not
    // written back.
    EXPECT_EQ(saved.find("timestamped_subfolders"), std::string::npos);
    // Kept for the version that wrote it, after the key it followed.
    EXPECT_NE(saved.find("\"unknown_key\": [\r\n        1,\r\n        2\r\n      ],\r\n      "
                         "\"enabled\""),
              std::string::npos);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // test for a prefix.
    EXPECT_EQ(saved.rfind("{\r\n  \"version\": 7,", 0), 0u);  // written back unchanged
    const Json reread = Json::parse(saved);
    // Fifteen is the number of keys of a set with no optional parts, so this catches both a
    // missing default and a leftover legacy key.
    EXPECT_EQ(reread["backup_sets"][0].size(), 15u);
    // The id generated during load is written by the save, and from then on the set keeps it.
    EXPECT_EQ(reread["backup_sets"][0]["id"], sets[0].id);
}

TEST(ConfigFile, ExcludePatternsAreStoredAfterTheSnapshotFolderOnlyWhenThereAreSome) {
    TempDir dir;
    const std::string path = dir.str("backup_config.json");
    write_file(path,
               R"({"backup_sets": [{"id": "a", "exclude": ["# caches", "node_modules/", "[", ""]},
        {"id": "b", "exclude": []}, {"id": "c"}]})");
    ConfigManager config(path);
    config.load();
    // Stored as written: an invalid pattern is refused where it is entered, not on reading.
    EXPECT_EQ(config.get_set_by_id("a")->exclude,
              (std::vector<std::string>{"# caches", "node_modules/", "[", ""}));
    // An empty list and a missing key read the same, and the save then writes neither, so the
    // "exclude": [] of the second set disappears from the file.
    EXPECT_TRUE(config.get_set_by_id("b")->exclude.empty());
    EXPECT_TRUE(config.get_set_by_id("c")->exclude.empty());
    config.save();
    const std::string saved = read_file(path);
    EXPECT_NE(
        saved.find("\"timestamp_dest\": \"\",\r\n      \"exclude\": [\r\n        \"# caches\","),
        std::string::npos);
    const Json reread = Json::parse(saved);
    EXPECT_FALSE(reread["backup_sets"][1].contains("exclude"));
    EXPECT_FALSE(reread["backup_sets"][2].contains("exclude"));
}

// A set's last result is written only once it has one, and read back as it was; a value this
// version does not know stays as it stands.
TEST(ConfigFile, LastResultIsKeptOnlyOnceThereIsOne) {
    // Three sets cover the cases: never run, run with a known outcome, and run with an outcome
    // text that is not in the list.
    TempDir dir;
    const std::string path = dir.str("backup_config.json");
    ConfigManager config(path);
    BackupSet never = BackupSet::make_new();
    BackupSet ran = BackupSet::make_new();
    ran.last_result = RunResult{"2025-03-05T14:07:00", RunVerdict::with_errors, 3};
    BackupSet later = BackupSet::make_new();
    later.last_result =
        RunResult{"2025-03-05T14:08:00", Choice<RunVerdict>::from_text("paused"), 0};
    ASSERT_TRUE(config.add_set(never));
    ASSERT_TRUE(config.add_set(ran));
    ASSERT_TRUE(config.add_set(later));
    const std::string text = read_file(path);
    // Counts the occurrences of the key in the raw text. Each search starts one character past the
    // last match; starting at the match itself would find it again forever.
    std::size_t written = 0;
    for (auto at = text.find("\"last_result\""); at != std::string::npos;
         at = text.find("\"last_result\"", at + 1)) {
        ++written;
    }
    EXPECT_EQ(written, 2u) << "only for the two sets that ran";
    // Sets are stored in the order they were added, so the first "last_result" coming after the id
    // of the second set shows that the first set has none.
    EXPECT_LT(text.find(ran.id), text.find("\"last_result\""));
    EXPECT_NE(text.find(R"("outcome": "with_errors")"), std::string::npos) << text;
    ConfigManager fresh(path);
    fresh.load();
    EXPECT_FALSE(fresh.get_set_by_id(never.id)->last_result.has_value());
    EXPECT_EQ(fresh.get_set_by_id(ran.id)->last_result, ran.last_result);
    EXPECT_EQ(fresh.get_set_by_id(later.id)->last_result->outcome.text(), "paused");
}

// Both stores read the same file one after the other. The ids differ only if load() leaves the
// generated id out of the file; had the first load saved it, the second would have read the same
// one.
TEST(ConfigFile, SetWithoutIdGetsAFreshOneAtEveryLoad) {
    TempDir dir;
    const std::string path = dir.str("backup_config.json");
    write_file(path, R"({"backup_sets": [{"name": "x"}]})");
    ConfigManager first(path), second(path);
    first.load();
    second.load();
    EXPECT_NE(first.get_sets()[0].id, second.get_sets()[0].id);
}

// One refused file. The label appears in the failure output, and the message need only be a part
// of the error, so cases can leave out the common beginning or a long tail.
struct BadFile {
    const char* label;
    std::string bytes;
    std::string message;  // expected to appear in the error
};

// A refused file must give an error that names the place, leave the sets in memory alone and stay
// on disk exactly as it was, so that someone can repair it by hand.
TEST(ConfigFile, BadFilesAreRefusedAndChangeNothing) {
    // Positions in the messages can be counted from the input. In the UTF-8 case seven bytes come
    // before 0xFF, giving position 7. In the nesting case the object is level 1, so 99 brackets
    // fit and the hundredth, at index 6 + 99 = 105, is refused as column 106. The integer cases
    // guard against silent narrowing: 4294967297 is 2^32 + 1 and would turn into version 1 if cut
    // to 32 bits.
    const std::vector<BadFile> cases = {
        {"invalid JSON", "{\"version\": 1,,}",
         "Config file is corrupted: parse error at line 1, column 15"},
        {"truncated", "{\"backup_sets\": [", "Config file is corrupted: "},
        {"byte-order mark", "\xEF\xBB\xBF{}", "Config file is corrupted: Unexpected UTF-8 BOM"},
        {"invalid UTF-8", "{\"x\": \"\xFF\"}",
         "'utf-8' codec can't decode byte 0xff in position 7: invalid start byte"},
        {"top level array", "[]", "Config file is corrupted: the top level: expected an object"},
        {"set not an object", R"({"backup_sets": [{}, 3]})",
         "Config file is corrupted: backup_sets[1]: expected an object"},
        {"sources not texts", R"({"backup_sets": [{}, {}, {"sources": ["a", 2]}]})",
         "Config file is corrupted: backup_sets[2].sources: expected a list of texts"},
        {"patterns not texts", R"({"backup_sets": [{"exclude": ["*.tmp", 2]}]})",
         "Config file is corrupted: backup_sets[0].exclude: expected a list of texts"},
        {"patterns not a list", R"({"backup_sets": [{"exclude": "*.tmp"}]})",
         "Config file is corrupted: backup_sets[0].exclude: expected a list of texts"},
        {"flag not boolean", R"({"backup_sets": [{"enabled": "yes"}]})",
         "backup_sets[0].enabled: expected true or false"},
        {"null name", R"({"backup_sets": [{"name": null}]})",
         "backup_sets[0].name: expected a text"},
        {"days not integers", R"({"backup_sets": [{"schedule": {"days": ["mon"]}}]})",
         "backup_sets[0].schedule.days: expected a list of integers or null"},
        {"threads a text", R"({"settings": {"turbo_threads": "4"}})",
         "settings.turbo_threads: expected an integer"},
        {"version a text", R"({"version": "1"})", "version: expected an integer"},
        // Numbers beyond every range, wherever they stand, and integers the fields cannot hold.
        {"huge number", R"({"unknown": [1e400]})",
         "Config file is corrupted: number overflow parsing '1e400'"},
        {"huge negative number", R"({"settings": {"turbo_threads": -1e400}})",
         "Config file is corrupted: number overflow parsing '-1e400'"},
        {"5,000-digit integer", "{\"backup_sets\": [{\"x\": " + std::string(5000, '7') + "}]}",
         "Config file is corrupted: number overflow parsing '777"},
        {"version beyond 32 bits", R"({"version": 4294967297})", "version: expected an integer"},
        {"version 2^64 - 1", R"({"version": 18446744073709551615})",
         "version: expected an integer"},
        {"threads 2^64 - 1", R"({"settings": {"turbo_threads": 18446744073709551615}})",
         "settings.turbo_threads: expected an integer"},
        {"interval 2^64 - 1",
         R"({"backup_sets": [{"schedule": {"interval_value": 18446744073709551615}}]})",
         "backup_sets[0].schedule.interval_value: expected an integer or null"},
        {"date 2^64 - 1",
         R"({"backup_sets": [{"schedule": {"monthly_dates": [1, 18446744073709551615]}}]})",
         "backup_sets[0].schedule.monthly_dates: expected a list of integers or null"},
        {"last result not an object", R"({"backup_sets": [{"last_result": "failed"}]})",
         "backup_sets[0].last_result: expected an object"},
        {"last result's errors negative",
         R"({"backup_sets": [{"last_result": {"at": "2025-03-05T14:07:00", "errors": -1}}]})",
         "backup_sets[0].last_result.errors: expected a count"},
        {"nested 200,000 levels",
         "{\"x\": " + std::string(200000, '[') + std::string(200000, ']') + "}",
         "Config file is corrupted: nested deeper than 100 levels at line 1, column 106 (char "
         "105)"},
    };
    for (const BadFile& bad : cases) {
        SCOPED_TRACE(bad.label);
        TempDir dir;
        const std::string path = dir.str("backup_config.json");
        // Every case gets its own folder and store, so nothing from an earlier bad file can
        // influence the next.
        ConfigManager config(path);
        BackupSet kept = BackupSet::make_new();
        ASSERT_TRUE(config.add_set(kept));
        // Replaces the good file that add_set has just written. The store still holds the set in
        // memory, so a load that cleared or partly filled its state before failing would show in
        // the checks below.
        write_file(path, bad.bytes);
        const std::string error = load_error(config);
        EXPECT_NE(error.find(bad.message), std::string::npos) << error;
        // Has to be an assertion that stops the test, since the next line reads the first element.
        ASSERT_EQ(config.get_sets().size(), 1u);
        EXPECT_EQ(config.get_sets()[0], kept);
        EXPECT_EQ(read_file(path), bad.bytes);
    }
}

// The accepted side of the limits that the bad-file cases cross: the largest and smallest 32-bit
// integers are read exactly, without being refused or rounded.
TEST(ConfigFile, IntegersAtTheirLimitsReadAsTheyStand) {
    TempDir dir;
    const std::string path = dir.str("backup_config.json");
    // Nesting up to the limit is read; brackets inside texts do not count as nesting.
    const std::string deep = std::string(99, '[') + std::string(99, ']');
    write_file(path,
               "{\"version\": 2147483647, \"settings\": {\"turbo_threads\": 1000},"
               " \"backup_sets\": [{\"name\": \"" +
                   std::string(300, '[') +
                   "\", \"schedule\": {\"interval_value\": -2147483648}}], \"deep\": " + deep +
                   "}");
    ConfigManager config(path);
    ASSERT_NO_THROW(config.load());
    EXPECT_EQ(config.version(), 2147483647);
    EXPECT_EQ(config.get_sets()[0].schedule.interval_value, -2147483648);
    // The thread count is held to what the command line allows.
    EXPECT_EQ(config.get_settings().turbo_threads, MAX_COPY_THREADS);
    config.save();
    EXPECT_EQ(read_file(path).rfind("{\r\n  \"version\": 2147483647,", 0), 0u);
}

// For these keys null is a value of its own and not the same as a missing key: a missing time
// reads as "02:00", while a null time stays empty. For a key such as the name, null is refused.
TEST(ConfigFile, NullWhereNullIsAllowedIsFine) {
    TempDir dir;
    const std::string path = dir.str("backup_config.json");
    write_file(path, R"({"backup_sets": [{"last_run": null, "next_run": null,
        "schedule": {"time": null, "days": null, "interval_value": null}}]})");
    ConfigManager config(path);
    EXPECT_NO_THROW(config.load());
    EXPECT_EQ(config.get_sets()[0].schedule.time, std::nullopt);
}

// Something exists at the path but cannot be read as a file. That must be an error and not be
// taken for a first start, which would try to write defaults there.
TEST(ConfigFile, UnreadableFileIsAConfigurationError) {
    TempDir dir;
    const std::string path = dir.str("backup_config.json");
    std::filesystem::create_directories(path);  // a folder where the file should be
    ConfigManager config(path);
    EXPECT_THROW(config.load(), ConfigError);
    EXPECT_TRUE(config.get_sets().empty());
}

TEST(ConfigSave, FailureIsReportedAndTheNextGoodSaveWritesTheChange) {
    TempDir dir;
    const std::string path = dir.str("backup_config.json");
    Reported reported;
    ConfigManager config(path, reported.reporter());
    config.load();
    const std::string before = read_file(path);

    // A folder in the way of the file makes the write fail however privileged we are (every
    // save writes a temporary file of its own, so none can be blocked by name).
    std::filesystem::remove(path);
    // Writing a file below the path turns the path itself into a folder that is not empty, so it
    // cannot simply be replaced by the new configuration file.
    write_file(path + "/blocker", "x");
    BackupSet set = BackupSet::make_new();
    Result<void> saved;
    EXPECT_NO_THROW(saved = config.add_set(set));
    // The caller learns of the failure too, with the text the reporter was given.
    ASSERT_FALSE(saved);
    // Exactly one report for one failed save; the check also guards the element access that
    // follows.
    ASSERT_EQ(reported.boxes.size(), 1u);
    EXPECT_EQ(saved.error().message, reported.boxes[0].second);
    EXPECT_EQ(reported.boxes[0].first, "Settings Error");
    EXPECT_EQ(reported.boxes[0].second.rfind("Could not save settings:\n", 0), 0u);
    EXPECT_NE(reported.boxes[0].second.find("\n\nPath: " + path), std::string::npos);
    EXPECT_EQ(read_file(std::filesystem::path(path) / "blocker"), "x");
    EXPECT_EQ(config.get_sets().size(), 1u);  // the change stays in memory
    EXPECT_FALSE(before.empty());

    std::filesystem::remove_all(path);
    // No new change is made here: the set that could not be written earlier is still in memory,
    // and a plain save is enough to store it once the way is free.
    config.save();
    ConfigManager reread(path);
    reread.load();
    ASSERT_EQ(reread.get_sets().size(), 1u);
    EXPECT_EQ(reread.get_sets()[0].id, set.id);
}

TEST(ConfigSave, FullDiskLeavesThePreviousFileWhole) {
    // Needs a file system of its own that can really run full, so the test is skipped where one
    // cannot be made.
    test::SmallDisk disk(64);
    if (!disk.ok()) {
        GTEST_SKIP() << "needs root and mount to make a small file system";
    }
    const std::string path = disk.str("backup_config.json");
    Reported reported;
    ConfigManager config(path, reported.reporter());
    // The first save happens while there is room and produces the file that must survive the
    // failed one.
    ASSERT_TRUE(config.add_set(BackupSet::make_new()));
    const std::string before = read_file(path);
    disk.fill();
    BackupSet big = BackupSet::make_new();
    big.name = std::string(8192, 'n');  // the new file cannot fit
    EXPECT_FALSE(config.add_set(big));
    ASSERT_EQ(reported.boxes.size(), 1u);
    EXPECT_EQ(reported.boxes[0].first, "Settings Error");
    // Holds because the new contents go to a temporary file first; writing straight into the real
    // file would have left it cut short when the space ran out.
    EXPECT_EQ(read_file(path), before);
}

// The folder for the file cannot be created, because a plain file already has its name. This is a
// different point of failure from a blocked target, yet it is reported in the same way and does
// not throw.
TEST(ConfigSave, ParentThatIsAFileIsReported) {
    TempDir dir;
    write_file(dir.path() / "plain", "x");
    Reported reported;
    ConfigManager config(dir.str("plain/backup_config.json"), reported.reporter());
    EXPECT_NO_THROW(config.save());
    ASSERT_EQ(reported.boxes.size(), 1u);
    EXPECT_EQ(reported.boxes[0].first, "Settings Error");
}

TEST(ConfigSave, ResultSaysWhetherTheFileWasWritten) {
    TempDir dir;
    const std::string path = dir.str("c.json");
    Reported reported;
    ConfigManager config(path, reported.reporter());
    // Saving works without a load before it: the store starts with default contents and writes
    // those.
    EXPECT_TRUE(config.save());
    Settings settings = config.get_settings();
    settings.theme = "light";
    EXPECT_TRUE(config.update_settings(settings));

    // A folder in the way of the file (every save writes a temporary file of its own, so none
    // can be blocked by name).
    std::filesystem::remove(path);
    write_file(path + "/blocker", "x");
    settings.theme = "system";
    EXPECT_FALSE(config.update_settings(settings));
    EXPECT_FALSE(config.save());
    // One report for the failed update and one for the failed save; the two successful calls
    // before them reported nothing.
    EXPECT_EQ(reported.boxes.size(), 2u);
    EXPECT_EQ(config.get_settings().theme, "system");  // memory keeps the change
}

// Export cannot rely on copying the live file, since after a failed save that file is out of date
// or, as here, not a file at all.
TEST(ConfigTransfer, ExportAfterAFailedSaveWritesWhatMemoryHolds) {
    TempDir dir;
    const std::string path = dir.str("c.json");
    Reported reported;
    ConfigManager config(path, reported.reporter());
    ASSERT_TRUE(config.add_set(BackupSet::make_new()));
    const std::string stale = read_file(path);

    std::filesystem::remove(path);
    write_file(path + "/blocker", "x");
    BackupSet newer = BackupSet::make_new();
    newer.name = "only in memory";
    EXPECT_FALSE(config.add_set(newer));
    ASSERT_EQ(read_file(std::filesystem::path(path) / "blocker"), "x");
    ASSERT_FALSE(stale.empty());

    // The save that export tries first fails again, so the output has to be written from memory
    // and must hold both sets, the saved one and the unsaved one.
    config.export_config(dir.str("out.json"));
    EXPECT_FALSE(platform::exists(dir.str("out.json.tmp")));
    ConfigManager exported(dir.str("out.json"));
    exported.load();
    ASSERT_EQ(exported.get_sets().size(), 2u);
    EXPECT_EQ(exported.get_sets()[1].name, "only in memory");

    // A destination that cannot be written is the caller's failure; nothing is left behind.
    EXPECT_THROW(config.export_config(dir.str("missing/out.json")), ConfigError);
    EXPECT_FALSE(platform::exists(dir.str("missing")));
}

// Guards against handing out references into the store: neither the set passed in nor the list
// returned may change what is stored. The name expected is the one make_new gives.
TEST(ConfigStore, RecordsGoInAndOutAsCopies) {
    TempDir dir;
    ConfigManager config(dir.str("c.json"));
    BackupSet set = BackupSet::make_new();
    ASSERT_TRUE(config.add_set(set));
    set.name = "changed after adding";
    auto sets = config.get_sets();
    sets[0].name = "changed in the copy";
    EXPECT_EQ(config.get_set_by_id(set.id)->name, "New Backup Set");
    EXPECT_FALSE(config.get_set_by_id("missing"));
}

TEST(ConfigStore, UpdateDeleteAndModify) {
    TempDir dir;
    const std::string path = dir.str("c.json");
    ConfigManager config(path);
    BackupSet a = BackupSet::make_new(), b = BackupSet::make_new();
    ASSERT_TRUE(config.add_set(a));
    ASSERT_TRUE(config.add_set(b));

    a.name = "A";
    (void)config.update_set(a);  // in place
    BackupSet c = BackupSet::make_new();
    (void)config.update_set(c);  // unknown id: appended
    auto sets = config.get_sets();
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets[0].name, "A");
    EXPECT_EQ(sets[2].id, c.id);

    // True means that the set was found, changed and saved; an unknown id gives false, and unlike
    // update_set it adds nothing.
    EXPECT_TRUE(config.modify_set(b.id, [](BackupSet& s) { s.next_run = "2025-01-01T00:00:00"; }));
    EXPECT_FALSE(config.modify_set("missing", [](BackupSet& s) { s.name = "x"; }));
    EXPECT_EQ(config.get_set_by_id(b.id)->next_run, "2025-01-01T00:00:00");

    (void)config.add_set(a);  // a duplicate id: delete removes both
    // At this point the store holds a, b, c and a again, so removing both copies of a leaves two
    // sets.
    ASSERT_TRUE(config.delete_set(a.id));
    ASSERT_EQ(config.get_sets().size(), 2u);

    std::filesystem::remove(path);
    (void)config.delete_set("missing");  // still rewrites the file
    EXPECT_TRUE(platform::exists(path));
}

// Two threads change different fields of the same set. modify_set must read, change and store
// under one lock; with a separate get and update, one thread would write back an old copy of the
// other's field and the counts would fall short of 1000.
TEST(ConfigStore, ConcurrentModificationsOfOneSetLoseNothing) {
    TempDir dir;
    const std::string path = dir.str("c.json");
    ConfigManager config(path);
    BackupSet set = BackupSet::make_new();
    ASSERT_TRUE(config.add_set(set));
    constexpr int ROUNDS = 1000;
    std::thread first([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            ASSERT_TRUE(config.modify_set(set.id, [](BackupSet& s) { s.sources.push_back("x"); }));
        }
    });
    std::thread second([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            ASSERT_TRUE(config.modify_set(set.id, [](BackupSet& s) { s.timestamp_dest += "y"; }));
        }
    });
    first.join();
    second.join();
    ConfigManager reread(path);
    reread.load();
    // Memory and file are both checked, because an update could be lost in either one.
    for (const ConfigManager* store : {&config, &reread}) {
        const BackupSet stored = *store->get_set_by_id(set.id);
        EXPECT_EQ(stored.sources.size(), static_cast<std::size_t>(ROUNDS));
        EXPECT_EQ(stored.timestamp_dest.size(), static_cast<std::size_t>(ROUNDS));
    }
}

// Two stores on one file stand for two processes: the window and trovalen-cli, or two windows.
TEST(ConfigStore, ChangesOfAnotherProcessAreTakenInBeforeEachChange) {
    TempDir dir;
    const std::string path = dir.str("c.json");
    ConfigManager window(path);
    BackupSet running = BackupSet::make_new(), deleted = BackupSet::make_new();
    ASSERT_TRUE(window.add_set(running));
    ASSERT_TRUE(window.add_set(deleted));
    int told = 0;
    // Set after the first two sets are added, so the count covers only what happens from here on.
    window.set_change_listener([&] { ++told; });

    ConfigManager cli(path);
    // The second store now has its own copy of both sets. Its three changes below reach the file,
    // while the first store's memory knows nothing of them.
    cli.load();
    BackupSet added = BackupSet::make_new();
    added.name = "added by the other";
    ASSERT_TRUE(cli.add_set(added));
    ASSERT_TRUE(cli.delete_set(deleted.id));
    Settings settings = cli.get_settings();
    settings.theme = "light";
    ASSERT_TRUE(cli.update_settings(settings));

    // The run of `running` finishes in the first store: only its last_run is added.
    EXPECT_TRUE(
        window.modify_set(running.id, [](BackupSet& s) { s.last_run = "2025-03-07T02:14:09"; }));
    // The other store made three changes, but they are taken in together by one reload, so the
    // listener is told once.
    EXPECT_EQ(told, 1);
    ConfigManager reread(path);
    reread.load();
    // The first store has to drop the deleted set, gain the added one and take the new theme, and
    // still apply its own last_run on top. Writing its old memory back would have undone all three
    // changes.
    for (const ConfigManager* store : {&window, &reread}) {
        const auto sets = store->get_sets();
        ASSERT_EQ(sets.size(), 2u);
        EXPECT_EQ(sets[0].id, running.id);
        EXPECT_EQ(sets[0].last_run, "2025-03-07T02:14:09");
        EXPECT_EQ(sets[1], added);
        EXPECT_EQ(store->get_settings().theme, "light");
    }

    // Unchanged on disk: nothing is taken in and nobody is told.
    ASSERT_TRUE(window.modify_set(running.id, [](BackupSet& s) { s.name = "renamed"; }));
    // The store must recognise its own last save; otherwise each of its changes would look like
    // one from outside.
    EXPECT_FALSE(window.reload_if_changed());
    EXPECT_EQ(told, 1);

    // The other side's next change takes in the rename; reload_if_changed picks up its own.
    ASSERT_TRUE(cli.delete_set(added.id));
    // Before deleting, the second store reads the file again, which is how the new name gets into
    // its memory without an explicit reload.
    EXPECT_EQ(cli.get_set_by_id(running.id)->name, "renamed");
    EXPECT_TRUE(window.reload_if_changed());
    EXPECT_EQ(told, 2);
    EXPECT_EQ(window.get_sets().size(), 1u);
}

// A lock inside one manager is not enough here: each add must read the file, append and write it
// back with the other store kept out for the whole sequence. If two such sequences overlapped, one
// set would be overwritten and the total would be less than 80.
TEST(ConfigStore, TwoStoresChangingTheFileAtOnceLoseNothing) {
    TempDir dir;
    const std::string path = dir.str("c.json");
    Reported reported;
    ConfigManager first(path, reported.reporter()), second(path, reported.reporter());
    first.load();
    second.load();
    constexpr int EACH = 40;
    auto add = [](ConfigManager& store, const std::string& prefix) {
        for (int i = 0; i < EACH; ++i) {
            BackupSet set = BackupSet::make_new();
            set.name = prefix + std::to_string(i);
            ASSERT_TRUE(store.add_set(set));
        }
    };
    std::thread one([&] { add(first, "first "); });
    std::thread two([&] { add(second, "second "); });
    one.join();
    two.join();
    // Having to wait for the other store must not turn into a reported failure.
    EXPECT_TRUE(reported.boxes.empty());
    ConfigManager reread(path);
    reread.load();
    EXPECT_EQ(reread.get_sets().size(), std::size_t(2 * EACH));
    // Eighty saves with temporary files of their own must not leave one behind in the folder.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
}

TEST(ConfigFile, FileLargerThanAnyConfigurationIsRefused) {
    TempDir dir;
    const std::string path = dir.str("c.json");
    write_file(path, "{}");
    // Grows the file to 67,108,864 + 1 bytes, one byte over the limit. The message expected below
    // speaks of the size and not of corruption, which shows that the size is checked before the
    // contents are parsed.
    std::filesystem::resize_file(path, (std::uintmax_t(64) << 20) + 1);
    ConfigManager config(path);
    EXPECT_EQ(load_error(config), "Could not read config file: larger than 64 MiB: " + path);
    EXPECT_EQ(std::filesystem::file_size(path), (std::uintmax_t(64) << 20) + 1);
}

// The file was changed from outside into something that does not parse. Since its contents cannot
// be merged, the store must refuse to save over them; otherwise a half-finished edit by hand would
// be lost.
TEST(ConfigStore, FileChangedIntoSomethingUnreadableIsNotOverwritten) {
    TempDir dir;
    const std::string path = dir.str("c.json");
    Reported reported;
    ConfigManager config(path, reported.reporter());
    ASSERT_TRUE(config.add_set(BackupSet::make_new()));
    const std::string hand_edit = "{\"backup_sets\": [ half-typed";
    write_file(path, hand_edit);

    // A reload that fails returns false and shows nothing: the single report counted below comes
    // from the add, as its text shows.
    EXPECT_FALSE(config.reload_if_changed());
    BackupSet set = BackupSet::make_new();
    EXPECT_FALSE(config.add_set(set));
    ASSERT_EQ(reported.boxes.size(), 1u);
    EXPECT_EQ(reported.boxes[0].first, "Settings Error");
    EXPECT_EQ(reported.boxes[0].second.rfind("Could not save settings:\n", 0), 0u);
    EXPECT_NE(reported.boxes[0].second.find("Config file is corrupted: "), std::string::npos);
    EXPECT_EQ(read_file(path), hand_edit);
    EXPECT_EQ(config.get_sets().size(), 2u);  // the change stays in memory
}

// Uses times with fractions of .5 and .25 seconds, which a double holds exactly, so the
// comparisons do not suffer from rounding.
TEST(ConfigTransfer, ExportKeepsTimesAndImportReplacesEverything) {
    TempDir dir;
    const std::string path = dir.str("live/c.json");
    ConfigManager config(path);
    BackupSet set = BackupSet::make_new();
    set.name = "exported";
    ASSERT_TRUE(config.add_set(set));
    test::set_mtime(path, 1600000000.5);

    // Export saves first, so the copy carries the time of that save; compare the two files.
    config.export_config(dir.str("out.json"));
    EXPECT_EQ(read_file(dir.path() / "out.json"), read_file(path));
    EXPECT_DOUBLE_EQ(test::get_mtime(dir.path() / "out.json"), test::get_mtime(path));

    ConfigManager other(dir.str("other/c.json"));
    ASSERT_TRUE(other.add_set(BackupSet::make_new()));
    // An old time that no save made now could produce, so finding it on the imported file proves
    // that the time was carried over.
    test::set_mtime(dir.path() / "out.json", 1500000000.25);
    other.import_config(dir.str("out.json"));
    // The set this store had before is gone: import replaces the contents and does not merge them.
    ASSERT_EQ(other.get_sets().size(), 1u);
    EXPECT_EQ(other.get_sets()[0].name, "exported");
    EXPECT_EQ(read_file(dir.path() / "other/c.json"), read_file(dir.path() / "out.json"));
    EXPECT_DOUBLE_EQ(test::get_mtime(dir.path() / "other/c.json"), 1500000000.25);
}

// The live file must take over contents and time from the chosen file but not its read-only state,
// or the store would have locked itself out.
TEST(ConfigTransfer, ImportTakesTheBytesNotTheModeOfAReadOnlyFile) {
    TempDir dir;
    const std::string path = dir.str("live/c.json");
    ConfigManager source_store(dir.str("chosen.json"));
    ASSERT_TRUE(source_store.add_set(BackupSet::make_new()));
    namespace fs = std::filesystem;
    fs::permissions(dir.path() / "chosen.json",
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    platform::FileStatus chosen;
    // file_status gives a true value on failure, so false is the good case. The next line makes
    // sure the file really is read-only, as the test would prove nothing otherwise.
    ASSERT_FALSE(platform::file_status(dir.str("chosen.json"), chosen));
    ASSERT_TRUE(chosen.read_only);

    Reported reported;
    ConfigManager config(path, reported.reporter());
    config.load();
    config.import_config(dir.str("chosen.json"));
    EXPECT_EQ(read_file(path), read_file(dir.path() / "chosen.json"));
    platform::FileStatus imported;
    ASSERT_FALSE(platform::file_status(path, imported));
    EXPECT_FALSE(imported.read_only);
    EXPECT_DOUBLE_EQ(test::get_mtime(path), test::get_mtime(dir.path() / "chosen.json"));
    // Every later save still works (on Windows the read-only attribute would refuse them).
    ASSERT_TRUE(config.add_set(BackupSet::make_new()));
    EXPECT_TRUE(reported.boxes.empty());
    // Makes the file writable again, since Windows refuses to delete a file that has the read-only
    // attribute.
    fs::permissions(dir.path() / "chosen.json", fs::perms::owner_write, fs::perm_options::add);
}

TEST(ConfigTransfer, FailedImportLeavesMemoryAndDiskAsTheyWere) {
    TempDir dir;
    const std::string path = dir.str("c.json");
    ConfigManager config(path);
    ASSERT_TRUE(config.add_set(BackupSet::make_new()));
    const std::string before = read_file(path);
    const auto sets_before = config.get_sets();

    // Valid JSON whose set is a number and not an object, so the fault is found only when the
    // contents are interpreted. Import has to finish that check before it touches memory or the
    // live file; the missing file covers a failure at reading.
    write_file(dir.path() / "bad.json", "{\"backup_sets\": [1]}");
    EXPECT_THROW(config.import_config(dir.str("bad.json")), ConfigError);
    EXPECT_THROW(config.import_config(dir.str("missing.json")), ConfigError);
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(config.get_sets(), sets_before);
    EXPECT_FALSE(platform::exists(path + ".tmp"));
}

// The unit is chosen before rounding: 1,048,575 bytes is still below one MB, and 1,023.999 KB
// rounds to "1,024.0 KB". For the same reason 1e12 stays in GB, as 1024^4 is about 1.1e12. PB is
// the last unit, so larger values just grow in digits, with a comma between thousands. A negative
// size gives "0 B" without a decimal, unlike a real zero.
TEST(Formatters, FormatSize) {
    const std::vector<std::pair<double, std::string>> cases = {
        {-1, "0 B"},
        {0, "0.0 B"},
        {512, "512.0 B"},
        {1023, "1,023.0 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1024.0 * 1024 - 1, "1,024.0 KB"},
        {1e12, "931.3 GB"},
        {1024.0 * 1024 * 1024 * 1024 * 1024, "1.0 PB"},
        {3.0 * 1024 * 1024 * 1024 * 1024 * 1024 * 1024, "3,072.0 PB"},
        {2.5, "2.5 B"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(format_size(bytes), text) << bytes;
    }
}

// Fractions are cut off and not rounded, so 59.9 stays "00:59". Hours appear from 3600 seconds,
// without padding and without wrapping into days: 3723 is 1 hour, 2 minutes and 3 seconds. The
// dashes stand for negative, infinite or undefined input, and -0.5 shows that the sign is tested
// before the fraction is dropped.
TEST(Formatters, FormatTime) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "00:00"},    {59, "00:59"},           {59.9, "00:59"},     {247, "04:07"},
        {3599, "59:59"}, {3600, "1:00:00"},       {3723, "1:02:03"},   {27 * 3600, "27:00:00"},
        {-0.5, "--:--"}, {std::nan(""), "--:--"}, {HUGE_VAL, "--:--"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(format_time(seconds), text) << seconds;
    }
}

TEST(Uuid, VersionFourLowerCaseAndUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string id = new_uuid4();
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t k = 0; k < id.size(); ++k) {
            // The hyphens separate groups of 8, 4, 4, 4 and 12 digits, which puts them at these
            // four indexes.
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                ASSERT_EQ(id[k], '-');
            } else {
                // The cast matters because the character functions are undefined for negative
                // values, which a plain char can hold.
                ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(id[k])) &&
                            !std::isupper(static_cast<unsigned char>(id[k])));
            }
        }
        // The first digit of the third group is the version number.
        EXPECT_EQ(id[14], '4');
        // The first digit of the fourth group carries the variant: its two top bits are 10, which
        // leaves just 8, 9, a and b.
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace trovalen

namespace trovalen {
namespace {

// The retention keys of a set that keeps versions: read with their defaults when missing, a
// count below one held to one, a choice this version does not know kept as it stands, and
// written after the snapshot folder only when they are not the defaults.
TEST(ConfigFile, VersionsRetentionKeysAreReadWithDefaultsAndStoredOnlyWhenChosen) {
    // The stored text is a piece of JSON put into a set; the other fields give the retention text
    // and count expected after reading, and whether a save should write the retention keys.
    struct Case {
        const char* stored;
        const char* keep_text;
        int last;
        bool written;
    };
    // The first case shows that choosing the "versions" snapshot mode does not by itself cause the
    // retention keys to be written, since they are still at "all" and 30. In the fourth, a count
    // of 0 becomes 1. In the last, the unknown text "hourly" differs from the default and so is
    // written back.
    const std::vector<Case> cases = {
        {R"("timestamp_mode": "versions")", "all", 30, false},
        {R"("versions_keep": "smart")", "smart", 30, true},
        {R"("versions_keep": "last", "versions_keep_last": 3)", "last", 3, true},
        {R"("versions_keep": "last", "versions_keep_last": 0)", "last", 1, true},
        {R"("versions_keep": "hourly")", "hourly", 30, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = dir.str("backup_config.json");
        // The unknown key after the inserted piece checks in every case that handling the
        // retention keys does not disturb the keeping of keys from newer versions.
        write_file(path, std::string(R"({"backup_sets": [{"id": "a", )") + c.stored +
                             R"(, "newer_key": 1}]})");
        ConfigManager config(path);
        config.load();
        const BackupSet set = *config.get_set_by_id("a");
        EXPECT_EQ(set.versions_keep.text(), c.keep_text) << c.stored;
        EXPECT_EQ(set.versions_keep_last, c.last) << c.stored;
        config.save();
        const std::string saved = read_file(path);
        // Compares whether the text was found with whether it should be, so one check serves both
        // kinds of case. Searching together with timestamp_dest also fixes the position of the
        // key.
        EXPECT_EQ(saved.find("\"timestamp_dest\": \"\",\r\n      \"versions_keep\": \"" +
                             std::string(c.keep_text) + "\"") != std::string::npos,
                  c.written)
            << c.stored;
        EXPECT_NE(saved.find("\"newer_key\": 1"), std::string::npos) << c.stored;
    }
    // "versions" is a snapshot mode of its own, stored as such.
    EXPECT_EQ(Choice<SnapshotMode>::from_text("versions"), SnapshotMode::versions);
    EXPECT_EQ(to_text(SnapshotMode::versions), "versions");
}

}  // namespace
}  // namespace trovalen
