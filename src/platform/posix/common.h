// Helpers shared by the POSIX implementation files of the platform layer; private to it.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>
#include <string_view>
#include <system_error>

#include "platform/file_time.h"

namespace trovalen::platform::posix {

inline std::error_code last_error() {
    return {errno, std::system_category()};
}

inline std::error_code errc(std::errc code) {
    return std::make_error_code(code);
}

inline FileTime to_file_time(const struct timespec& ts) {
    return file_time_from(static_cast<std::int64_t>(ts.tv_sec), ts.tv_nsec);
}

inline struct timespec to_timespec(FileTime t) {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    file_time_parts(t, sec, nsec);
    struct timespec ts {};
    if constexpr (sizeof(time_t) < sizeof(std::int64_t)) {
        // A 32-bit time_t holds 1901 to 2038; anything outside is held at its end.
        constexpr std::int64_t LOW = std::numeric_limits<time_t>::min();
        constexpr std::int64_t HIGH = std::numeric_limits<time_t>::max();
        sec = sec < LOW ? LOW : sec > HIGH ? HIGH : sec;
    }
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(nsec);
    return ts;
}

// Closes a descriptor once, whatever path the function leaves by.
class Fd {
public:
    explicit Fd(int fd = -1) : _fd(fd) {}
    ~Fd() {
        if (_fd >= 0)
            ::close(_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }
    void reset(int fd = -1) {
        if (_fd >= 0)
            ::close(_fd);
        _fd = fd;
    }
    // Closes now and reports the close's own failure (a full disk can show here first).
    std::error_code close() {
        const int fd = _fd;
        _fd = -1;
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
            return last_error();
        }
        return {};
    }

private:
    int _fd;
};

inline int open_retry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The next line of text, without its '\n'; text moves on past it.
inline std::string_view next_line(std::string_view& text) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return line;
}

inline std::error_code write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace trovalen::platform::posix
