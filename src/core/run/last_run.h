// What a finished run leaves in its stored set; the window and trovalen-cli both record it here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/common/date_time.h"
#include "core/config/choices.h"
#include "core/config/config.h"

namespace trovalen {

// The last_run to store for a run in mode that ended at now, successfully or not, after errors
// per-file errors (reported or only logged); none when the set keeps the last_run it has.
//
// A two-way sync takes last_run as the moment both sides were last in step, and treats files
// older than it that are missing on one side as deleted there. A sync that left files uncopied
// must not move it on, or its next run would delete those files.
std::optional<std::string> last_run_after(bool success, BackupMode mode, std::int64_t errors,
                                          const LocalDateTime& now);

// How a run ended, from its success, the files it had to copy and copied, and its errors. A
// run that had files to copy, copied none and failed on every one of them did nothing a user
// asked for: it failed, whatever the engine calls its end.
RunVerdict run_verdict(bool success, std::int64_t files_total, std::int64_t files_done,
                       std::int64_t errors);

// How a run ended, as the one that started it saw it.
struct FinishedRun {
    bool success = false;
    BackupMode mode = BackupMode::incremental;
    std::int64_t files_total = 0;
    std::int64_t files_done = 0;
    // The errors the callbacks reported and those the engine counted (some only logged): the
    // run's errors are the larger of the two.
    std::int64_t errors_reported = 0;
    std::int64_t errors_counted = 0;
    // A run the user stopped tells nothing about the set: it keeps the last outcome that does.
    bool stopped = false;

    std::int64_t errors() const;
    RunVerdict verdict() const;
};

// Stores a finished run in the set with that id, in one store operation for both fields so that
// the set's card never shows one without the other: last_run as last_run_after gives it, and
// last_result at now unless the run was stopped. A failed save reaches the store's reporter.
void record_finished_run(ConfigManager& config, const std::string& set_id, const FinishedRun& run,
                         const LocalDateTime& now);

}  // namespace trovalen
