#include "commands.h"

namespace trovalen::cli {

int command_next_runs(const Args&) { return usage_error("next-runs is not available yet"); }
int command_size(const Args&) { return usage_error("size is not available yet"); }

}  // namespace trovalen::cli
