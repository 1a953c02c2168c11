#include "commands.h"

namespace trovalen::cli {

int command_run(const Args&) { return usage_error("run is not available yet"); }

}  // namespace trovalen::cli
