// Files and folders on POSIX systems.
//
// Listing and copying are the hot paths of a backup over hundreds of thousands of files, so they
// make no system call beyond the ones they need and allocate nothing per entry but its name.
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

namespace trovalen::platform {

using posix::errc;
using posix::Fd;
using posix::last_error;
using posix::open_retry;
using posix::to_file_time;
using posix::to_timespec;
using posix::write_all;

namespace {

std::atomic<std::uint64_t> g_status_calls{0};

void count_status_call() {
    g_status_calls.fetch_add(1, std::memory_order_relaxed);
}

// The access and modification times of a status, in the order utimensat and futimens take them.
std::array<struct timespec, 2> access_and_modification(const FileStatus& status) {
    return {to_timespec(status.atime), to_timespec(status.mtime)};
}

EntryType type_from_mode(mode_t mode) {
    if (S_ISREG(mode))
        return EntryType::file;
    if (S_ISDIR(mode))
        return EntryType::folder;
    if (S_ISLNK(mode))
        return EntryType::symlink;
    return EntryType::other;
}

EntryType type_from_dirent(unsigned char d_type) {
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

void fill_status(const struct stat& st, FileStatus& out) {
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
bool running_as_administrator() {
    static const bool root = ::geteuid() == 0;
    return root;
}

// Failures of chmod/chown that say the file system cannot hold modes or owners at all (FAT-like
// FUSE mounts), not that this file refused them.
bool modes_unsupported(int error) {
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
int open_folder_nofollow(int dir, const char* name, int flags) {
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

std::error_code list_directory(const std::string& path, std::vector<DirEntry>& out,
                               const ListOptions& options) {
    out.clear();
    AtPath at;
    if (std::error_code ec = at.resolve(path)) {
        return ec;
    }
    int fd;
    do {
        fd = ::openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return last_error();
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const std::error_code ec = last_error();
        ::close(fd);
        return ec;
    }
    std::error_code result;
    for (;;) {
        errno = 0;
        const struct dirent* ent = ::readdir(dir);
        if (ent == nullptr) {
            if (errno != 0) {
                result = last_error();
            }
            break;
        }
        const char* name = ent->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
            continue;
        }
        DirEntry& entry = out.emplace_back();
        entry.name = name;
        entry.type = type_from_dirent(ent->d_type);
        entry.file_id = static_cast<std::uint64_t>(ent->d_ino);
        const bool want_status = options.file_status;
        if (entry.type == EntryType::unknown || (want_status && entry.type == EntryType::file)) {
            // Some file systems leave d_type unset; one status read then tells the type and, for
            // a regular file, serves the size and time as well.
            struct stat st {};
            count_status_call();
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                entry.type = type_from_mode(st.st_mode);
                if (want_status && entry.type == EntryType::file) {
                    entry.has_status = true;
                    entry.size = static_cast<std::uint64_t>(st.st_size);
                    entry.mtime = to_file_time(st.st_mtim);
                    entry.file_id = static_cast<std::uint64_t>(st.st_ino);
                    entry.links = static_cast<std::uint64_t>(st.st_nlink);
                }
            }
        }
    }
    ::closedir(dir);
    return result;
}

std::error_code file_status(const std::string& path, FileStatus& out, bool follow_links) {
    struct stat st {};
    AtPath at;
    if (std::error_code ec = at.resolve(path)) {
        return ec;
    }
    count_status_call();
    if (::fstatat(at.dir(), at.name(), &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        return last_error();
    }
    fill_status(st, out);
    return {};
}

std::error_code file_identity(const std::string& path, FileIdentity& out, bool follow_links) {
    struct stat st {};
    AtPath at;
    if (std::error_code ec = at.resolve(path)) {
        return ec;
    }
    if (::fstatat(at.dir(), at.name(), &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        return last_error();
    }
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.file = static_cast<std::uint64_t>(st.st_ino);
    return {};
}

std::uint64_t status_call_count() {
    return g_status_calls.load(std::memory_order_relaxed);
}

std::error_code resolve_final_path(const std::string& path, std::string& out) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return last_error();
    }
    out = resolved;
    std::free(resolved);
    return {};
}

namespace {

int make_folder(const std::string& path) {
    AtPath at;
    if (std::error_code ec = at.resolve(path)) {
        errno = ec.value();
        return -1;
    }
    return ::mkdirat(at.dir(), at.name(), 0777);
}

}  // namespace

std::error_code create_directories(const std::string& path) {
    if (path.empty()) {
        return errc(std::errc::no_such_file_or_directory);
    }
    if (make_folder(path) == 0) {
        return {};
    }
    const int err = errno;
    if (err == EEXIST) {
        // Something is there already: fine when it is a folder (or a link to one).
        return is_directory(path) ? std::error_code()
                                  : std::error_code(EEXIST, std::system_category());
    }
    if (err != ENOENT) {
        return {err, std::system_category()};
    }
    const std::string parent = parent_path(path);
    if (parent.empty() || parent == path) {
        return {err, std::system_category()};
    }
    if (std::error_code ec = create_directories(parent)) {
        return ec;
    }
    if (make_folder(path) == 0) {
        return {};
    }
    if (errno == EEXIST && is_directory(path)) {
        return {};  // made by someone else in the meantime
    }
    return last_error();
}

std::error_code create_directory_exclusive(const std::string& path) {
    // mkdir never follows a link at the last component: a link there is EEXIST too.
    if (::mkdir(path.c_str(), 0777) != 0) {
        return last_error();
    }
    return {};
}

namespace {

// Both ends of a rename, each relative to its own open folder.
std::error_code resolve_both(const std::string& from, const std::string& to, AtPath& a, AtPath& b) {
    if (std::error_code ec = a.resolve(from)) {
        return ec;
    }
    return b.resolve(to);
}

}  // namespace

std::error_code rename_replace(const std::string& from, const std::string& to) {
    AtPath a;
    AtPath b;
    if (std::error_code ec = resolve_both(from, to, a, b)) {
        return ec;
    }
    if (::renameat(a.dir(), a.name(), b.dir(), b.name()) != 0) {
        return last_error();
    }
    return {};
}

std::error_code hard_link(const std::string& existing, const std::string& link) {
    // Two absolute paths in one call: the path walk costs less than opening both folders.
    if (::link(existing.c_str(), link.c_str()) == 0) {
        return {};
    }
    if (errno != ENAMETOOLONG) {
        return last_error();
    }
    AtPath a;
    AtPath b;
    if (std::error_code ec = resolve_both(existing, link, a, b)) {
        return ec;
    }
    if (::linkat(a.dir(), a.name(), b.dir(), b.name(), 0) != 0) {
        return last_error();
    }
    return {};
}

std::error_code rename_no_replace(const std::string& from, const std::string& to) {
    AtPath a;
    AtPath b;
    if (std::error_code ec = resolve_both(from, to, a, b)) {
        return ec;
    }
#if defined(SYS_renameat2)
    constexpr unsigned RENAME_NOREPLACE_FLAG = 1;  // RENAME_NOREPLACE of <linux/fs.h>
    if (::syscall(SYS_renameat2, a.dir(), a.name(), b.dir(), b.name(), RENAME_NOREPLACE_FLAG) ==
        0) {
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return last_error();
    }
#endif
    // Without the flag, a hard link is the one call that refuses an existing name; the old name
    // goes only once the new one is in place.
    if (::linkat(a.dir(), a.name(), b.dir(), b.name(), 0) != 0) {
        const int err = errno;
        if (err != EPERM && err != EOPNOTSUPP && err != EMLINK) {
            return {err, std::system_category()};
        }
        // Folders, and file systems without hard links (FAT, many FUSE mounts): look, then
        // rename. Only a name made in the instant between the two could be replaced.
        struct stat st {};
        count_status_call();
        if (::fstatat(b.dir(), b.name(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            return errc(std::errc::file_exists);
        }
        if (errno != ENOENT) {
            return last_error();
        }
        return rename_replace(from, to);
    }
    if (::unlinkat(a.dir(), a.name(), 0) != 0) {
        const std::error_code ec = last_error();
        ::unlinkat(b.dir(), b.name(), 0);
        return ec;
    }
    return {};
}

DeleteOutcome delete_file(const std::string& path) {
    AtPath at;
    const std::error_code resolved = at.resolve(path);
    if (!resolved && ::unlinkat(at.dir(), at.name(), 0) == 0) {
        return {};
    }
    if (resolved) {
        errno = resolved.value();
    }
    DeleteOutcome outcome;
    outcome.error = last_error();
    switch (errno) {
        case EACCES:
        case EPERM:
            outcome.result = DeleteResult::access_denied;
            break;
        case ENOENT:
            outcome.result = DeleteResult::not_found;
            break;
        default:
            outcome.result = DeleteResult::failed;
            break;
    }
    return outcome;
}

void remove_quietly(const std::string& path) {
    AtPath at;
    if (!at.resolve(path)) {
        (void)::unlinkat(at.dir(), at.name(), 0);
    }
}

std::error_code delete_folder_entries(const std::string& folder,
                                      const std::vector<std::string>& names) {
    if (names.empty()) {
        return {};
    }
    std::error_code first;
    AtPath at;
    Fd dir;
    if (!at.resolve(folder)) {
        dir.reset(open_folder_nofollow(at.dir(), at.name(), FOLDER_LOOKUP));
    }
    for (const std::string& name : names) {
        // A folder that cannot be opened so (a link given as the folder) still has its
        // entries deleted by their whole paths.
        std::error_code error;
        if (dir.valid()) {
            if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
                error = last_error();
            }
        } else {
            const DeleteOutcome outcome = delete_file(join_path(folder, name));
            if (outcome.result != DeleteResult::deleted &&
                outcome.result != DeleteResult::not_found) {
                error = outcome.error;
            }
        }
        if (error && !first) {
            first = error;
        }
    }
    return first;
}

std::error_code remove_empty_directory(const std::string& path) {
    AtPath at;
    if (std::error_code ec = at.resolve(path)) {
        return ec;
    }
    return ::unlinkat(at.dir(), at.name(), AT_REMOVEDIR) == 0 ? std::error_code() : last_error();
}

namespace {

// A file system without permission bits (FAT reached through FUSE) has no mode to set: the
// copy keeps what it can, its bytes and times, as it does on a FAT stick that takes any mode.
bool keeps_no_modes(int error) {
    return error == ENOSYS || error == EOPNOTSUPP;
}

}  // namespace

std::error_code copy_metadata(const FileStatus& src, const std::string& dest) {
    AtPath at;
    if (std::error_code ec = at.resolve(dest)) {
        return ec;
    }
    std::array<struct timespec, 2> times = access_and_modification(src);
    times[1] = to_timespec(time_kept_at(dest, src.mtime));
    if (::utimensat(at.dir(), at.name(), times.data(), 0) != 0) {
        return last_error();
    }
    if (::fchmodat(at.dir(), at.name(), static_cast<mode_t>(src.permissions & 07777), 0) != 0 &&
        !keeps_no_modes(errno)) {
        return last_error();
    }
    return {};
}

std::error_code create_directories_beneath(const std::string& root, const std::string& path,
                                           bool& made) {
    made = false;
    const std::optional<std::string> relative = relative_path(path, root);
    if (!relative) {
        return errc(std::errc::invalid_argument);
    }
    Fd dir;
    {
        AtPath at;
        std::error_code ec = at.resolve(root);
        int fd = -1;
        if (!ec) {
            fd = ::openat(at.dir(), at.name(), FOLDER_LOOKUP | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) {
                if ((ec = create_directories(root))) {
                    return ec;
                }
                made = relative->empty();
                fd = ::openat(at.dir(), at.name(), FOLDER_LOOKUP | O_DIRECTORY | O_CLOEXEC);
            }
            if (fd < 0) {
                ec = last_error();
            }
        }
        if (ec) {
            return ec;
        }
        dir.reset(fd);
    }
    std::string_view rest = *relative;
    std::string component;
    while (!rest.empty()) {
        const std::size_t end = rest.find('/');
        component.assign(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (component.empty()) {
            continue;
        }
        bool made_here = false;
        int next = open_folder_nofollow(dir.get(), component.c_str(), FOLDER_LOOKUP);
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(dir.get(), component.c_str(), 0777) == 0) {
                made_here = true;
            } else if (errno != EEXIST) {
                return last_error();
            }
            next = open_folder_nofollow(dir.get(), component.c_str(), FOLDER_LOOKUP);
        }
        if (next < 0) {
            return last_error();
        }
        dir.reset(next);
        made = made_here;
    }
    return {};
}

std::error_code OpenFolder::open(const std::string& path) {
    close();
    AtPath at;
    if (std::error_code ec = at.resolve(path)) {
        return ec;
    }
    int fd;
    do {
        fd = ::openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EACCES) {
        fd = ::openat(at.dir(), at.name(), FOLDER_LOOKUP | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) {
        return last_error();
    }
    _handle = fd;
    _path = path;
    return {};
}

std::error_code OpenFolder::open_child(const std::shared_ptr<const OpenFolder>& parent,
                                       const std::string& name, bool create, std::uint32_t new_mode,
                                       bool& made, bool /*enter_junctions*/) {
    close();
    made = false;
    if (!parent || !parent->is_open()) {
        return errc(std::errc::bad_file_descriptor);
    }
    const int dir = static_cast<int>(parent->_handle);
    int fd = open_folder_nofollow(dir, name.c_str(), O_RDONLY);
    if (fd < 0 && errno == EACCES) {
        fd = open_folder_nofollow(dir, name.c_str(), FOLDER_LOOKUP);
    }
    if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(dir, name.c_str(), static_cast<mode_t>(new_mode)) == 0) {
            made = true;
        } else if (errno != EEXIST) {
            return last_error();
        }
        fd = open_folder_nofollow(dir, name.c_str(), O_RDONLY);
        if (fd < 0 && errno == EACCES) {
            fd = open_folder_nofollow(dir, name.c_str(), FOLDER_LOOKUP);
        }
    }
    if (fd < 0) {
        made = false;
        return last_error();
    }
    _handle = fd;
    _path = join_path(parent->_path, name);
    return {};
}

void OpenFolder::close() {
    if (_handle != INVALID) {
        ::close(static_cast<int>(_handle));
        _handle = INVALID;
    }
    _parent.reset();
}

std::error_code OpenFolder::status(const std::string& name, FileStatus& out) const {
    struct stat st {};
    count_status_call();
    if (::fstatat(static_cast<int>(_handle), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return last_error();
    }
    fill_status(st, out);
    return {};
}

std::error_code OpenFolder::list(std::vector<DirEntry>& out) const {
    out.clear();
    const int fd = ::openat(static_cast<int>(_handle), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return last_error();
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const std::error_code ec = last_error();
        ::close(fd);
        return ec;
    }
    std::error_code result;
    for (;;) {
        errno = 0;
        const struct dirent* ent = ::readdir(dir);
        if (ent == nullptr) {
            if (errno != 0) {
                result = last_error();
            }
            break;
        }
        const char* name = ent->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
            continue;
        }
        DirEntry& entry = out.emplace_back();
        entry.name = name;
        entry.type = type_from_dirent(ent->d_type);
        entry.file_id = static_cast<std::uint64_t>(ent->d_ino);
    }
    ::closedir(dir);
    return result;
}

std::error_code OpenFolder::rename(const std::string& from, const std::string& to,
                                   bool replace) const {
    const int dir = static_cast<int>(_handle);
    if (replace) {
        return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? std::error_code()
                                                                   : last_error();
    }
#if defined(SYS_renameat2)
    constexpr unsigned RENAME_NOREPLACE_FLAG = 1;  // RENAME_NOREPLACE of <linux/fs.h>
    if (::syscall(SYS_renameat2, dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE_FLAG) == 0) {
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return last_error();
    }
#endif
    if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) {
        const int err = errno;
        if (err != EPERM && err != EOPNOTSUPP && err != EMLINK) {
            return {err, std::system_category()};
        }
        struct stat st {};
        count_status_call();
        if (::fstatat(dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            return errc(std::errc::file_exists);
        }
        if (errno != ENOENT) {
            return last_error();
        }
        return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? std::error_code()
                                                                   : last_error();
    }
    if (::unlinkat(dir, from.c_str(), 0) != 0) {
        const std::error_code ec = last_error();
        ::unlinkat(dir, to.c_str(), 0);
        return ec;
    }
    return {};
}

void OpenFolder::remove_quietly(const std::string& name) const {
    (void)::unlinkat(static_cast<int>(_handle), name.c_str(), 0);
}

void OpenFolder::remove_unless_in_use(const std::string& name) const {
    const int dir = static_cast<int>(_handle);
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ELOOP) {
            (void)::unlinkat(dir, name.c_str(), 0);  // a link is nobody's copy
        }
        return;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        (void)::unlinkat(dir, name.c_str(), 0);
    }
}

std::error_code OpenFolder::set_metadata(const FileStatus& source, bool keep_owner,
                                         bool with_times) const {
    // Through a descriptor that can change it: an O_PATH one cannot.
    Fd fd(::openat(static_cast<int>(_handle), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        return last_error();
    }
    std::error_code result;
    bool owner_kept = false;
    if (keep_owner && running_as_administrator()) {
        if (::fchown(fd.get(), source.owner, source.group) == 0) {
            owner_kept = true;
        } else if (!modes_unsupported(errno)) {
            result = last_error();
        }
    }
    mode_t mode = static_cast<mode_t>(source.permissions & 07777);
    if (!owner_kept) {
        // A setgid folder hands its group to what is made in it: not another's group.
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
    if (::fchmod(fd.get(), mode) != 0 && !modes_unsupported(errno) && !result) {
        result = last_error();
    }
    const std::array<struct timespec, 2> times = access_and_modification(source);
    if (with_times && ::futimens(fd.get(), times.data()) != 0 && !result) {
        result = last_error();
    }
    return result;
}

namespace {

// The file system types statfs names by number, for a system without /proc.
std::string type_by_magic(const std::string& path) {
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0) {
        return {};
    }
    switch (static_cast<unsigned long>(info.f_type)) {
        case 0x4d44UL:
            return "vfat";
        case 0x2011BAB0UL:
            return "exfat";
        case 0xEF53UL:
            return "ext4";
        case 0x01021994UL:
            return "tmpfs";
        case 0x58465342UL:
            return "xfs";
        case 0x9123683EUL:
            return "btrfs";
        case 0x5346544EUL:
            return "ntfs";
        case 0x7366746EUL:
            return "ntfs3";
        case 0x65735546UL:
            return "fuse";
        case 0x794C7630UL:
            return "overlay";
        default:
            return {};
    }
}

}  // namespace

std::string file_system_type(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return {};
    }
    // The mount whose device is the path's: its line names the type the system mounted, which
    // for FUSE includes the subtype ("fuse.fusefat") where the mounting program gave one.
    std::string table;
    if (!read_file("/proc/self/mountinfo", table)) {
        const std::string device =
            std::to_string(major(info.st_dev)) + ":" + std::to_string(minor(info.st_dev));
        std::string_view rest = table;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            // "id parent major:minor root mount-point options [optional...] - type source ..."
            std::size_t start = 0;
            std::vector<std::string_view> fields;
            while (start < line.size()) {
                std::size_t space = line.find(' ', start);
                if (space == std::string_view::npos) {
                    space = line.size();
                }
                fields.push_back(line.substr(start, space - start));
                start = space + 1;
            }
            if (fields.size() < 3 || fields[2] != device) {
                continue;
            }
            for (std::size_t i = 6; i + 1 < fields.size(); ++i) {
                if (fields[i] == "-") {
                    return std::string(fields[i + 1]);
                }
            }
        }
    }
    return type_by_magic(path);
}

std::error_code set_file_time(const std::string& path, FileTime mtime) {
    const struct timespec kept = to_timespec(time_kept_at(path, mtime));
    const std::array<struct timespec, 2> times{kept, kept};
    if (::utimensat(AT_FDCWD, path.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) != 0) {
        return last_error();
    }
    return {};
}

// From this size on, the copy starts writing each chunk to disk as soon as it is copied. A run
// ends by flushing its destination; with the data of its large files still all in memory, that
// flush would wait for the whole write after the copying is over, while writes started on the
// way overlap with the copying on every thread. Small files are left to the system's batched
// write-back: starting it for each file of a few KiB made such runs about twice as slow.
constexpr std::uint64_t EARLY_WRITE_BACK_SIZE = 256u << 10;

// Largest copy made without a name first (CopyProgress::anonymous).
constexpr std::uint64_t ANONYMOUS_MAX = 1u << 20;

namespace {

// Copies the attributes of the user's namespace; others (security., system., trusted.) belong
// to the system or to the administrator and are not a backup's to carry. A destination that
// holds none (FAT, some FUSE mounts) is no failure of the copy.
std::error_code copy_user_attributes(int in, int out) {
    std::vector<char> names(1024);
    ssize_t length;
    for (;;) {
        length = ::flistxattr(in, names.data(), names.size());
        if (length >= 0) {
            break;
        }
        if (errno == ERANGE) {
            names.resize(names.size() * 4);
            continue;
        }
        return (errno == ENOTSUP || errno == EOPNOTSUPP) ? std::error_code() : last_error();
    }
    std::vector<char> value;
    for (ssize_t at = 0; at < length;) {
        const char* name = names.data() + at;
        const std::size_t size = std::strlen(name);
        at += static_cast<ssize_t>(size) + 1;
        if (std::strncmp(name, "user.", 5) != 0) {
            continue;
        }
        ssize_t got;
        for (;;) {
            got = ::fgetxattr(in, name, value.data(), value.size());
            if (got >= 0 && static_cast<std::size_t>(got) <= value.size()) {
                break;
            }
            if (got < 0 && errno != ERANGE) {
                break;
            }
            const ssize_t needed = ::fgetxattr(in, name, nullptr, 0);
            if (needed < 0) {
                got = -1;
                break;
            }
            value.resize(static_cast<std::size_t>(needed) + 1);
        }
        if (got < 0) {
            if (errno == ENODATA) {
                continue;  // removed since it was listed
            }
            return last_error();
        }
        if (::fsetxattr(out, name, value.data(), static_cast<std::size_t>(got), 0) != 0) {
            if (errno == ENOTSUP || errno == EOPNOTSUPP) {
                return {};
            }
            return last_error();
        }
    }
    return {};
}

// The bytes the status promised are copied from in to out, from offset on, through
// copy_file_range (falling back to read/write where refused). Stopping at the size saves the
// read that would only find the end; a file that shrinks ends the copy early.
std::error_code copy_range(int in, int out, std::uint64_t offset, std::uint64_t end,
                           std::size_t chunk, bool& use_copy_range, std::vector<char>& buffer,
                           bool early_write_back, std::uint64_t& total,
                           const CopyProgress& progress, bool& at_end) {
    auto position = static_cast<off_t>(offset);
    bool seekable = true;
    while (!at_end && static_cast<std::uint64_t>(position) < end) {
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(chunk, end - static_cast<std::uint64_t>(position)));
        std::size_t done = 0;
        const off_t started = position;
        while (done < want) {
            ssize_t n = -1;
            if (use_copy_range) {
                off_t from = position;
                off_t to = position;
                n = ::copy_file_range(in, &from, out, &to, want - done, 0);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                        errno == EOPNOTSUPP || errno == EPERM || errno == ETXTBSY) {
                        use_copy_range = false;
                        continue;
                    }
                    return last_error();
                }
            } else {
                if (buffer.empty()) {
                    buffer.resize(std::min<std::size_t>(chunk, 1u << 20));
                }
                n = ::pread(in, buffer.data(), std::min(buffer.size(), want - done), position);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    return last_error();
                }
                for (ssize_t written = 0; written < n;) {
                    const auto rest = static_cast<std::size_t>(n - written);
                    // A pipe or device written to has no offsets: it takes the bytes in order.
                    const ssize_t w =
                        seekable ? ::pwrite(out, buffer.data() + written, rest, position + written)
                                 : ::write(out, buffer.data() + written, rest);
                    if (w < 0 && errno == ESPIPE && seekable) {
                        seekable = false;
                        continue;
                    }
                    if (w < 0) {
                        if (errno == EINTR)
                            continue;
                        return last_error();
                    }
                    written += w;
                }
            }
            if (n == 0) {
                at_end = true;  // the file shrank after its status was read
                break;
            }
            done += static_cast<std::size_t>(n);
            position += n;
        }
        if (early_write_back && done > 0) {
            // Only starts the write: a failure of it is reported by the flush.
            (void)::sync_file_range(out, started, static_cast<off_t>(done), SYNC_FILE_RANGE_WRITE);
        }
        total += done;
        if (progress.on_chunk && !progress.on_chunk(total)) {
            return errc(std::errc::operation_canceled);
        }
    }
    return {};
}

}  // namespace

std::error_code copy_file_contents(const std::string& src, const std::string& dest,
                                   const CopyProgress& progress, FileStatus& src_status) {
    AtPath from;
    AtPath to;
    int in_dir = AT_FDCWD;
    const char* in_name = src.c_str();
    int in_flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (progress.source_folder != nullptr) {
        in_dir = static_cast<int>(progress.source_folder->native());
        in_flags |= O_NOFOLLOW;
    } else {
        if (std::error_code ec = from.resolve(src)) {
            return ec;
        }
        in_dir = from.dir();
        in_name = from.name();
    }
    // O_NONBLOCK keeps a FIFO put where a file was expected from hanging the open.
    Fd in(::openat(in_dir, in_name, in_flags));
    if (!in.valid()) {
        return last_error();
    }
    struct stat st {};
    count_status_call();
    if (::fstat(in.get(), &st) != 0) {
        return last_error();
    }
    fill_status(st, src_status);
    if (S_ISDIR(st.st_mode)) {
        return errc(std::errc::is_a_directory);
    }
    if (!S_ISREG(st.st_mode)) {
        return errc(std::errc::not_supported);
    }
    if (progress.source_file_id != 0 &&
        static_cast<std::uint64_t>(st.st_ino) != progress.source_file_id) {
        return errc(std::errc::no_such_device_or_address);
    }
    // O_NONBLOCK stays: it changes nothing for a regular file's reads, and dropping it would
    // cost a call per file.
    int out_dir = AT_FDCWD;
    const char* out_name = dest.c_str();
    if (progress.dest_folder != nullptr) {
        out_dir = static_cast<int>(progress.dest_folder->native());
    } else {
        if (std::error_code ec = to.resolve(dest)) {
            return ec;
        }
        out_dir = to.dir();
        out_name = to.name();
    }
    // Owner-only until the caller copies the source's permission bits onto it.
    const int create = progress.create_new ? (O_CREAT | O_EXCL | O_NOFOLLOW) : (O_CREAT | O_TRUNC);
    int out_fd = -1;
    bool anonymous = false;
#ifdef O_TMPFILE
    if (progress.anonymous != nullptr && progress.dest_folder != nullptr &&
        progress.hold_dest != nullptr && static_cast<std::uint64_t>(st.st_size) <= ANONYMOUS_MAX) {
        // A file without a name until it is whole: nothing is left behind by a run killed
        // while it writes, and the one link that names it replaces a rename, which is a
        // good part of a small file's cost. A large file's rename costs nothing beside its
        // bytes, and its temporary shows a copy in progress.
        do {
            out_fd = ::openat(out_dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        } while (out_fd < 0 && errno == EINTR);
        anonymous = out_fd >= 0;
    }
#endif
    if (!anonymous) {
        do {
            out_fd = ::openat(out_dir, out_name, O_WRONLY | create | O_CLOEXEC | O_NOCTTY, 0600);
        } while (out_fd < 0 && errno == EINTR);
    }
    if (progress.anonymous != nullptr) {
        *progress.anonymous = anonymous;
    }
    Fd out(out_fd);
    if (!out.valid()) {
        return last_error();
    }
    if (progress.hold_dest != nullptr && !anonymous) {
        // Locked before anything is written; a sweep that removed it in the instant before
        // (it never removes a locked one) leaves it without a name, and the caller tries the
        // next name.
        while (::flock(out.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                return last_error();
            }
        }
        struct stat made {};
        if (::fstat(out.get(), &made) != 0) {
            return last_error();
        }
        if (made.st_nlink == 0) {
            return errc(std::errc::file_exists);
        }
    }
    const std::size_t chunk = progress.chunk_size > 0 ? progress.chunk_size : (4u << 20);
    const auto expected = static_cast<std::uint64_t>(st.st_size);
    if (expected > chunk) {
        (void)::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    const bool early_write_back = expected >= EARLY_WRITE_BACK_SIZE;

    std::uint64_t total = 0;
    bool use_copy_range = true;
    std::vector<char> buffer;
    bool at_end = false;
    // Fewer blocks than the size needs: the file has holes, which stay holes in the copy (only
    // its data is copied, and the size set at the end), so a sparse disk image is not filled.
    const bool sparse = static_cast<std::uint64_t>(st.st_blocks) * 512u < expected;
    bool copied = false;
    if (sparse) {
        off_t data = ::lseek(in.get(), 0, SEEK_DATA);
        if (data >= 0 || errno == ENXIO) {
            copied = true;
            while (data >= 0 && static_cast<std::uint64_t>(data) < expected && !at_end) {
                off_t hole = ::lseek(in.get(), data, SEEK_HOLE);
                if (hole < 0) {
                    hole = static_cast<off_t>(expected);
                }
                const std::uint64_t stop =
                    std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), expected);
                if (std::error_code ec = copy_range(
                        in.get(), out.get(), static_cast<std::uint64_t>(data), stop, chunk,
                        use_copy_range, buffer, early_write_back, total, progress, at_end)) {
                    return ec;
                }
                data = ::lseek(in.get(), hole, SEEK_DATA);
            }
            if (::ftruncate(out.get(), static_cast<off_t>(expected)) != 0) {
                return last_error();
            }
        }
        // SEEK_DATA refused (EINVAL on file systems without it): copied whole below.
    }
    if (!copied) {
        if (std::error_code ec = copy_range(in.get(), out.get(), 0, expected, chunk, use_copy_range,
                                            buffer, early_write_back, total, progress, at_end)) {
            return ec;
        }
    }
    if (progress.source_after != nullptr) {
        struct stat after {};
        count_status_call();
        if (::fstat(in.get(), &after) != 0) {
            return last_error();
        }
        fill_status(after, *progress.source_after);
    }
    if (progress.copy_user_attributes) {
        if (std::error_code ec = copy_user_attributes(in.get(), out.get())) {
            return ec;
        }
    }
    if (progress.copy_metadata) {
        mode_t mode = st.st_mode & 07777;
        bool owner_kept = false;
        if (progress.keep_owner && running_as_administrator()) {
            if (::fchown(out.get(), st.st_uid, st.st_gid) == 0) {
                owner_kept = true;
            } else if (!modes_unsupported(errno)) {
                return last_error();
            }
        }
        if (!owner_kept && (mode & (S_ISUID | S_ISGID)) != 0) {
            // The copy belongs to whoever runs the backup: a setuid bit on it would run the
            // program with that user's rights instead of its owner's.
            struct stat made {};
            if (::fstat(out.get(), &made) != 0) {
                return last_error();
            }
            if (made.st_uid != st.st_uid) {
                mode &= ~static_cast<mode_t>(S_ISUID);
            }
            if (made.st_gid != st.st_gid) {
                mode &= ~static_cast<mode_t>(S_ISGID);
            }
        }
        // After the last write, which would move the modification time again. The times go
        // over as the system gave them, whatever the year.
        std::array<struct timespec, 2> times = {st.st_atim, st.st_mtim};
        const FileTime given = posix::to_file_time(st.st_mtim);
        const std::string dest_path =
            progress.dest_folder != nullptr ? join_path(progress.dest_folder->path(), dest) : dest;
        if (const FileTime kept = time_kept_at(dest_path, given); kept != given) {
            times[1] = to_timespec(kept);
        }
        if (::futimens(out.get(), times.data()) != 0) {
            return last_error();
        }
        if (::fchmod(out.get(), mode) != 0) {
            if (!modes_unsupported(errno) && !keeps_no_modes(errno)) {
                return last_error();
            }
            if (progress.modes_not_kept != nullptr) {
                *progress.modes_not_kept = true;
            }
        }
    }
    if (progress.flush && ::fdatasync(out.get()) != 0) {
        return last_error();
    }
    int kept = -1;
    if (progress.hold_dest != nullptr) {
        // The lock lives on in a second descriptor of the same open file, so that closing the
        // first still reports what a close reports (a network file system's write-back).
        kept = ::fcntl(out.get(), F_DUPFD_CLOEXEC, 0);
        if (kept < 0) {
            return last_error();
        }
    }
    if (std::error_code ec = out.close()) {
        if (kept >= 0) {
            ::close(kept);
        }
        return ec;
    }
    if (kept >= 0) {
        progress.hold_dest->release();
        progress.hold_dest->_handle = kept;
    }
    return {};
}

std::error_code OpenFolder::link_new(const FileLock& file, const std::string& name) const {
    if (!file.held()) {
        return errc(std::errc::bad_file_descriptor);
    }
    const int fd = static_cast<int>(file._handle);
    // Locked before it has a name, like every copy in progress: a name that is a temporary
    // one until its rename is never swept away meanwhile.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return last_error();
        }
    }
    if (::linkat(fd, "", static_cast<int>(_handle), name.c_str(), AT_EMPTY_PATH) == 0) {
        return {};
    }
    if (errno != ENOENT && errno != EPERM) {
        return last_error();
    }
    // Without the right to link by descriptor (only root has it on older kernels), the same
    // through the descriptor's name in /proc.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), static_cast<int>(_handle), name.c_str(),
                 AT_SYMLINK_FOLLOW) == 0) {
        return {};
    }
    return last_error();
}

std::error_code create_hard_link(const std::string& existing, const std::string& path) {
    AtPath from;
    AtPath to;
    if (std::error_code ec = from.resolve(existing)) {
        return ec;
    }
    if (std::error_code ec = to.resolve(path)) {
        return ec;
    }
    return ::linkat(from.dir(), from.name(), to.dir(), to.name(), 0) == 0 ? std::error_code()
                                                                          : last_error();
}

void remove_unless_in_use(const std::string& path) {
    AtPath at;
    if (at.resolve(path)) {
        return;
    }
    Fd fd(::openat(at.dir(), at.name(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ELOOP) {
            (void)::unlinkat(at.dir(), at.name(), 0);  // a link is nobody's copy
        }
        return;
    }
    // Held while it goes: a copy that opens it meanwhile finds it without a name.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        (void)::unlinkat(at.dir(), at.name(), 0);
    }
}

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
        _handle = NONE;
    }
}

bool FileLock::same_file_at(const std::string& path) const {
    struct stat held_status {};
    struct stat named {};
    return _handle != NONE && ::fstat(static_cast<int>(_handle), &held_status) == 0 &&
           ::lstat(path.c_str(), &named) == 0 && held_status.st_dev == named.st_dev &&
           held_status.st_ino == named.st_ino;
}

void FileLock::release_and_remove(const std::string& path) {
    if (same_file_at(path)) {
        (void)::unlink(path.c_str());
    }
    release();
}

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
            const std::error_code ec = last_error();
            ::close(fd);
            return ec;
        }
    }
    lock._handle = fd;
    return {};
}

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
    std::string name = join_path(folder.empty() ? temp_dir() : folder, prefix + "XXXXXX" + suffix);
    const int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (fd < 0) {
        return last_error();
    }
    ::close(fd);
    path = std::move(name);
    return {};
}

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
        cwd.resize(cwd.size() * 2);
    }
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

bool HeldFile::same_file_at(const std::string& path) const {
    struct stat st {};
    return is_open() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           static_cast<std::uint64_t>(st.st_dev) == _device &&
           static_cast<std::uint64_t>(st.st_ino) == _file_id;
}

}  // namespace trovalen::platform
