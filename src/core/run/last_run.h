// What a finished run leaves in its set's last_run; the window and trovalen-cli both record it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/common/date_time.h"
#include "core/config/choices.h"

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

}  // namespace trovalen
