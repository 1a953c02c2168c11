// FIFOs, stale sockets and devices on POSIX systems.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "special_files.h"

namespace trovalen::test {

bool make_fifo(const std::string& path) {
    return ::mkfifo(path.c_str(), 0600) == 0;
}

bool make_stale_local_socket(const std::string& path) {
    sockaddr_un address{};
    // Keeps room for the closing zero, which comes from the zeroed address because memcpy below
    // copies none. A longer path is refused, not cut short.
    if (path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // bind() creates the socket file and close() leaves it there; as listen() is never called,
    // nothing accepts connections on it.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

bool make_file_link(const std::string& target, const std::string& link) {
    return ::symlink(target.c_str(), link.c_str()) == 0;
}

std::string endless_device() {
    return "/dev/zero";
}

}  // namespace trovalen::test
