// Locks, held files and temporary files and folders on POSIX systems.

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

// TMPDIR counts only when it starts with a slash; an unset, empty or relative value gives /tmp, so
// the result does not hang on the working folder.
std::string temp_dir() {
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') {
        return normalize_path(tmp);
    }
    return "/tmp";
}

void FileLock::release() {
    if (_handle != NONE) {
        // Closing the descriptor drops its flock.
        ::close(static_cast<int>(_handle));
        // Makes a second release do nothing; the system may by then have given the same descriptor
        // number to another file.
        _handle = NONE;
    }
}

// Compares device and inode of the locked descriptor with what the path names now. lstat does not
// follow a link, so a symbolic link put at the path counts as a different file. False also when no
// lock is held or either status call fails.
bool FileLock::same_file_at(const std::string& path) const {
    struct stat held_status {};
    struct stat named {};
    return _handle != NONE && ::fstat(static_cast<int>(_handle), &held_status) == 0 &&
           ::lstat(path.c_str(), &named) == 0 && held_status.st_dev == named.st_dev &&
           held_status.st_ino == named.st_ino;
}

void FileLock::release_and_remove(const std::string& path) {
    // The name goes only if it still leads to the locked file, so a file since put in its place
    // stays. This must come before release(), which gives up the descriptor that same_file_at()
    // compares.
    if (same_file_at(path)) {
        (void)::unlink(path.c_str());
    }
    release();
}

// Waits as long as another holder keeps the lock. Whatever the lock object held before is given up
// first, even when this call then fails.
std::error_code lock_file(const std::string& path, FileLock& lock) {
    lock.release();
    // flock, not fcntl locks: those belong to the process, so two stores in one process would
    // not exclude each other, and closing any descriptor of the file would drop them.
    const int fd =
        open_retry(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666);
    if (fd < 0) {
        return last_error();
    }
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            // Taken before close(), which may overwrite errno.
            const std::error_code ec = last_error();
            ::close(fd);
            return ec;
        }
    }
    lock._handle = fd;
    return {};
}

// Like lock_file() but never waits for the lock: one held through another descriptor, even in this
// process, gives resource_unavailable_try_again.
std::error_code try_lock_file(const std::string& path, FileLock& lock) {
    lock.release();
    // O_NONBLOCK: a FIFO planted at the name opens at once and is refused below.
    const int fd = open_retry(
        path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) {
        return last_error();
    }
    struct stat st {};
    count_status_call();
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const std::error_code ec =
            S_ISREG(st.st_mode) ? last_error() : errc(std::errc::not_supported);
        ::close(fd);
        return ec;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) {
            const std::error_code ec = errno == EWOULDBLOCK
                                           ? errc(std::errc::resource_unavailable_try_again)
                                           : last_error();
            ::close(fd);
            return ec;
        }
    }
    lock._handle = fd;
    return {};
}

std::error_code create_temp_file(const std::string& prefix, const std::string& suffix,
                                 std::string& path, const std::string& folder) {
    if (prefix.find('/') != std::string::npos || suffix.find('/') != std::string::npos) {
        return errc(std::errc::invalid_argument);
    }
    // With the suffix ".txt" the name ends in "XXXXXX.txt", and the length 4 passed below tells
    // mkstemps to look for the six X's before it. It writes the chosen letters into name itself.
    std::string name = join_path(folder.empty() ? temp_dir() : folder, prefix + "XXXXXX" + suffix);
    const int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (fd < 0) {
        return last_error();
    }
    ::close(fd);
    // Set only on success. The file stays behind, empty and closed, for the caller to remove.
    path = std::move(name);
    return {};
}

// An empty path stays empty, where absolute_path() would resolve it against the working folder.
std::string typed_path(std::string_view path) {
    return path.empty() ? std::string() : absolute_path(path);
}

std::string absolute_path(std::string_view path) {
    if (is_absolute_path(path)) {
        return normalize_path(path);
    }
    // getcwd with a growing buffer: a folder's path has no fixed bound.
    std::string cwd(256, '\0');
    while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE) {
            return normalize_path(path);
        }
        // ERANGE means the buffer was too small: 256 bytes, then 512, then 1024, until the path
        // and its terminator fit.
        cwd.resize(cwd.size() * 2);
    }
    // Drops the unused rest of the buffer, which would otherwise put NUL bytes into the joined
    // path.
    cwd.resize(std::strlen(cwd.c_str()));
    return normalize_path(join_path(cwd, path));
}

std::error_code create_private_temp_dir(const std::string& prefix, std::string& path) {
    if (prefix.find('/') != std::string::npos) {
        return errc(std::errc::invalid_argument);
    }
    std::string name = join_path(temp_dir(), prefix + "XXXXXX");
    if (::mkdtemp(name.data()) == nullptr) {  // mode 0700, made exclusively
        return last_error();
    }
    // The folder is the caller's to remove; on failure path keeps its old value.
    path = std::move(name);
    return {};
}

std::error_code HeldFile::open(const std::string& path) {
    close();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return last_error();
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const std::error_code error =
            S_ISREG(st.st_mode) ? last_error() : errc(std::errc::invalid_argument);
        ::close(fd);
        return error;
    }
    _handle = fd;
    // Remembered for same_file_at(), which then needs no status call on the descriptor.
    _device = static_cast<std::uint64_t>(st.st_dev);
    _file_id = static_cast<std::uint64_t>(st.st_ino);
    return {};
}

void HeldFile::close() {
    if (is_open()) {
        ::close(static_cast<int>(_handle));
        _handle = INVALID;
    }
}

// While the descriptor is open its inode cannot be given to a new file, so equal numbers mean the
// very file that was opened, even if it was renamed in between.
bool HeldFile::same_file_at(const std::string& path) const {
    struct stat st {};
    return is_open() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<std::uint64_t>(st.st_dev) == _device &&
           static_cast<std::uint64_t>(st.st_ino) == _file_id;
}

}  // namespace trovalen::platform
