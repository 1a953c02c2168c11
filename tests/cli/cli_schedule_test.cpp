// trovalen-cli's schedule and size commands, run as a user would run them.
#include <gtest/gtest.h>

#include "cli_program.h"
#include "core/common/date_time.h"
#include "core/config/config.h"
#include "core/schedule/next_run.h"
#include "platform/files.h"
#include "test_support.h"

namespace trovalen {
namespace {

using test::cli;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Each test runs with no stored configuration and leaves none behind. The file is removed on both
// sides because the sets one test stores, or the damaged text another writes, would otherwise be
// read by the next program started.
class CliSchedule : public ::testing::Test {
protected:
    void SetUp() override { platform::remove_quietly(config_file_path()); }
    void TearDown() override { platform::remove_quietly(config_file_path()); }
};

TEST_F(CliSchedule, NextRunsShowsScheduleStoredAndComputedRuns) {
    ConfigManager config;
    BackupSet weekly = BackupSet::make_new();
    weekly.name = "Weekly";
    weekly.enabled = true;
    weekly.active = true;
    weekly.schedule.type = ScheduleType::weekly;
    weekly.schedule.time = "09:00";
    // Days count from Monday as 0, so 0 and 4 are printed as Mon and Fri.
    weekly.schedule.days = std::vector<int>{0, 4};
    weekly.next_run = "2025-03-14T09:00:00";
    BackupSet broken = BackupSet::make_new();
    broken.name = "Broken";
    broken.enabled = true;
    broken.schedule.type = ScheduleType::weekly;
    // 7 is past the last day, 6 for Sunday: the listing shows the bare number and no run can be
    // computed.
    broken.schedule.days = std::vector<int>{7};
    // The UTC offset at the end makes this stored time unreadable, though the same text without it
    // is accepted for the weekly set.
    broken.next_run = "2025-03-14T09:00:00+01:00";
    BackupSet every = BackupSet::make_new();
    every.name = "Every";
    every.schedule.type = ScheduleType::interval;
    every.schedule.time.reset();
    every.schedule.interval_value = 90;
    every.schedule.interval_unit = IntervalUnit::minutes;
    BackupSet late = BackupSet::make_new();
    late.name = "Late";
    late.schedule.time = "25:00";
    // The program runs as a process of its own and sees these sets only through the configuration
    // file, so they must be stored before it starts.
    ASSERT_TRUE(config.add_set(weekly));
    ASSERT_TRUE(config.add_set(broken));
    ASSERT_TRUE(config.add_set(every));
    ASSERT_TRUE(config.add_set(late));

    // The program reads the clock itself, somewhere between these two calls. If Monday 09:00
    // passes meanwhile, the next run moves from Monday to Friday, so a match with either value is
    // accepted below.
    const auto before = compute_next_run(weekly.schedule, local_now().truncated_to_minute());
    const auto result = cli({"next-runs"});
    const auto after = compute_next_run(weekly.schedule, local_now().truncated_to_minute());
    ASSERT_EQ(result.exit_code, 0) << result.output;
    const std::string& out = result.output;

    EXPECT_TRUE(contains(out, "Weekly  (" + weekly.id +
                                  ")\n"
                                  "  schedule:  weekly on Mon, Fri at 09:00; fired when due\n"
                                  "  stored:    2025-03-14T09:00:00\n"
                                  "  computed:  "))
        << out;
    // Both values are dereferenced next, so an empty one has to end the test here.
    ASSERT_TRUE(before && after);
    EXPECT_TRUE(contains(out, "  computed:  " + to_iso(*before) + "\n") ||
                contains(out, "  computed:  " + to_iso(*after) + "\n"))
        << out;

    // The set is enabled but was never made active, hence "never fired"; 02:00 is the time a new
    // set starts with.
    EXPECT_TRUE(contains(out, "Broken  (" + broken.id +
                                  ")\n"
                                  "  schedule:  weekly on 7 at 02:00; schedule on, set not active: "
                                  "never fired\n"
                                  "  stored:    unreadable (\"2025-03-14T09:00:00+01:00\"), never "
                                  "fires until recomputed\n"
                                  "  computed:  none\n"))
        << out;
    // The computed line is left unchecked, since a run every 90 minutes depends on the moment of
    // the call.
    EXPECT_TRUE(contains(out, "Every  (" + every.id +
                                  ")\n"
                                  "  schedule:  every 90 minutes; schedule off\n"
                                  "  stored:    none\n"))
        << out;
    EXPECT_TRUE(contains(out, "Late  (" + late.id +
                                  ")\n"
                                  "  schedule:  daily at \"25:00\" (no such time of day: never "
                                  "comes); schedule off\n"
                                  "  stored:    none\n"
                                  "  computed:  none\n"))
        << out;
    // Showing next runs changes nothing stored.
    ConfigManager reread;
    // A second manager reads the file afresh; the first would only show what it already holds in
    // memory.
    reread.load();
    EXPECT_EQ(reread.get_sets(), config.get_sets());
}

TEST_F(CliSchedule, NextRunsReportsUsageAndConfigurationErrors) {
    EXPECT_EQ(cli({"next-runs", "extra"}).exit_code, 2);
    // Text that is not valid JSON gives status 3, apart from the 2 for wrong usage.
    test::write_file(config_file_path(), "{oops");
    const auto damaged = cli({"next-runs"});
    EXPECT_EQ(damaged.exit_code, 3);
    EXPECT_TRUE(contains(damaged.output, "Config file is corrupted: ")) << damaged.output;
}

TEST_F(CliSchedule, SizePrintsTheSourcesTotal) {
    test::TempDir dir;
    test::write_file(dir.path() / "tree" / "a", std::string(1024, 'a'));
    test::write_file(dir.path() / "tree" / "sub" / "b", std::string(512, 'b'));
    test::write_file(dir.path() / "one", std::string(10, 'c'));

    // 1024 + 512 from the tree and its subfolder, plus 10 from the single file, make 1546 bytes;
    // 1546 / 1024 is about 1.51, shown as 1.5 KB. The missing path adds nothing and does not fail
    // the command.
    const auto both = cli({"size", dir.str("tree"), dir.str("one"), dir.str("missing")});
    EXPECT_EQ(both.exit_code, 0);
    EXPECT_EQ(both.output, "1.5 KB (1546 bytes)\n");

    const auto missing = cli({"size", dir.str("missing")});
    EXPECT_EQ(missing.exit_code, 0);
    EXPECT_EQ(missing.output, "0.0 B (0 bytes)\n");

    EXPECT_EQ(cli({"size"}).exit_code, 2);
}

}  // namespace
}  // namespace trovalen
