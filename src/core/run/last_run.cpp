/*
 * Decides what a backup set remembers of a finished run: record_finished_run works out a last-run
 * time and a verdict from the same error count, then stores both in one modify_set call.
 */
#include "core/run/last_run.h"

#include <algorithm>

namespace trovalen {

std::optional<std::string> last_run_after(bool success, BackupMode mode, std::int64_t errors,
                                          const LocalDateTime& now) {
    // One error in a sync withholds the stamp; other modes tolerate errors.
    const bool in_step = mode != BackupMode::sync || errors == 0;
    if (!success || !in_step) {
        return std::nullopt;
    }
    return to_iso(now);
}

RunVerdict run_verdict(bool success, std::int64_t files_total, std::int64_t files_done,
                       std::int64_t errors) {
    // With 5 files and none done, 5 errors mean failed but 4 mean with_errors.
    if (!success || (files_total > 0 && files_done == 0 && errors >= files_total)) {
        return RunVerdict::failed;
    }
    return errors > 0 ? RunVerdict::with_errors : RunVerdict::completed;
}

std::int64_t FinishedRun::errors() const {
    // The larger count, not the sum: 2 and 3 give 3.
    return std::max(errors_reported, errors_counted);
}

RunVerdict FinishedRun::verdict() const {
    return run_verdict(success, files_total, files_done, errors());
}

void record_finished_run(ConfigManager& config, const std::string& set_id, const FinishedRun& run,
                         const LocalDateTime& now) {
    const std::optional<std::string> stamp =
        last_run_after(run.success, run.mode, run.errors(), now);
    const RunVerdict verdict = run.verdict();
    // A failed save reaches the store's reporter; a set deleted meanwhile has nothing to keep.
    (void)config.modify_set(set_id, [&](BackupSet& stored) {
        // Without a stamp the earlier last_run stays.
        if (stamp) {
            stored.last_run = *stamp;
        }
        // A stopped run leaves the previous last_result in place.
        if (!run.stopped) {
            stored.last_result = RunResult{to_iso(now), verdict, run.errors()};
        }
    });
}

}  // namespace trovalen
