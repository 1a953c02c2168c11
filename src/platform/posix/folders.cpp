// Folders on POSIX systems: creating, renaming, linking and removing entries, and open folders.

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

// Carries out path-based work by having AtPath turn a path into an open folder and a name, then
// making an *at() call on that pair, so paths of PATH_MAX bytes or more work there too. AtPath
// points into the path string and holds the folder open, so both must live until the call is done.
// OpenFolder instead keeps a descriptor on one folder and reaches entries by name through it, so
// renaming that folder does not redirect the work. Failures travel in errno and become a
// std::error_code, which has to be taken before another system call overwrites errno.
int make_folder(const std::string& path) {
    AtPath at;
    if (std::error_code ec = at.resolve(path)) {
        // A failed resolve is reported through errno like a failed mkdirat, so create_directories
        // can react to ENOENT from either in the same way.
        errno = ec.value();
        return -1;
    }
    // The umask of the process takes its bits from 0777.
    return ::mkdirat(at.dir(), at.name(), 0777);
}

}  // namespace

// Tries the deepest folder first and climbs only on ENOENT, so a folder whose parent exists costs
// one mkdirat. With only /a present, /a/b/c fails, the recursion makes /a/b, and the second try
// makes c. Parents already made stay when a later step fails.
std::error_code create_directories(const std::string& path) {
    if (path.empty()) {
        return errc(std::errc::no_such_file_or_directory);
    }
    if (make_folder(path) == 0) {
        return {};
    }
    // Kept aside because is_directory may overwrite errno.
    const int err = errno;
    if (err == EEXIST) {
        // Something is there already: fine when it is a folder (or a link to one).
        return is_directory(path) ? std::error_code()
                                  : std::error_code(EEXIST, std::system_category());
    }
    // Only a missing parent can be cured by climbing; an error such as EACCES goes straight back.
    if (err != ENOENT) {
        return {err, std::system_category()};
    }
    const std::string parent = parent_path(path);
    // Ends the recursion: there is no higher folder left to make.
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

// Success means that this very call made the folder: one that exists already is an error here,
// unlike in create_directories, and missing parents are not made.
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
    // The names in a and b point into from and to, so the caller must keep both strings alive
    // while it uses them.
    if (std::error_code ec = a.resolve(from)) {
        return ec;
    }
    return b.resolve(to);
}

}  // namespace

// The target name changes over in one step, so others see either the old entry or the new one.
// Nothing is copied: a move to another file system comes back as EXDEV. When both names are
// already hard links to one file, the rename succeeds and leaves both.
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
    // Only a path too long for the system is worth a second try through open folders. A single
    // name that is too long gives the same error and simply fails again below.
    if (errno != ENAMETOOLONG) {
        return last_error();
    }
    AtPath a;
    AtPath b;
    if (std::error_code ec = resolve_both(existing, link, a, b)) {
        return ec;
    }
    // With flags 0, a symbolic link given as existing is itself linked, not its target.
    if (::linkat(a.dir(), a.name(), b.dir(), b.name(), 0) != 0) {
        return last_error();
    }
    return {};
}

// Goes through three ways, from strongest to weakest: renameat2 with its flag, a hard link
// followed by removing the old name, and a look followed by a plain rename. The next way is tried
// only when the error says that the current one is not available here.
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
    // These two say that the file system or the kernel does not know the flag. Anything else, such
    // as EEXIST for a taken name, is the final answer.
    if (errno != EINVAL && errno != ENOSYS) {
        return last_error();
    }
#endif
    // Without the flag, a hard link is the one call that refuses an existing name; the old name
    // goes only once the new one is in place.
    if (::linkat(a.dir(), a.name(), b.dir(), b.name(), 0) != 0) {
        const int err = errno;
        // EEXIST leaves here as the refusal the caller asked for. EMLINK goes on, because a file
        // with no room for another link can still be renamed.
        if (err != EPERM && err != EOPNOTSUPP && err != EMLINK) {
            return {err, std::system_category()};
        }
        // Folders, and file systems without hard links (FAT, many FUSE mounts): look, then
        // rename. Only a name made in the instant between the two could be replaced.
        struct stat st {};
        count_status_call();
        // Not following links makes a dangling link at the new name count as taken.
        if (::fstatat(b.dir(), b.name(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            return errc(std::errc::file_exists);
        }
        // Only ENOENT shows that the name is free; after any other error a rename might replace
        // something that could not be seen.
        if (errno != ENOENT) {
            return last_error();
        }
        return rename_replace(from, to);
    }
    if (::unlinkat(a.dir(), a.name(), 0) != 0) {
        // Taken before the new name is removed again, since that call may change errno. Removing
        // it puts the file back under its old name alone.
        const std::error_code ec = last_error();
        ::unlinkat(b.dir(), b.name(), 0);
        return ec;
    }
    return {};
}

// Removes a link itself, not its target, and does not remove folders: without AT_REMOVEDIR, Linux
// answers EISDIR for one, which ends up as failed.
DeleteOutcome delete_file(const std::string& path) {
    AtPath at;
    const std::error_code resolved = at.resolve(path);
    if (!resolved && ::unlinkat(at.dir(), at.name(), 0) == 0) {
        return {};
    }
    // Puts a resolve error where the switch below looks, so a folder missing along a long path is
    // classed as not_found, just as for a short one.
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
        // Includes a read-only file system: EROFS is not classed as access_denied.
        default:
            outcome.result = DeleteResult::failed;
            break;
    }
    return outcome;
}

// For clean-up where a failure changes nothing for the caller: errors are dropped, and a path that
// cannot be resolved is left alone.
void remove_quietly(const std::string& path) {
    AtPath at;
    if (!at.resolve(path)) {
        (void)::unlinkat(at.dir(), at.name(), 0);
    }
}

// Opens the folder once and unlinks each name relative to it, which saves a path walk per entry. A
// failure does not stop the loop: if the second of three names gives EACCES and the third ENOENT,
// the third counts as done and EACCES is returned.
std::error_code delete_folder_entries(const std::string& folder,
                                      const std::vector<std::string>& names) {
    if (names.empty()) {
        return {};
    }
    std::error_code first;
    AtPath at;
    Fd dir;
    // When either step fails, dir stays invalid, and that selects the whole-path branch in the
    // loop.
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

// A folder that still has entries is refused, and so are a file and a link, even a link to a
// folder.
std::error_code remove_empty_directory(const std::string& path) {
    AtPath at;
    if (std::error_code ec = at.resolve(path)) {
        return ec;
    }
    return ::unlinkat(at.dir(), at.name(), AT_REMOVEDIR) == 0 ? std::error_code() : last_error();
}

// Walks down from root one component at a time, each opened relative to the one before without
// following a link, so a link below root cannot lead the walk elsewhere. On success, made tells
// whether the last folder was made here: for /r/a/b under /r with a present, a leaves it false and
// b sets it true.
std::error_code create_directories_beneath(const std::string& root, const std::string& path,
                                           bool& made) {
    made = false;
    const std::optional<std::string> relative = relative_path(path, root);
    // Refused before anything on disk is touched.
    if (!relative) {
        return errc(std::errc::invalid_argument);
    }
    Fd dir;
    {
        AtPath at;
        std::error_code ec = at.resolve(root);
        int fd = -1;
        if (!ec) {
            // No O_NOFOLLOW here: root itself may be a link; only what lies below it may not.
            fd = ::openat(at.dir(), at.name(), FOLDER_LOOKUP | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) {
                if ((ec = create_directories(root))) {
                    return ec;
                }
                // A new root counts only when it is the folder asked for; otherwise the components
                // below decide.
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
        // For "a/b" the first round takes "a" and leaves "b"; the second finds no separator, takes
        // "b" and leaves nothing.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // A doubled or closing separator gives an empty component.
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
        // Overwritten in each round, so only the last component's answer remains.
        made = made_here;
    }
    return {};
}

// Closes the folder held so far first, so after a failure the object is closed rather than still
// on the old folder. A link at the end of the path is followed, unlike in open_child.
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
    // A folder may allow passing through but not reading. Where O_PATH exists, it can still be
    // opened for work by name, though list will fail on it.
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

// Opens name relative to the parent's descriptor, never through a link, and makes it first if
// create is set and it is missing.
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
        // The umask applies to new_mode as well, so the folder may get fewer bits than asked for.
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
        // A folder that was made but could not be opened is not reported as made.
        made = false;
        return last_error();
    }
    _handle = fd;
    _path = join_path(parent->_path, name);
    return {};
}

// Can be called repeatedly: the handle is closed once and then marked INVALID.
void OpenFolder::close() {
    if (_handle != INVALID) {
        ::close(static_cast<int>(_handle));
        _handle = INVALID;
    }
    _parent.reset();
}

// A link gives its own status, not its target's, and out is left as it was on failure.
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
    // Opened afresh because the held handle may be an O_PATH one, which cannot be read, and
    // because closedir closes the descriptor it was given. The new one also starts at the first
    // entry each time.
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
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const struct dirent* ent = ::readdir(dir);
        if (ent == nullptr) {
            if (errno != 0) {
                result = last_error();
            }
            break;
        }
        const char* name = ent->d_name;
        // Skips just "." and ".."; names such as ".x" and "..x" pass.
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
            continue;
        }
        DirEntry& entry = out.emplace_back();
        entry.name = name;
        // Stays unknown where the file system leaves d_type unset; no status is read here to find
        // out.
        entry.type = type_from_dirent(ent->d_type);
        entry.file_id = static_cast<std::uint64_t>(ent->d_ino);
    }
    ::closedir(dir);
    // Entries read before an error remain in out.
    return result;
}

// Both names lie in this folder. Without replace, it takes the same three ways as
// rename_no_replace, but on the held descriptor instead of resolved paths.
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
        // The error is saved first, then the new name is taken back so that the file keeps only
        // its old one.
        const std::error_code ec = last_error();
        ::unlinkat(dir, to.c_str(), 0);
        return ec;
    }
    return {};
}

void OpenFolder::remove_quietly(const std::string& name) const {
    (void)::unlinkat(static_cast<int>(_handle), name.c_str(), 0);
}

// Relies on users of the file holding a flock on it: the lock is advisory, so a process that takes
// none is not noticed.
void OpenFolder::remove_unless_in_use(const std::string& name) const {
    const int dir = static_cast<int>(_handle);
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOFOLLOW turns a
    // link into the ELOOP tested below.
    Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ELOOP) {
            (void)::unlinkat(dir, name.c_str(), 0);  // a link is nobody's copy
        }
        return;
    }
    // With LOCK_NB, a lock held elsewhere fails at once and the file stays.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
        (void)::unlinkat(dir, name.c_str(), 0);
    }
}

// Tries each step even when an earlier one failed and returns the first error. The owner comes
// before the mode because its outcome decides which mode bits may be given.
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
    // Without the owner, 02775 becomes 0775, while the sticky bit of 01777 stays.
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

void remove_unless_in_use(const std::string& path) {
    AtPath at;
    // A path that cannot be resolved leaves the file in place.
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

}  // namespace trovalen::platform
