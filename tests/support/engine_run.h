// One engine run as the engine's tests drive it: started, waited for, and what it told its
// caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/backup/backup_engine.h"
#include "core/config/config.h"

namespace trovalen::test {

// What a run reported through its callbacks.
struct RunOutcome {
    bool success = false;
    std::string message;                // the completion message
    std::vector<std::string> errors;    // "path|message", one a report
    std::int64_t files_scan_total = 0;  // as the last progress report had it
};

// A set named "Docs" with these sources and destination; the engine does not read its id.
BackupSet engine_set(std::vector<std::string> sources, const std::string& destination);

// Runs set in mode to its end, logging to log with `threads` copy threads (0: the engine's own
// choice). A run that has not ended within two minutes fails the test.
RunOutcome run_engine(const BackupSet& set, BackupMode mode, const std::string& log,
                      int threads = 0);

}  // namespace trovalen::test
