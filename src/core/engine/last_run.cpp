/*
 * Decides whether a finished run yields a new last_run: a success with 3 errors does, except in
 * sync mode.
 */
#include "core/engine/last_run.h"

namespace trovalen {

std::optional<std::string> last_run_after(bool success, BackupMode mode, std::int64_t errors,
                                          const LocalDateTime& now) {
    const bool in_step = mode != BackupMode::sync || errors == 0;
    if (!success || !in_step) {
        return std::nullopt;
    }
    return to_iso(now);
}

}  // namespace trovalen
