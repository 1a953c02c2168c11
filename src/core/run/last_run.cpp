#include "core/run/last_run.h"

namespace trovalen {

std::optional<std::string> last_run_after(bool success, BackupMode mode, std::int64_t errors,
                                          const LocalDateTime& now) {
    const bool in_step = mode != BackupMode::sync || errors == 0;
    if (!success || !in_step) {
        return std::nullopt;
    }
    return to_iso(now);
}

RunVerdict run_verdict(bool success, std::int64_t files_total, std::int64_t files_done,
                       std::int64_t errors) {
    if (!success || (files_total > 0 && files_done == 0 && errors >= files_total)) {
        return RunVerdict::failed;
    }
    return errors > 0 ? RunVerdict::with_errors : RunVerdict::completed;
}

}  // namespace trovalen
