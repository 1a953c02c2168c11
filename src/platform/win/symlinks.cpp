/*
 * Symbolic links are not handled on Windows: the query answers false and both operations fail with
 * not_supported, touching nothing.
 */
#include "platform/symlinks.h"

namespace trovalen::platform {

bool copies_symbolic_links() {
    return false;
}

std::error_code read_symbolic_link(const std::string&, std::string&) {
    return std::make_error_code(std::errc::not_supported);
}

std::error_code create_symbolic_link(const std::string&, const std::string&) {
    return std::make_error_code(std::errc::not_supported);
}

}  // namespace trovalen::platform
