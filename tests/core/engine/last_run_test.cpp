#include "core/run/last_run.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_support.h"

namespace trovalen {
namespace {

TEST(LastRunAfter, MovesOnOnlyAfterASuccessThatLeftBothSidesInStep) {
    const LocalDateTime now{2025, 3, 7, 2, 14, 9, 604113};
    const std::optional<std::string> stamped = "2025-03-07T02:14:09.604113";
    const struct {
        bool success;
        BackupMode mode;
        std::int64_t errors;
        std::optional<std::string> expected;
    } cases[] = {
        {true, BackupMode::full, 0, stamped},
        {true, BackupMode::incremental, 0, stamped},
        {true, BackupMode::sync, 0, stamped},
        // One-way runs leave nothing behind that a later run would take as deleted.
        {true, BackupMode::full, 3, stamped},
        {true, BackupMode::incremental, 1, stamped},
        // A sync with files left uncopied must not look in step.
        {true, BackupMode::sync, 1, std::nullopt},
        {false, BackupMode::full, 0, std::nullopt},
        {false, BackupMode::incremental, 0, std::nullopt},
        {false, BackupMode::sync, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(last_run_after(c.success, c.mode, c.errors, now), c.expected)
            << c.success << " " << to_text(c.mode) << " " << c.errors;
    }
}

// A run that had files to copy and copied none because each one failed did nothing that was
// asked of it, whatever its engine called its end.
TEST(RunVerdict, FailedWhenItStoppedOrEveryFileFailed) {
    const struct {
        bool success;
        std::int64_t files_total, files_done, errors;
        RunVerdict expected;
    } cases[] = {
        {true, 20, 20, 0, RunVerdict::completed},
        {true, 0, 0, 0, RunVerdict::completed},
        {true, 20, 19, 1, RunVerdict::with_errors},
        // Nothing needed copying; an error elsewhere (a folder it could not read).
        {true, 0, 0, 2, RunVerdict::with_errors},
        {true, 20, 0, 20, RunVerdict::failed},
        {true, 1, 0, 1, RunVerdict::failed},
        // Some files failed, the others were copied.
        {true, 20, 1, 19, RunVerdict::with_errors},
        {false, 20, 20, 0, RunVerdict::failed},
        {false, 0, 0, 0, RunVerdict::failed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_verdict(c.success, c.files_total, c.files_done, c.errors), c.expected)
            << c.success << " " << c.files_total << " " << c.files_done << " " << c.errors;
    }
}

// Both fields in one save; the errors are the larger count; a stopped run keeps the set's last
// outcome, a sync with errors its last_run.
TEST(RecordFinishedRun, StoresLastRunAndLastResultAsTheRunEnded) {
    const LocalDateTime now{2025, 3, 7, 2, 14, 9, 0};
    const std::string at = "2025-03-07T02:14:09";
    const RunResult earlier{"2025-03-01T10:00:00", RunVerdict::completed, 0};
    const struct {
        FinishedRun run;
        std::optional<std::string> last_run;
        std::optional<RunResult> last_result;
    } cases[] = {
        {{true, BackupMode::incremental, 5, 5, 0, 0, false},
         at,
         RunResult{at, RunVerdict::completed, 0}},
        {{true, BackupMode::full, 5, 4, 1, 3, false},
         at,
         RunResult{at, RunVerdict::with_errors, 3}},
        {{true, BackupMode::sync, 5, 4, 2, 0, false},
         "before",
         RunResult{at, RunVerdict::with_errors, 2}},
        {{false, BackupMode::full, 5, 0, 0, 0, false},
         "before",
         RunResult{at, RunVerdict::failed, 0}},
        {{false, BackupMode::full, 5, 2, 0, 0, true}, "before", earlier},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        ConfigManager config(dir.str("backup_config.json"));
        BackupSet set = BackupSet::make_new();
        set.last_run = "before";
        set.last_result = earlier;
        ASSERT_TRUE(config.add_set(set));
        record_finished_run(config, set.id, c.run, now);
        ConfigManager reread(config.file_path());
        ASSERT_TRUE(reread.load());
        const BackupSet stored = reread.get_set_by_id(set.id).value();
        EXPECT_EQ(stored.last_run, c.last_run) << to_text(c.run.mode) << " " << c.run.stopped;
        EXPECT_EQ(stored.last_result, c.last_result) << to_text(c.run.mode) << " " << c.run.stopped;
    }
}

}  // namespace
}  // namespace trovalen
