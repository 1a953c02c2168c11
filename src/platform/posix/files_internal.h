// Helpers shared by the files of the POSIX file layer: status filling, the counter of status
// calls, and the resolution of long paths for the *at() calls.

#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/posix/common.h"

namespace trovalen::platform {

using posix::errc;
using posix::Fd;
using posix::last_error;
using posix::open_retry;
using posix::to_file_time;
using posix::to_timespec;
using posix::write_all;

namespace files_internal {

inline std::atomic<std::uint64_t> g_status_calls{0};

inline void count_status_call() {
    g_status_calls.fetch_add(1, std::memory_order_relaxed);
}

// The access and modification times of a status, in the order utimensat and futimens take them.
inline std::array<struct timespec, 2> access_and_modification(const FileStatus& status) {
    return {to_timespec(status.atime), to_timespec(status.mtime)};
}

inline EntryType type_from_mode(mode_t mode) {
    if (S_ISREG(mode))
        return EntryType::file;
    if (S_ISDIR(mode))
        return EntryType::folder;
    if (S_ISLNK(mode))
        return EntryType::symlink;
    return EntryType::other;
}

inline EntryType type_from_dirent(unsigned char d_type) {
    switch (d_type) {
        case DT_REG:
            return EntryType::file;
        case DT_DIR:
            return EntryType::folder;
        case DT_LNK:
            return EntryType::symlink;
        case DT_UNKNOWN:
            return EntryType::unknown;
        default:
            return EntryType::other;
    }
}

inline void fill_status(const struct stat& st, FileStatus& out) {
    out.type = type_from_mode(st.st_mode);
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mtime = to_file_time(st.st_mtim);
    out.atime = to_file_time(st.st_atim);
    out.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
    out.read_only = (st.st_mode & 0222) == 0;
    out.reparse_point = false;
    out.change_time = to_file_time(st.st_ctim);
    out.owner = static_cast<std::uint32_t>(st.st_uid);
    out.group = static_cast<std::uint32_t>(st.st_gid);
    out.file_id = static_cast<std::uint64_t>(st.st_ino);
    out.links = static_cast<std::uint64_t>(st.st_nlink);
}

// Whether the process runs as root, asked once: it never changes its user.
inline bool running_as_administrator() {
    static const bool root = ::geteuid() == 0;
    return root;
}

// Failures of chmod/chown that say the file system cannot hold modes or owners at all (FAT-like
// FUSE mounts), not that this file refused them.
inline bool modes_unsupported(int error) {
    return error == ENOSYS || error == EPERM || error == ENOTSUP || error == EOPNOTSUPP ||
           error == EINVAL;
}

#ifdef O_PATH
constexpr int FOLDER_LOOKUP = O_PATH;  // search permission is enough to pass a folder
#else
constexpr int FOLDER_LOOKUP = O_RDONLY;
#endif

// Opens the folder name inside dir without following a link. A link (or anything but a folder)
// there fails: too_many_symbolic_link_levels for a link, not_a_directory for the rest.
inline int open_folder_nofollow(int dir, const char* name, int flags) {
    int fd;
    do {
        fd = ::openat(dir, name, flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && (errno == ENOTDIR || errno == ELOOP)) {
        struct stat st {};
        count_status_call();
        errno = ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)
                    ? ELOOP
                    : ENOTDIR;
    }
    return fd;
}

// A path in the form the *at() calls take: a folder and a name inside it. A path the system
// takes whole (shorter than PATH_MAX) is used as it is, at no cost; a longer one has its folders
// opened one after another: the longest leading part the system takes at once (so links there
// count as in a short path), then each further folder without following a link, which no walk
// below a root would follow either. Depth is then no limit.
class AtPath {
public:
    std::error_code resolve(const std::string& path) {
        if (path.size() < PATH_MAX) {
            _dir = AT_FDCWD;
            _name = path.c_str();
            return {};
        }
        const std::size_t slash = path.find_last_of('/');
        if (slash == std::string::npos) {
            return errc(std::errc::filename_too_long);
        }
        _name = path.c_str() + slash + 1;
        if (*_name == '\0') {
            _name = ".";  // a folder's path with a closing separator
        }
        // The leading part: up to the last separator that leaves it under the limit.
        std::size_t cut = path.find_last_of('/', PATH_MAX - 2);
        if (cut == std::string::npos || cut == 0) {
            cut = path[0] == '/' ? 1 : 0;
        }
        int dir = AT_FDCWD;
        if (cut > 0) {
            const std::string head = path.substr(0, cut);
            dir = open_retry(head.c_str(), FOLDER_LOOKUP | O_DIRECTORY | O_CLOEXEC);
            if (dir < 0) {
                return last_error();
            }
            _holder.reset(dir);
        }
        std::size_t at = cut;
        std::string component;
        while (at < slash) {
            if (path[at] == '/') {
                ++at;
                continue;
            }
            const std::size_t end = std::min(path.find('/', at), slash);
            component.assign(path, at, end - at);
            const int next = open_folder_nofollow(dir, component.c_str(), FOLDER_LOOKUP);
            if (next < 0) {
                return last_error();
            }
            _holder.reset(next);
            dir = next;
            at = end;
        }
        _dir = dir;
        return {};
    }
    int dir() const { return _dir; }
    const char* name() const { return _name; }

private:
    Fd _holder;
    int _dir = AT_FDCWD;
    const char* _name = "";
};

}  // namespace files_internal

}  // namespace trovalen::platform
