// The run's progress record and the three callbacks through which an engine reports.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace trovalen {

// A run goes from scanning to copying, and ends done or cancelled. A run that fails in its
// scan, or is cancelled before its copy phase, ends without leaving scanning.
enum class RunPhase { scanning, copying, done, cancelled };

// "scanning", "copying", "done", "cancelled".
std::string_view to_text(RunPhase phase);
std::optional<RunPhase> parse_run_phase(std::string_view text);

struct ProgressInfo {
    RunPhase phase = RunPhase::scanning;
    std::int64_t files_total = 0;
    std::int64_t files_done = 0;
    std::int64_t bytes_total = 0;
    std::int64_t bytes_done = 0;
    std::string current_file;
    double speed_bps = 0.0;
    double eta_seconds = 0.0;
    std::int64_t error_count = 0;
    std::int64_t files_scanned = 0;
    std::int64_t files_scan_total = 0;
    std::int64_t files_dest_indexed = 0;
    std::int64_t files_dest_total = 0;
    // An entry of this run could not be written to its log: "see the log" would send the user
    // to nothing.
    bool log_unwritten = false;

    double progress_fraction() const;
};

using ProgressCallback = std::function<void(const ProgressInfo&)>;
using CompleteCallback = std::function<void(bool success, const std::string& message)>;
using ErrorCallback = std::function<void(const std::string& set_name, const std::string& path,
                                         const std::string& message)>;

// The three notifications of a run; any of its threads may make them.
struct RunCallbacks {
    ProgressCallback on_progress;
    ErrorCallback on_error;
    CompleteCallback on_complete;
};

}  // namespace trovalen
