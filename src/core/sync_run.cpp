// Placeholder until two-way sync lands.
#include "backup_engine.h"

namespace trovalen {

void BackupEngine::_run_sync() { _on_complete(false, "Sync scan failed: sync is not available"); }

bool BackupEngine::_plan_sync(std::vector<PlannedOperation>&, std::string& error) {
    error = "Sync scan failed: sync is not available";
    return false;
}

}  // namespace trovalen
