// Files and folders: listing, status, creating, renaming, deleting, copying, reading and writing.
//
// Paths cross this interface as UTF-8 text in the system's own form (backslashes on Windows).
// Nothing here throws: failures come back as std::error_code, whose message() is the system's
// own text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file_time.h"

namespace trovalen::platform {

enum class EntryType { file, folder, symlink, other, unknown };

// Windows' FILE_ATTRIBUTE_REPARSE_POINT; junctions and mount points carry it.
inline constexpr std::uint32_t REPARSE_POINT_ATTRIBUTE = 0x400;

struct DirEntry {
    std::string name;                     // as the listing returns it, UTF-8
    EntryType type = EntryType::unknown;  // judged without following a symbolic link
    bool reparse_point = false;           // the 0x400 attribute (never set on POSIX)
    bool has_status = false;              // size and mtime below are valid
    std::uint64_t size = 0;
    FileTime mtime = 0;
    // POSIX: the entry's inode as the listing gives it (the status's, when read), and with the
    // status the number of links to a regular file. 0 where not known (Windows).
    std::uint64_t file_id = 0;
    std::uint64_t links = 0;
};

struct ListOptions {
    // Read size and modification time of every regular file in the listing. Windows gets them
    // from the listing itself; POSIX reads them with fstatat relative to the open folder.
    bool file_status = false;
};

// Lists one folder. Entries "." and ".." are left out. Entries whose type cannot be told come
// back as EntryType::unknown; entries whose status could not be read have has_status false.
std::error_code list_directory(const std::string& path, std::vector<DirEntry>& out,
                               const ListOptions& options = {});

struct FileStatus {
    EntryType type = EntryType::unknown;
    std::uint64_t size = 0;
    FileTime mtime = 0;
    FileTime atime = 0;
    std::uint32_t permissions = 0;  // POSIX mode bits (0 on Windows)
    bool read_only = false;         // no write permission for anyone / the read-only attribute
    bool reparse_point = false;
    // When the file's status last changed (POSIX ctime, Windows ChangeTime): moves with every
    // write even where a writer puts the modification time back.
    FileTime change_time = 0;
    // The hidden and system attributes (Windows; always false on POSIX), kept on a copy.
    bool hidden = false;
    bool system = false;
    // Owner and group (POSIX; 0 on Windows).
    std::uint32_t owner = 0;
    std::uint32_t group = 0;
    // File id (inode) and links to it (POSIX; 0 on Windows where not read).
    std::uint64_t file_id = 0;
    std::uint64_t links = 0;
};

// Status of a path; follow_links false reports a symbolic link itself.
std::error_code file_status(const std::string& path, FileStatus& out, bool follow_links = true);
// Both follow links.
inline bool exists(const std::string& path) {
    FileStatus status;
    return !file_status(path, status, true);
}
inline bool is_directory(const std::string& path) {
    FileStatus status;
    return !file_status(path, status, true) && status.type == EntryType::folder;
}

// What a file or folder is, whatever path reaches it: two paths with one identity are one
// entry (a bind mount, a hard link, another spelling). POSIX: device and inode; Windows: the
// volume's serial number and the file id.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    bool operator==(const FileIdentity&) const = default;
};
// The identity of path; follow_links false gives a symbolic link's (or reparse point's) own.
std::error_code file_identity(const std::string& path, FileIdentity& out, bool follow_links = true);

// Number of status reads this process made through this layer (listing with file_status counts
// one per file on POSIX, none on Windows). Lets tests prove that a walk read no status.
// file_identity is not counted: a guard asks it for a few folders per run, never per entry.
std::uint64_t status_call_count();

// The final target of a path, every link and reparse point resolved.
std::error_code resolve_final_path(const std::string& path, std::string& out);

// Whether the file system holding folder ignores letter case in names, found by asking it: an
// entry looked up under its name with the case of its letters swapped is found although the
// listing holds no such name. A folder with no entry to ask is asked with a probe file made and
// removed at once when may_write; a folder that does not exist is judged by the nearest folder
// above it that does. nullopt when there was nothing to ask. (case_probe.cpp, one
// implementation for every system: the same system can mount both kinds.)
std::optional<bool> folder_folds_case(const std::string& folder, bool may_write);

// The type of the file system holding path (which exists), as the system names it: on POSIX the
// mount's type in /proc/self/mountinfo, found by the path's device ("ext4", "tmpfs", "vfat",
// "exfat", "fuseblk", "fuse.fusefat"...), or by statfs' magic number where mountinfo does not
// name it; on Windows the volume's file system name ("NTFS", "FAT32", "exFAT"). Empty when it
// cannot be told.
std::string file_system_type(const std::string& path);

// Whether the file system holding folder keeps modification times coarsely, as FAT (two-second
// steps, in local time) and exFAT do, so that a time copied there can read back up to two
// seconds off: by the file system's type where that tells, and otherwise (FAT or exFAT reached
// through FUSE shows only "fuseblk" or "fuse.*" and no FAT magic) by what it does: the times
// its files hold, and when may_write, a probe file given a time half a second past an odd
// second and read back. A folder that does not exist is judged by the nearest folder above it
// that does. nullopt when nothing answered. (time_probe.cpp, one implementation for every
// system.)
std::optional<bool> folder_keeps_coarse_times(const std::string& folder, bool may_write);

// For tests, which cannot mount FAT everywhere: the folder root and everything below it taken
// for a FAT side, as far as times go. folder_keeps_coarse_times answers true there, and every
// modification time this layer sets below it (set_file_time, copy_metadata, a copy's times) is
// kept in two-second steps, rounded down as FAT keeps them. An empty root ends it. Call it
// before any run, not while one goes. (time_probe.cpp, one implementation for every system.)
void imitate_fat_times_below(const std::string& root);

// The modification time a file at path keeps when given time: time itself, or, below the
// root given to imitate_fat_times_below, time rounded down to an even second.
FileTime time_kept_at(const std::string& path, FileTime time);

// Whether a file system of this type keeps coarse times, as far as its name alone tells.
std::optional<bool> type_keeps_coarse_times(const std::string& type);

std::error_code create_directories(const std::string& path);
// Makes the folder path and the missing folders above it, from root down, without following a
// symbolic link or junction below root (root itself, chosen by the user, may be one; it is made
// with its parents when missing). A link or a file where a folder should be fails with
// std::errc::too_many_symbolic_link_levels or std::errc::not_a_directory, and nothing is made
// through it. made tells whether this call made path itself. path is root or lies inside it.
std::error_code create_directories_beneath(const std::string& root, const std::string& path,
                                           bool& made);
// Creates one folder whose parent exists, and fails with std::errc::file_exists when anything
// (a folder, a file, a link) already has the name: the caller that succeeds has made it, so
// two processes can never both take one name.
std::error_code create_directory_exclusive(const std::string& path);
// Rename that replaces an existing target in one step.
std::error_code rename_replace(const std::string& from, const std::string& to);
// Rename that fails with std::errc::file_exists rather than replace an existing target.
std::error_code rename_no_replace(const std::string& from, const std::string& to);

// Gives the existing file `existing` a second name `link` on the same file system (a hard link:
// one file, its data, times and mode shared). Fails with file_exists when link is taken. Where
// the file system has no hard links (FAT, exFAT), the two lie on different volumes or the file
// has reached its most names (NTFS: 1,023), the failure compares equal to hard_links_unavailable.
std::error_code hard_link(const std::string& existing, const std::string& link);
// True for the failures of hard_link that say links cannot be made here at all, or not for this
// file any more, so that a copy should stand in for it.
inline bool hard_links_unavailable(const std::error_code& error) {
    return error == std::errc::cross_device_link || error == std::errc::operation_not_permitted ||
           error == std::errc::operation_not_supported || error == std::errc::not_supported ||
           error == std::errc::function_not_supported || error == std::errc::too_many_links;
}

enum class DeleteResult { deleted, not_found, access_denied, failed };
struct DeleteOutcome {
    DeleteResult result = DeleteResult::deleted;
    std::error_code error;
};
// Deletes one file; denied access (and, on Windows, sharing violations) is told apart.
DeleteOutcome delete_file(const std::string& path);
// Deletes a file, ignoring every failure; for temporary files.
void remove_quietly(const std::string& path);
// Removes an empty folder.
std::error_code remove_empty_directory(const std::string& path);
// Deletes entries of one folder that are not folders (files, links, devices) by their names,
// each relative to the folder opened once where the system allows it, so that a folder of many
// files costs no path lookup per file. An entry already gone counts as deleted; the first other
// failure is returned and the rest are still tried.
std::error_code delete_folder_entries(const std::string& folder,
                                      const std::vector<std::string>& names);

// Gives the file at existing a second name, path (a hard link; POSIX link, Windows
// CreateHardLinkW). Fails where the file system holds no hard links, with the system's reason.
std::error_code create_hard_link(const std::string& existing, const std::string& path);

// Times (full precision) and permission bits / the read-only attribute of src onto dest.
std::error_code copy_metadata(const FileStatus& src, const std::string& dest);

class FileLock;
class OpenFolder;

struct CopyProgress {
    // Called after each chunk with the bytes written so far; returning false stops the copy,
    // which then reports std::errc::operation_canceled.
    std::function<bool(std::uint64_t)> on_chunk;
    std::size_t chunk_size = 4u << 20;
    // Also give dest the source's times and permission bits / read-only attribute, as
    // copy_metadata would, but through the open file: no second look-up of the path per file.
    bool copy_metadata = false;
    // Create dest as a new file (O_CREAT|O_EXCL|O_NOFOLLOW; Windows CREATE_NEW without following
    // a reparse point): an existing name, a link among them, fails with std::errc::file_exists
    // and is left as it is.
    bool create_new = false;
    // Flush dest's bytes to the disk before it is closed.
    bool flush = false;
    // When set, receives the source's status read from the open file after its bytes were
    // copied, to compare with src_status.
    FileStatus* source_after = nullptr;
    // When set, src is a name inside this folder, opened there without following a link: a
    // link put at the name fails with std::errc::too_many_symbolic_link_levels.
    const OpenFolder* source_folder = nullptr;
    // When not 0, the source opened must be this file (FileIdentity::file, on the source
    // folder's device): another file put at its name gives std::errc::no_such_device_or_address
    // and nothing is written.
    std::uint64_t source_file_id = 0;
    // When set, dest is a name inside this folder, created there (see create_new).
    const OpenFolder* dest_folder = nullptr;
    // When set, the new dest stays locked by this holder after the call, until the caller has
    // renamed it and releases the holder: remove_unless_in_use() leaves such a file alone, and
    // one removed by a sweep before it was locked is found so and made again under the next
    // name (std::errc::file_exists). Windows: the file's own sharing keeps it (unused there).
    FileLock* hold_dest = nullptr;
    // When set (with dest_folder and hold_dest), dest may be made as a file without a name
    // (POSIX O_TMPFILE, for files up to 1 MiB), held by hold_dest, and named later by
    // OpenFolder::link_new; set true when that was done, false when dest was created under its name
    // as usual.
    bool* anonymous = nullptr;
    // Also keep the extended attributes of the user's namespace (POSIX "user.*"; where the
    // destination cannot hold them they are left behind without an error).
    bool copy_user_attributes = false;
    // When running as the system's administrator (POSIX root), give dest the source's owner
    // and group. A copy whose owner or group differs from the source's never keeps the
    // setuid or setgid bit, which would hand the source owner's rights to another.
    bool keep_owner = false;
    // Set when the copy's permission bits (or owner) could not be set because the file system
    // holding dest cannot hold them (ENOSYS/EPERM/ENOTSUP on FAT-like mounts): the copy is
    // kept, as that system cannot hold them for any file.
    bool* modes_not_kept = nullptr;
};
// Sets a file's modification and access times, without following a last symbolic link or
// reparse point.
std::error_code set_file_time(const std::string& path, FileTime mtime);

// Copies the bytes of src into dest (created or emptied), chunk by chunk; on Linux each chunk
// goes through copy_file_range, falling back to read/write where the file system refuses it.
// src_status receives the source's status, read from the open file. dest is not removed on
// failure; the caller owns the temporary-name protocol.
std::error_code copy_file_contents(const std::string& src, const std::string& dest,
                                   const CopyProgress& progress, FileStatus& src_status);

// Writes data to path through a temporary file of its own beside it ("{path}.{16 hex digits}
// .tmp", created exclusively, never through a link): write, flush to disk, one replacing
// rename, then (where the system allows) flush the folder, so a power cut leaves the old or the
// new file, and two writers at once never share a temporary file.
std::error_code write_file_atomic(const std::string& path, std::string_view data);
// The same for data made piece by piece, so that it is never all in memory: produce hands each
// piece to the sink it is given, in order, and returns the first error the sink gave or one of
// its own. On any error the temporary file goes and the file at path stays as it was. hidden
// makes the new file (and its temporary file, from the start) hidden on Windows, for files the
// program keeps for itself in a user's folders; POSIX has no such attribute.
using WriteSink = std::function<std::error_code(std::string_view)>;
std::error_code write_file_atomic_streamed(
    const std::string& path, const std::function<std::error_code(const WriteSink&)>& produce,
    bool hidden = false);

// Writes everything the file system holding path has in its cache to the disk (Linux syncfs).
// Windows can flush a volume only with administrator rights: there it gives
// std::errc::not_supported, and writers flush each file instead (CopyProgress::flush).
std::error_code flush_file_system(const std::string& path);
// Whether flush_file_system works on this system.
bool can_flush_file_system();

std::error_code read_file(const std::string& path, std::string& out);

// Reads a regular file whole, for files that someone else may have replaced by anything: opened
// without blocking (a FIFO or a device where the file should be is refused at once) and, when
// follow_links is false, without following a last symbolic link or reparse point (refused
// too). Anything but a regular file gives std::errc::not_supported (a folder
// std::errc::is_a_directory); more than max_size bytes give std::errc::file_too_large.
std::error_code read_regular_file(const std::string& path, std::string& out, std::uint64_t max_size,
                                  bool follow_links);

// A regular file read piece by piece, opened as read_regular_file opens it: without blocking,
// without following a last link or reparse point when follow_links is false, and only a regular
// file (anything else gives std::errc::not_supported, a folder std::errc::is_a_directory).
class FileReader {
public:
    FileReader() = default;
    ~FileReader() { close(); }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    std::error_code open(const std::string& path, bool follow_links);
    void close();
    // The file's size when it was opened.
    std::uint64_t size() const { return _size; }
    // Reads up to size bytes; got is 0 at the end of the file.
    std::error_code read(char* buffer, std::size_t size, std::size_t& got);
    // Moves the next read to offset bytes from the file's start.
    std::error_code seek(std::uint64_t offset);

private:
    static constexpr std::intptr_t INVALID = -1;
    std::intptr_t _handle = INVALID;  // a descriptor (POSIX) or a HANDLE (Windows)
    std::uint64_t _size = 0;
};

// Cuts an existing regular file to no bytes in place: it keeps its identity, permissions and
// any link to it, for the next writer to append to. Anything but a regular file gives
// std::errc::not_supported (opened without blocking, never created); others may have it open.
std::error_code empty_file(const std::string& path);

// Appends text to a file, creating it. Used for the log; one call is one write. Only a regular
// file is appended to: a FIFO, a device or anything else gives std::errc::not_supported at
// once instead of blocking.
std::error_code append_file(const std::string& path, std::string_view data);

// path made absolute against the current folder, and normalised (Windows: GetFullPathNameW,
// which also resolves a drive-relative "E:name"). An absolute path is only normalised; when the
// current folder cannot be read, the normalised path comes back as it is.
std::string absolute_path(std::string_view path);

// Removes a leftover file, unless a live copy holds it (CopyProgress::hold_dest): the
// leftovers of killed runs go, the copies in progress of another run in the same folder stay.
void remove_unless_in_use(const std::string& path);

// A folder held open, so that what a run creates, opens and renames inside it happens inside
// that very folder: renaming the folder away and putting a link in its place while the run
// fills it can never send a write elsewhere. POSIX: a descriptor, every name taken relative
// to it (openat, renameat). Windows: a handle opened without following a reparse point and
// without delete sharing, held with the handles of every folder above it up to the root, so
// that none of them can be renamed or removed while it is held; names are then taken under
// its path.
class OpenFolder {
public:
    OpenFolder() = default;
    ~OpenFolder() { close(); }
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;

    // Opens the folder at path, following links (a root the user chose may be one).
    std::error_code open(const std::string& path);
    // Opens the folder name inside parent without following a link; when create, makes it
    // first where missing, with new_mode (POSIX; masked by the umask), and made tells so. A
    // link or anything but a folder at name fails (too_many_symbolic_link_levels,
    // not_a_directory) and nothing is made through it. enter_junctions (Windows): a junction
    // or folder link at name is opened at its target instead, as the walk of a source enters
    // them (POSIX walks never enter a link, and the flag changes nothing there).
    std::error_code open_child(const std::shared_ptr<const OpenFolder>& parent,
                               const std::string& name, bool create, std::uint32_t new_mode,
                               bool& made, bool enter_junctions = false);
    void close();
    bool is_open() const { return _handle != INVALID; }
    const std::string& path() const { return _path; }

    // The status of name inside, not following a link.
    std::error_code status(const std::string& name, FileStatus& out) const;
    std::error_code list(std::vector<DirEntry>& out) const;
    // Renames from to to, both inside; replace false fails with file_exists on a taken name.
    std::error_code rename(const std::string& from, const std::string& to, bool replace) const;
    void remove_quietly(const std::string& name) const;
    void remove_unless_in_use(const std::string& name) const;
    // Gives the file without a name that file holds (CopyProgress::anonymous) the name inside
    // this folder; an existing name fails with file_exists and is left as it is.
    std::error_code link_new(const FileLock& file, const std::string& name) const;
    // Gives the folder itself the source folder's permission bits (never more open), owner and
    // group when keep_owner, times when with_times, and (Windows) read-only, hidden and
    // system attributes.
    std::error_code set_metadata(const FileStatus& source, bool keep_owner, bool with_times) const;

    std::intptr_t native() const { return _handle; }

private:
    static constexpr std::intptr_t INVALID = -1;
    std::intptr_t _handle = INVALID;
    std::string _path;
    std::shared_ptr<const OpenFolder> _parent;  // held on Windows, see above
};

// A path a person typed (on the command line, in the set editor, in Settings), read the way the
// system reads typed paths, so that it names what the person meant: on Windows through
// GetFullPathNameW, so a device name ("NUL", "CON", "COM1") is the device ("\\.\NUL"),
// trailing dots and blanks of its names are dropped and "." / ".." steps resolved against the
// current folder; text in the "\\?\" form is taken as it is written. On POSIX it is
// absolute_path. Empty text stays empty. Names read from a listing never pass through here:
// they are taken literally.
std::string typed_path(std::string_view path);

// An exclusive lock across processes on a lock file, held while the object lives (or until
// release). The system drops it when the process ends, however it ends.
class FileLock {
public:
    FileLock() = default;
    ~FileLock() { release(); }
    FileLock(FileLock&& other) noexcept : _handle(other._handle) { other._handle = NONE; }
    FileLock& operator=(FileLock&& other) noexcept {
        if (this != &other) {
            release();
            _handle = other._handle;
            other._handle = NONE;
        }
        return *this;
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const { return _handle != NONE; }
    void release();
    // True when path still names the locked file (not one made in its place after the locked
    // one was removed): a lock taken on a file that is no longer at its name excludes nobody.
    bool same_file_at(const std::string& path) const;
    // Removes the lock file at path and lets the lock go, in the order that never lets a
    // second run lock a file that is about to go (POSIX: removed while still held).
    void release_and_remove(const std::string& path);

private:
    friend std::error_code lock_file(const std::string& path, FileLock& lock);
    friend std::error_code try_lock_file(const std::string& path, FileLock& lock);
    friend class OpenFolder;
    friend std::error_code copy_file_contents(const std::string& src, const std::string& dest,
                                              const CopyProgress& progress, FileStatus& src_status);
    static constexpr std::intptr_t NONE = -1;
    std::intptr_t _handle = NONE;  // the descriptor (POSIX) or HANDLE (Windows)
};

// Opens (creating it) the lock file at path and waits until this process holds its lock. Two
// FileLock objects exclude each other also within one process. A lock file is the program's
// own: on Windows it is made hidden, so it does not show in the user's folders.
std::error_code lock_file(const std::string& path, FileLock& lock);
// The same without waiting: std::errc::resource_unavailable_try_again at once when another
// holder has the lock. Never opens through a link, and only a regular file (anything else at
// path gives std::errc::not_supported, without blocking).
std::error_code try_lock_file(const std::string& path, FileLock& lock);

std::string temp_dir();  // the system's folder for temporary files

// Creates a new empty file whose name begins with prefix, in folder (the temporary folder when
// empty); the name is unique and the file made exclusively, never an existing one opened.
std::error_code create_temp_file(const std::string& prefix, const std::string& suffix,
                                 std::string& path, const std::string& folder = {});

// Creates a new folder in the temporary folder, whose name begins with prefix, that only the
// current user can enter or change (POSIX mode 0700; Windows an ACL of the user alone).
std::error_code create_private_temp_dir(const std::string& prefix, std::string& path);

// A file held open for reading, so that it stays the file that was checked. On Windows nobody
// may write, rename or delete it while it is held (no write or delete sharing). POSIX cannot
// forbid that; there same_file_at() tells whether a path still names the held file.
class HeldFile {
public:
    HeldFile() = default;
    ~HeldFile() { close(); }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    std::error_code open(const std::string& path);
    void close();
    bool is_open() const { return _handle != INVALID; }
    // True when path names the held file itself (not a file put in its place).
    bool same_file_at(const std::string& path) const;

private:
    static constexpr std::intptr_t INVALID = -1;
    std::intptr_t _handle = INVALID;  // a descriptor (POSIX) or a HANDLE (Windows)
    std::uint64_t _device = 0;
    std::uint64_t _file_id = 0;
};

}  // namespace trovalen::platform
