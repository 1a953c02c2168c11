/*
 * Turns run phases into text and back through one shared table, and works out progress as a share
 * of bytes, not files.
 */
#include "core/run/progress.h"

#include <algorithm>
#include <array>
#include <utility>

namespace trovalen {

namespace {

// A phase without a row here becomes empty text and cannot be parsed back.
constexpr std::array<std::pair<RunPhase, std::string_view>, 4> PHASE_NAMES = {{
    {RunPhase::scanning, "scanning"},
    {RunPhase::copying, "copying"},
    {RunPhase::done, "done"},
    {RunPhase::cancelled, "cancelled"},
}};

}  // namespace

std::string_view to_text(RunPhase phase) {
    for (const auto& [value, name] : PHASE_NAMES) {
        if (value == phase) {
            return name;
        }
    }
    return "";
}

std::optional<RunPhase> parse_run_phase(std::string_view text) {
    for (const auto& [value, name] : PHASE_NAMES) {
        if (name == text) {
            return value;
        }
    }
    return std::nullopt;
}

double ProgressInfo::progress_fraction() const {
    // Zero until the totals are set, and for a run of only empty files; this also avoids dividing
    // by zero.
    if (bytes_total <= 0) {
        return 0.0;
    }
    // Capped: 120 bytes done of 100 gives 1.0, not 1.2.
    return std::min(1.0, static_cast<double>(bytes_done) / static_cast<double>(bytes_total));
}

}  // namespace trovalen
