// Copying files and their metadata on POSIX systems.
//
// Copying is a hot path of a backup over hundreds of thousands of files, so it makes no system
// call beyond the ones it needs.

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

}  // namespace trovalen::platform
