// Windows has no FIFOs in its file system, its local servers are named pipes that go with their
// owner, and no device reads without end.
#include "special_files.h"

namespace trovalen::test {

bool make_fifo(const std::string&) {
    return false;
}

bool make_stale_local_socket(const std::string&) {
    return false;
}

// Not made here: Windows grants links to administrators and to developer mode only, so a test
// that made one would pass or fail by the machine's settings.
bool make_file_link(const std::string&, const std::string&) {
    return false;
}

std::string endless_device() {
    return {};
}

}  // namespace trovalen::test
