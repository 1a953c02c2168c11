// Windows has no FIFOs in its file system, its local servers are named pipes that go with their
// owner, and no device reads without end; symbolic links need a right or the developer mode.
#include <windows.h>

#include "platform/win/common.h"
#include "special_files.h"

namespace trovalen::test {

bool make_fifo(const std::string&) {
    return false;
}

bool make_stale_local_socket(const std::string&) {
    return false;
}

bool make_file_link(const std::string& target, const std::string& link) {
    return CreateSymbolicLinkW(platform::win::widen(link).c_str(),
                               platform::win::widen(target).c_str(),
                               SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
}

std::string endless_device() {
    return {};
}

}  // namespace trovalen::test
