#include "core/run/last_run.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

}  // namespace
}  // namespace trovalen
