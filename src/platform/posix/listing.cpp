// Listing and status of files and folders on POSIX systems.
//
// Listing is a hot path of a backup over hundreds of thousands of files, so it makes no system
// call beyond the ones it needs and allocates nothing per entry but its name.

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

// Reads folders and the status of single paths into out parameters, with errors returned as
// std::error_code. list_directory takes name, type and inode from readdir and calls fstatat
// through the same open folder only for an unknown type or a requested file status. Those reads
// and the ones of file_status raise the counter that status_call_count returns; file_identity does
// not. file_system_type looks up a path's device in the mount table and falls back to
// type_by_magic when that gives no answer.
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
    // fdopendir takes over the descriptor only on success, so here it still has to be closed,
    // after its error is saved.
    if (dir == nullptr) {
        const std::error_code ec = last_error();
        ::close(fd);
        return ec;
    }
    std::error_code result;
    for (;;) {
        // Cleared each round, since a null from readdir means an error only if errno was set by
        // it.
        errno = 0;
        const struct dirent* ent = ::readdir(dir);
        if (ent == nullptr) {
            // The entries read so far stay in out next to the error.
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
        // A folder or link whose type is already known costs no status call, even when file status
        // was asked for.
        if (entry.type == EntryType::unknown || (want_status && entry.type == EntryType::file)) {
            // Some file systems leave d_type unset; one status read then tells the type and, for
            // a regular file, serves the size and time as well.
            struct stat st {};
            count_status_call();
            // The descriptor now belongs to dir but stays usable until closedir. If the read
            // fails, for instance because the entry has just been deleted, the entry is kept
            // without a status and the listing goes on.
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                entry.type = type_from_mode(st.st_mode);
                // Tested again because an unknown type may have turned out to be a folder or link,
                // which gets its type and nothing more.
                if (want_status && entry.type == EntryType::file) {
                    entry.has_status = true;
                    entry.size = static_cast<std::uint64_t>(st.st_size);
                    entry.mtime = to_file_time(st.st_mtim);
                    // Replaces the inode from readdir, which can differ where another file is
                    // mounted over this name.
                    entry.file_id = static_cast<std::uint64_t>(st.st_ino);
                    entry.links = static_cast<std::uint64_t>(st.st_nlink);
                }
            }
        }
    }
    ::closedir(dir);
    return result;
}

// Follows a link at the end of the path only with follow_links; links in the folders before it are
// followed by the system either way. On failure out is not touched.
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

// An inode number is unique only within its device, so the two belong together in a comparison.
// Two hard links to one file give equal pairs.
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
    // Relaxed is enough for a bare count; it says nothing about the order of other memory
    // accesses.
    return g_status_calls.load(std::memory_order_relaxed);
}

std::error_code resolve_final_path(const std::string& path, std::string& out) {
    // With a null buffer, realpath allocates the result itself, which is why it is freed below.
    // Each part of the path has to exist, the last one included.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return last_error();
    }
    out = resolved;
    std::free(resolved);
    return {};
}

namespace {

// The file system types statfs names by number, for a system without /proc.
std::string type_by_magic(const std::string& path) {
    // An empty string stands for both a failed call and a number not in the table.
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
            // The number carries no subtype, so FUSE mounts are told apart only by way of the
            // mount table.
            return "fuse";
        case 0x794C7630UL:
            return "overlay";
        default:
            return {};
    }
}

}  // namespace

// Gives an empty string when the path cannot be read. stat follows links, so a link is answered
// for the file system of its target.
std::string file_system_type(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return {};
    }
    // The mount whose device is the path's: its line names the type the system mounted, which
    // for FUSE includes the subtype ("fuse.fusefat") where the mounting program gave one.
    std::string table;
    // An error from read_file is true, so the table is searched only when it was read.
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
                // The last field has no space after it and runs to the end of the line.
                if (space == std::string_view::npos) {
                    space = line.size();
                }
                fields.push_back(line.substr(start, space - start));
                start = space + 1;
            }
            // Compared as text, for example "8:1"; a line too short to hold a device is passed
            // over.
            if (fields.size() < 3 || fields[2] != device) {
                continue;
            }
            // The number of optional fields varies, so the "-" is searched for from index 6. In
            // "25 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw" it stands at index 7, and index 8
            // gives "ext4". The bound keeps i + 1 inside the line.
            for (std::size_t i = 6; i + 1 < fields.size(); ++i) {
                if (fields[i] == "-") {
                    return std::string(fields[i + 1]);
                }
            }
        }
    }
    // Also reached when the table was read but has no line for the device, as with btrfs
    // subvolumes, which report device numbers of their own.
    return type_by_magic(path);
}

}  // namespace trovalen::platform
