/*
 * Reads and creates symbolic links through readlink and symlink, handing back errno as a system
 * error code.
 */
#include "platform/symlinks.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace trovalen::platform {

bool copies_symbolic_links() {
    return true;
}

std::error_code read_symbolic_link(const std::string& path, std::string& target) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t got = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (got < 0) {
            return {errno, std::system_category()};
        }
        // readlink cuts a long target without an error, so a full buffer proves nothing: 255 bytes
        // of 256 are whole, 256 mean another try with 512.
        if (static_cast<std::size_t>(got) < buffer.size()) {
            target.assign(buffer.data(), static_cast<std::size_t>(got));
            return {};
        }
        buffer.resize(buffer.size() * 2);  // it may have been cut: read it again, whole
    }
}

std::error_code create_symbolic_link(const std::string& target, const std::string& path) {
    if (::symlink(target.c_str(), path.c_str()) != 0) {
        return {errno, std::system_category()};
    }
    return {};
}

}  // namespace trovalen::platform
