// Reading and writing whole files on POSIX systems, and atomic replacement.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/posix/common.h"
#include "platform/posix/files_internal.h"

namespace trovalen::platform {

using namespace files_internal;

namespace {

// Opens path, a long one through its folder, read-only with these further flags.
std::error_code open_for_reading(const std::string& path, int flags, Fd& out) {
    AtPath at;
    if (std::error_code ec = at.resolve(path)) {
        return ec;
    }
    out.reset(::openat(at.dir(), at.name(), O_RDONLY | O_CLOEXEC | flags));
    return out.valid() ? std::error_code() : last_error();
}

// The status of a file opened with O_NONBLOCK, which is then dropped for the reads: a folder
// fails with is_a_directory, anything else but a regular file with not_supported.
std::error_code regular_file_status(int fd, struct stat& st) {
    count_status_call();
    if (::fstat(fd, &st) != 0) {
        return last_error();
    }
    if (S_ISDIR(st.st_mode)) {
        return errc(std::errc::is_a_directory);
    }
    if (!S_ISREG(st.st_mode)) {
        return errc(std::errc::not_supported);
    }
    (void)::fcntl(fd, F_SETFL, 0);
    return {};
}

// Appends the rest of the file to data; file_too_large once data holds more than max_size.
std::error_code read_rest(int fd, std::string& data, std::uint64_t max_size) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        if (n == 0) {
            return {};
        }
        data.append(buffer, static_cast<std::size_t>(n));
        if (data.size() > max_size) {
            return errc(std::errc::file_too_large);
        }
    }
}

}  // namespace

namespace {

// "{path}.{16 hex digits}.tmp", created exclusively without following a link: a name of this
// writer's own, which a link planted beside the file cannot redirect. fd receives the file.
std::error_code create_unique_temporary(const std::string& path, std::string& tmp, int& fd) {
    static thread_local std::random_device random;
    static constexpr char DIGITS[] = "0123456789abcdef";
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = path + ".";
        for (int word = 0; word < 2; ++word) {
            const std::uint32_t bits = random();
            for (int shift = 28; shift >= 0; shift -= 4) {
                tmp += DIGITS[(bits >> shift) & 0xF];
            }
        }
        tmp += ".tmp";
        fd = open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            return {};
        }
        if (errno != EEXIST) {
            return last_error();
        }
    }
    return errc(std::errc::file_exists);
}

}  // namespace

std::error_code write_file_atomic(const std::string& path, std::string_view data) {
    return write_file_atomic_streamed(path, [data](const WriteSink& sink) { return sink(data); });
}

std::error_code write_file_atomic_streamed(
    const std::string& path, const std::function<std::error_code(const WriteSink&)>& produce,
    bool /*hidden: no such attribute here*/) {
    std::string tmp;
    int raw_fd = -1;
    if (std::error_code ec = create_unique_temporary(path, tmp, raw_fd)) {
        return ec;
    }
    Fd fd(raw_fd);
    // The new file keeps the permission bits of the one it replaces, so a file the user made
    // private stays private.
    struct stat old {};
    count_status_call();
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        (void)::fchmod(fd.get(), old.st_mode & 07777);
    }
    std::error_code ec = produce(
        [&](std::string_view piece) { return write_all(fd.get(), piece.data(), piece.size()); });
    if (!ec && ::fsync(fd.get()) != 0) {
        ec = last_error();
    }
    if (std::error_code close_ec = fd.close(); !ec) {
        ec = close_ec;
    }
    if (ec) {
        remove_quietly(tmp);
        return ec;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ec = last_error();
        remove_quietly(tmp);
        return ec;
    }
    // The rename lives in the folder; flushing it makes the new name survive a power cut.
    std::string folder = parent_path(path);
    if (folder.empty()) {
        folder = ".";
    }
    Fd dir(open_retry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) {
        (void)::fsync(dir.get());
    }
    return {};
}

std::error_code flush_file_system(const std::string& path) {
    Fd fd;
    if (std::error_code ec = open_for_reading(path, O_NOCTTY | O_NONBLOCK, fd)) {
        return ec;
    }
    // Since Linux 5.8 a write-back failure of any file on the file system shows here.
    if (::syncfs(fd.get()) != 0) {
        return last_error();
    }
    return {};
}

bool can_flush_file_system() {
    return true;
}

std::error_code read_file(const std::string& path, std::string& out) {
    Fd fd;
    if (std::error_code ec = open_for_reading(path, 0, fd)) {
        return ec;
    }
    std::string data;
    struct stat st {};
    count_status_call();
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        data.reserve(static_cast<std::size_t>(st.st_size));
    }
    if (std::error_code ec = read_rest(fd.get(), data, UINT64_MAX)) {
        return ec;
    }
    out = std::move(data);
    return {};
}

std::error_code read_regular_file(const std::string& path, std::string& out, std::uint64_t max_size,
                                  bool follow_links) {
    // O_NONBLOCK: a FIFO put where the file should be opens at once instead of waiting for a
    // writer; its status then refuses it.
    Fd fd;
    if (std::error_code ec =
            open_for_reading(path, O_NOCTTY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW), fd)) {
        return ec;
    }
    struct stat st {};
    if (std::error_code ec = regular_file_status(fd.get(), st)) {
        return ec;
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_size) {
        return errc(std::errc::file_too_large);
    }
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    // The limit holds also for a file that grows while it is read.
    if (std::error_code ec = read_rest(fd.get(), data, max_size)) {
        return ec;
    }
    out = std::move(data);
    return {};
}

std::error_code FileReader::open(const std::string& path, bool follow_links) {
    close();
    // O_NONBLOCK: a FIFO put where the file should be opens at once instead of waiting for a
    // writer; its status then refuses it.
    const int flags =
        O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
    const int fd = open_retry(path.c_str(), flags);
    if (fd < 0) {
        return last_error();
    }
    struct stat st {};
    if (std::error_code ec = regular_file_status(fd, st)) {
        ::close(fd);
        return ec;
    }
    _size = static_cast<std::uint64_t>(st.st_size);
    _handle = fd;
    return {};
}

void FileReader::close() {
    if (_handle != INVALID) {
        ::close(static_cast<int>(_handle));
        _handle = INVALID;
    }
}

std::error_code FileReader::read(char* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(_handle), buffer, size);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return {};
        }
        if (errno != EINTR) {
            return last_error();
        }
    }
}

std::error_code FileReader::seek(std::uint64_t offset) {
    if (::lseek(static_cast<int>(_handle), static_cast<off_t>(offset), SEEK_SET) < 0) {
        return last_error();
    }
    return {};
}

std::error_code empty_file(const std::string& path) {
    Fd fd(open_retry(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) {
        return last_error();
    }
    struct stat st {};
    if (std::error_code ec = regular_file_status(fd.get(), st)) {
        return ec;
    }
    if (::ftruncate(fd.get(), 0) != 0) {
        return last_error();
    }
    return fd.close();
}

std::error_code append_file(const std::string& path, std::string_view data) {
    // O_NONBLOCK: a FIFO without a reader fails at once (ENXIO) instead of waiting for one, and
    // one with a reader, or a device, opens at once and is refused below.
    Fd fd(open_retry(path.c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    if (!fd.valid()) {
        return last_error();
    }
    struct stat st {};
    count_status_call();
    if (::fstat(fd.get(), &st) != 0) {
        return last_error();
    }
    if (!S_ISREG(st.st_mode)) {
        return errc(std::errc::not_supported);
    }
    (void)::fcntl(fd.get(), F_SETFL, O_APPEND);
    std::error_code ec = write_all(fd.get(), data.data(), data.size());
    if (std::error_code close_ec = fd.close(); !ec) {
        ec = close_ec;
    }
    return ec;
}

}  // namespace trovalen::platform
