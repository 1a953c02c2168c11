// Files and folders on Windows: wide-character Win32 calls on the "\\?\" form of every path
// (win/common.h), so no name is rewritten by the system and no length limit applies.
#include "platform/win/common.h"
// After windows.h, which common.h brings.
#include <sddl.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen::platform {

using win::Handle;
using win::last_error;
using win::narrow;
using win::SHARE_ALL;
using win::system_path;
using win::to_filetime;
using win::to_unix_ns;
using win::widen;
using win::win_error;

namespace {

// Counts status requests, failed ones included, across all threads. The callers count, not
// status_from_handle, so file_status on a symbolic link adds one although it asks the system
// several times, and copy_file_contents adds one or two.
std::atomic<std::uint64_t> status_calls{0};

// Win32 splits 64-bit sizes into two halves. The widening must come before the shift, as a 32-bit
// value cannot be shifted by 32: high 1 and low 5 give 4294967301.
std::uint64_t to_size(DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

// The order of the tests decides the result. A symbolic link to a folder carries the directory
// attribute too, so the link test comes first; a junction has another tag, fails that test and is
// reported as a folder. A tag of 0 means that no link is recognised.
EntryType type_of(DWORD attributes, DWORD reparse_tag) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && reparse_tag == IO_REPARSE_TAG_SYMLINK) {
        return EntryType::symlink;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        return EntryType::folder;
    }
    if (attributes & FILE_ATTRIBUTE_DEVICE) {
        return EntryType::other;
    }
    return EntryType::file;
}

void fill_status(FileStatus& out, DWORD attributes, DWORD reparse_tag, const FILETIME& mtime,
                 const FILETIME& atime, DWORD size_high, DWORD size_low) {
    // The type must be set before the size, which depends on it: anything but a file reports 0.
    // The function leaves change_time alone, since its callers' attribute data has no such field;
    // status_from_handle adds it afterwards.
    out.type = type_of(attributes, reparse_tag);
    out.size = out.type == EntryType::file ? to_size(size_high, size_low) : 0;
    out.mtime = to_unix_ns(mtime);
    out.atime = to_unix_ns(atime);
    out.permissions = 0;
    out.read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    out.reparse_point = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    out.hidden = (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
    out.system = (attributes & FILE_ATTRIBUTE_SYSTEM) != 0;
}

// The attributes a copy takes from its source: read-only, hidden and system.
constexpr DWORD KEPT_ATTRIBUTES =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// The reverse of the three flags that fill_status reads. Other attributes of the source, such as
// compressed or archive, are not represented here and so are not carried to a copy.
DWORD kept_attributes(const FileStatus& status) {
    return (status.read_only ? FILE_ATTRIBUTE_READONLY : 0) |
           (status.hidden ? FILE_ATTRIBUTE_HIDDEN : 0) |
           (status.system ? FILE_ATTRIBUTE_SYSTEM : 0);
}

// The reparse tag of a path that carries the attribute; the listing entry of the path itself
// holds it. 0 when it cannot be read (a drive root has no listing entry).
DWORD reparse_tag_of(const std::wstring& path) {
    // The path must not end in a separator, which FindFirstFileExW refuses; file_status strips it
    // beforehand. The search handle serves only to fetch this one entry and is closed before the
    // tag is used.
    WIN32_FIND_DATAW data;
    HANDLE find =
        FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        return 0;
    }
    FindClose(find);
    // The system fills dwReserved0 with the tag only when the entry has the reparse attribute;
    // otherwise the field means nothing, so it is replaced by 0.
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
}

// Describes the open file itself, so the answer stays true to that file even if its path is
// renamed or replaced meanwhile. Callers pass a freshly reset FileStatus, because change_time is
// written only when the second query works.
std::error_code status_from_handle(HANDLE handle, FileStatus& out) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) {
        return last_error();
    }
    // The handle is the target itself, so a reparse attribute left here is not a link's.
    fill_status(out, info.dwFileAttributes, 0, info.ftLastWriteTime, info.ftLastAccessTime,
                info.nFileSizeHigh, info.nFileSizeLow);
    // The change time is an extra: when the file system does not supply it, the call still
    // succeeds and the field keeps its earlier value. The 64-bit count is split into FILETIME
    // halves so that to_unix_ns can convert it like the other times.
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof(basic))) {
        FILETIME changed;
        changed.dwLowDateTime = basic.ChangeTime.LowPart;
        changed.dwHighDateTime = static_cast<DWORD>(basic.ChangeTime.HighPart);
        out.change_time = to_unix_ns(changed);
    }
    return {};
}

// FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder. With follow_links false a
// link or junction is opened itself. The raw handle belongs to the caller, who wraps it in a
// Handle and checks valid().
HANDLE open_for_attributes(const std::wstring& path, DWORD access, bool follow_links) {
    return CreateFileW(
        path.c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

// Reading a file never keeps another program from writing, renaming or deleting it.
HANDLE open_for_reading(const std::string& path) {
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder cannot be opened this way, so reading one fails
    // here rather than at the first read. Symbolic links are followed.
    return CreateFileW(system_path(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                       FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

// Repeats WriteFile until everything is written, as one call may take less than it was given. On
// an error the part already written stays in the file.
std::error_code write_all(HANDLE handle, const char* data, std::size_t size) {
    while (size > 0) {
        // WriteFile counts in a DWORD, so a request is capped at 1 GiB: 2.5 GiB goes out as 1, 1
        // and 0.5 GiB. A plain cast would cut a size of exactly 4 GiB down to 0.
        const DWORD part = static_cast<DWORD>(size > (1u << 30) ? (1u << 30) : size);
        DWORD written = 0;
        if (!WriteFile(handle, data, part, &written, nullptr)) {
            return last_error();
        }
        // A success that wrote nothing would leave size unchanged and repeat this loop forever, so
        // it counts as an error.
        if (written == 0) {
            return win_error(ERROR_WRITE_FAULT);
        }
        data += written;
        size -= written;
    }
    return {};
}

}  // namespace

std::error_code list_directory(const std::string& path, std::vector<DirEntry>& out,
                               const ListOptions& options) {
    (void)options;  // the listing carries size and time anyway, at no extra cost
    out.clear();
    // The search wants a pattern, not a folder: "C:\dir" becomes "\\?\C:\dir\*". The separator is
    // added only where it is missing, as a drive root already ends in one.
    std::wstring pattern = system_path(path);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') {
        pattern += L'\\';
    }
    pattern += L'*';
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        // The error is saved before GetFileAttributesW, which may overwrite the thread's last
        // error.
        const std::error_code error = last_error();
        // A drive root that holds nothing has no "." entry either.
        const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
        if (error.value() == ERROR_FILE_NOT_FOUND && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return {};
        }
        // No match in something that is not an existing folder means that the folder itself is
        // missing, so the caller gets the path error instead of the file error.
        if (error.value() == ERROR_FILE_NOT_FOUND) {
            return win_error(ERROR_PATH_NOT_FOUND);
        }
        return error;
    }
    do {
        const std::wstring_view name(data.cFileName);
        // These two entries stand for the folder itself and its parent; passing them on would send
        // a recursive caller round in circles.
        if (name == L"." || name == L"..") {
            continue;
        }
        DirEntry entry;
        entry.name = narrow(name);
        const DWORD tag =
            (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
        entry.type = type_of(data.dwFileAttributes, tag);
        entry.reparse_point = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        // For a symbolic link the listing holds the link's own size and time, not its target's, so
        // has_status is not set here and the caller has to ask file_status.
        if (entry.type == EntryType::file || entry.type == EntryType::folder) {
            entry.has_status = true;
            entry.size =
                entry.type == EntryType::file ? to_size(data.nFileSizeHigh, data.nFileSizeLow) : 0;
            entry.mtime = to_unix_ns(data.ftLastWriteTime);
        }
        out.push_back(std::move(entry));
    } while (FindNextFileW(find, &data));
    // Read before FindClose, which may change the last error. FindNextFileW returns false both at
    // the end and on a failure, and only this code tells them apart; on a failure out keeps the
    // entries gathered so far.
    const DWORD end = GetLastError();
    FindClose(find);
    if (end != ERROR_NO_MORE_FILES) {
        return win_error(end);
    }
    return {};
}

std::error_code file_status(const std::string& path, FileStatus& out, bool follow_links) {
    ++status_calls;
    // Reset first, so a failed call leaves no values from an earlier file behind.
    out = FileStatus{};
    // "C:\dir\" is the folder itself, a link or junction included, not what it leads to.
    std::wstring wide = system_path(path);
    while (wide.size() > 3 && (wide.back() == L'\\' || wide.back() == L'/')) {
        wide.pop_back();
    }
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
        return last_error();
    }
    // The usual case ends here after a single system call. Only entries with the reparse attribute
    // pay for the lookup of their tag, and only followed links for an open.
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        fill_status(out, data.dwFileAttributes, 0, data.ftLastWriteTime, data.ftLastAccessTime,
                    data.nFileSizeHigh, data.nFileSizeLow);
        return {};
    }
    const DWORD tag = reparse_tag_of(wide);
    if (!follow_links || tag != IO_REPARSE_TAG_SYMLINK) {
        // A junction is reported as the folder it is, with its attribute; only symbolic links
        // are followed when asked.
        fill_status(out, data.dwFileAttributes, tag, data.ftLastWriteTime, data.ftLastAccessTime,
                    data.nFileSizeHigh, data.nFileSizeLow);
        return {};
    }
    // The system follows the whole chain of links in this open. A link whose target is missing
    // fails here with the system's error, while the same path with follow_links false succeeds.
    Handle target(open_for_attributes(wide, FILE_READ_ATTRIBUTES, true));
    if (!target.valid()) {
        return last_error();
    }
    return status_from_handle(target.get(), out);
}

std::error_code file_identity(const std::string& path, FileIdentity& out, bool follow_links) {
    // No access asked for: attributes are readable through any handle, and such an open is
    // never refused by another program's sharing.
    Handle handle(open_for_attributes(system_path(path), 0, follow_links));
    if (!handle.valid()) {
        return last_error();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.get(), &info)) {
        return last_error();
    }
    // The 64-bit file index: unique on NTFS, FAT and exFAT volumes (ReFS ids are wider; its low
    // half is what this call gives, which still tells a volume's folders apart in practice).
    out.device = info.dwVolumeSerialNumber;
    out.file = to_size(info.nFileIndexHigh, info.nFileIndexLow);
    return {};
}

std::uint64_t status_call_count() {
    return status_calls.load();
}

std::string file_system_type(const std::string& path) {
    Handle handle(open_for_attributes(system_path(path), 0, true));
    if (!handle.valid()) {
        return {};
    }
    std::wstring name(MAX_PATH + 1, L'\0');
    if (!GetVolumeInformationByHandleW(handle.get(), nullptr, 0, nullptr, nullptr, nullptr,
                                       name.data(), static_cast<DWORD>(name.size()))) {
        return {};
    }
    name.resize(wcslen(name.c_str()));
    return narrow(name);
}

std::error_code resolve_final_path(const std::string& path, std::string& out) {
    // Access 0 is enough to ask for a name, so files that may not be read can be resolved too. The
    // path must exist, since the answer comes from an open handle.
    Handle handle(open_for_attributes(system_path(path), 0, true));
    if (!handle.valid()) {
        return last_error();
    }
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(
            handle.get(), buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
        if (length == 0) {
            return last_error();
        }
        // On success the length excludes the terminating null, so it is below the buffer size;
        // when the buffer is too small it is the size needed. The loop asks again because the name
        // can grow between two calls.
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(length + 1);
    }
    // The share form must be tested first, as it also starts with "\\?\". Its prefix is 8
    // characters long: "\\?\UNC\server\share" becomes "\\server\share", while "\\?\C:\dir" loses 4
    // and becomes "C:\dir".
    if (buffer.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        buffer = L"\\\\" + buffer.substr(8);
    } else if (buffer.rfind(L"\\\\?\\", 0) == 0) {
        buffer = buffer.substr(4);
    }
    out = narrow(buffer);
    return {};
}

// Works upwards until it meets an existing folder, then creates on the way back. With only "C:\a"
// present, "C:\a\b\c" calls itself for "C:\a\b" and "C:\a", then makes b and c. Folders made
// before a failure stay.
std::error_code create_directories(const std::string& path) {
    const std::string normal = normalize_path(path);
    const std::wstring wide = system_path(normal);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? std::error_code()
                                                       : win_error(ERROR_ALREADY_EXISTS);
    }
    const std::string parent = parent_path(normal);
    // At the top of a path the parent is empty or the path itself; without this test the recursion
    // would not end on a drive that does not exist.
    if (!parent.empty() && parent != normal) {
        if (std::error_code error = create_directories(parent)) {
            return error;
        }
    }
    if (!CreateDirectoryW(wide.c_str(), nullptr)) {
        const std::error_code error = last_error();
        // Another thread or program may have made it in the meantime.
        const DWORD now = GetFileAttributesW(wide.c_str());
        if (error.value() == ERROR_ALREADY_EXISTS && now != INVALID_FILE_ATTRIBUTES &&
            (now & FILE_ATTRIBUTE_DIRECTORY)) {
            return {};
        }
        return error;
    }
    return {};
}

// Creates path and its missing parents without passing through a link or junction below root. On
// success, made tells whether the last folder was new; after an error it may still hold the answer
// for an earlier folder.
std::error_code create_directories_beneath(const std::string& root, const std::string& path,
                                           bool& made) {
    made = false;
    const std::string normal_root = normalize_path(root);
    // Both paths are normalised before they are compared, so the check does not depend on how they
    // were spelled. A path outside the root yields no relative part and is refused before anything
    // is created.
    const std::optional<std::string> relative = relative_path(normalize_path(path), normal_root);
    if (!relative) {
        return std::make_error_code(std::errc::invalid_argument);
    }
    if (!is_directory(normal_root)) {
        if (std::error_code error = create_directories(normal_root)) {
            return error;
        }
        // When path is the root itself the loop below does not run, so the answer is settled here.
        // For a deeper path the loop overwrites it.
        made = relative->empty();
    }
    // Each folder below the root is looked at before anything is made inside it: a junction or
    // a link there would lead out of the root.
    std::string current = normal_root;
    std::string_view rest = *relative;
    while (!rest.empty()) {
        const std::size_t end = rest.find_first_of(path_separators());
        const std::string_view component = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (component.empty()) {
            continue;
        }
        current = join_path(current, component);
        const std::wstring wide = system_path(current);
        bool made_here = false;
        DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            if (CreateDirectoryW(wide.c_str(), nullptr)) {
                // Losing a race to another creator is no failure, but what now stands at the name
                // may be anything. That is why the attributes are read again below, so that the
                // winner's entry passes the same tests as one found at the start.
                made_here = true;
            } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
                return last_error();
            }
            attributes = GetFileAttributesW(wide.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES) {
                return last_error();
            }
        }
        // Tested before the directory attribute, because a junction carries both and would pass as
        // an ordinary folder.
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            return std::make_error_code(std::errc::too_many_symbolic_link_levels);
        }
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return std::make_error_code(std::errc::not_a_directory);
        }
        // Each round overwrites the last, so the final component decides: with "a" existing and
        // "b" new, "a\b" ends as true; with both existing it ends as false.
        made = made_here;
    }
    return {};
}

// Makes one folder only; a missing parent is an error. Success means that this call created the
// folder, which create_directories does not promise, and a taken name is reported as
// std::errc::file_exists.
std::error_code create_directory_exclusive(const std::string& path) {
    // CreateDirectoryW fails on any existing name, a junction or a file alike.
    if (!CreateDirectoryW(system_path(path).c_str(), nullptr)) {
        const std::error_code error = last_error();
        if (error.value() == ERROR_ALREADY_EXISTS || error.value() == ERROR_FILE_EXISTS) {
            return std::make_error_code(std::errc::file_exists);
        }
        return error;
    }
    return {};
}

namespace {

// A file just written is often held for a moment by a virus scanner or the search indexer, which
// makes a rename of it, or over the file it replaces, fail with a sharing violation (or access
// denied, for a replaced file held without delete sharing). Such a failure is tried again for a
// little over a second; a target that refuses for good (read-only, a folder) is not.
constexpr DWORD RENAME_PAUSES_MS[] = {20, 50, 100, 200, 400, 800};

// Tells a passing hold from a lasting refusal. Access denied is ambiguous, so the target decides:
// an existing, writable file may just be held open, while a missing, read-only or folder target
// gives no reason to wait.
bool may_pass(DWORD code, const std::wstring& to) {
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) {
        return true;
    }
    if (code != ERROR_ACCESS_DENIED) {
        return false;
    }
    const DWORD attributes = GetFileAttributesW(to.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           !(attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY));
}

// Makes at most seven attempts with six pauses between them, 1570 ms in all, and blocks the
// calling thread meanwhile. Errors that may_pass rejects return at once.
std::error_code move_file(const std::wstring& wide_from, const std::wstring& wide_to, DWORD flags) {
    for (std::size_t attempt = 0;; ++attempt) {
        if (MoveFileExW(wide_from.c_str(), wide_to.c_str(), flags)) {
            return {};
        }
        const DWORD code = GetLastError();
        // The count is tested first: at attempt 6 the pauses are used up, and the Sleep below
        // would read past the end of the array. A code of 0 is replaced, as it would make the
        // failure look like success.
        if (attempt == std::size(RENAME_PAUSES_MS) || !may_pass(code, wide_to)) {
            return win_error(code == 0 ? ERROR_GEN_FAILURE : code);
        }
        Sleep(RENAME_PAUSES_MS[attempt]);
    }
}

}  // namespace

// Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy and
// a delete, during which a half-written target could be seen.
std::error_code rename_replace(const std::string& from, const std::string& to) {
    return move_file(system_path(from), system_path(to), MOVEFILE_REPLACE_EXISTING);
}

std::error_code hard_link(const std::string& existing, const std::string& link) {
    if (CreateHardLinkW(system_path(link).c_str(), system_path(existing).c_str(), nullptr)) {
        return {};
    }
    const DWORD code = GetLastError();
    switch (code) {
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return std::make_error_code(std::errc::file_exists);
        case ERROR_TOO_MANY_LINKS:  // NTFS holds 1,023 names of one file
            return std::make_error_code(std::errc::too_many_links);
        case ERROR_NOT_SAME_DEVICE:
            return std::make_error_code(std::errc::cross_device_link);
        case ERROR_INVALID_FUNCTION:  // FAT and exFAT have no hard links
        case ERROR_NOT_SUPPORTED:
            return std::make_error_code(std::errc::operation_not_supported);
        default:
            return win_error(code);
    }
}

// With no flags MoveFileExW itself refuses an existing target, so there is no gap between a check
// and the move. may_pass does not accept that refusal, so it comes back without a pause, as the
// portable file_exists.
std::error_code rename_no_replace(const std::string& from, const std::string& to) {
    if (std::error_code error = move_file(system_path(from), system_path(to), 0)) {
        if (error.value() == ERROR_ALREADY_EXISTS || error.value() == ERROR_FILE_EXISTS) {
            return std::make_error_code(std::errc::file_exists);
        }
        return error;
    }
    return {};
}

DeleteOutcome delete_file(const std::string& path) {
    DeleteOutcome outcome;
    if (DeleteFileW(system_path(path).c_str())) {
        return outcome;
    }
    outcome.error = last_error();
    // The codes are the raw Win32 values that last_error() carries. Missing files get a result of
    // their own, so a caller may treat them as already gone; a file held open counts as denied
    // access, in line with WIN32_CONDITIONS. The exact code stays in outcome.error.
    switch (outcome.error.value()) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            outcome.result = DeleteResult::not_found;
            break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            outcome.result = DeleteResult::access_denied;
            break;
        default:
            outcome.result = DeleteResult::failed;
            break;
    }
    return outcome;
}

void remove_quietly(const std::string& path) {
    DeleteFileW(system_path(path).c_str());
}

std::error_code delete_folder_entries(const std::string& folder,
                                      const std::vector<std::string>& names) {
    // Windows deletes by name only through a full path; each is one DeleteFileW.
    std::error_code first;
    for (const std::string& name : names) {
        const DeleteOutcome outcome = delete_file(join_path(folder, name));
        if (outcome.result != DeleteResult::deleted && outcome.result != DeleteResult::not_found &&
            !first) {
            first = outcome.error;
        }
    }
    return first;
}

// RemoveDirectoryW refuses a folder that still holds something, so no contents can be lost. On a
// junction or a folder link it removes the link and not the target.
std::error_code remove_empty_directory(const std::string& path) {
    return RemoveDirectoryW(system_path(path).c_str()) ? std::error_code() : last_error();
}

std::error_code create_hard_link(const std::string& existing, const std::string& path) {
    return CreateHardLinkW(system_path(path).c_str(), system_path(existing).c_str(), nullptr)
               ? std::error_code()
               : last_error();
}

void remove_unless_in_use(const std::string& path) {
    // A copy in progress is open without delete sharing: removing it fails while it is held.
    remove_quietly(path);
}

namespace {

// A folder held so that neither it nor its name can change: no delete sharing (a rename is a
// delete of the old name), and never through a reparse point.
HANDLE open_held_folder(const std::wstring& path, bool follow_links) {
    return CreateFileW(
        path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

}  // namespace

std::error_code OpenFolder::open(const std::string& path) {
    close();
    HANDLE handle = open_held_folder(system_path(path), true);
    if (handle == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info) ||
        !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(handle);
        return win_error(ERROR_DIRECTORY);
    }
    _handle = reinterpret_cast<std::intptr_t>(handle);
    _path = normalize_path(path);
    return {};
}

std::error_code OpenFolder::open_child(const std::shared_ptr<const OpenFolder>& parent,
                                       const std::string& name, bool create, std::uint32_t new_mode,
                                       bool& made, bool enter_junctions) {
    (void)new_mode;  // Windows folders inherit their access from the folder above
    close();
    made = false;
    if (!parent || !parent->is_open()) {
        return win_error(ERROR_INVALID_HANDLE);
    }
    const std::string path = join_path(parent->path(), name);
    const std::wstring wide = system_path(path);
    HANDLE handle = open_held_folder(wide, enter_junctions);
    if (handle == INVALID_HANDLE_VALUE && create &&
        (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)) {
        if (CreateDirectoryW(wide.c_str(), nullptr)) {
            made = true;
        } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
            return last_error();
        }
        handle = open_held_folder(wide, false);
    }
    if (handle == INVALID_HANDLE_VALUE) {
        made = false;
        return last_error();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    std::error_code refused;
    // The name's own attributes too, read while the handle keeps the name from changing:
    // Wine opens the target of a Unix link it shows as a junction even when asked not to
    // follow, and only the name tells that it is one.
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (!GetFileInformationByHandle(handle, &info)) {
        refused = last_error();
    } else if (!enter_junctions && ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
                                    (attributes != INVALID_FILE_ATTRIBUTES &&
                                     (attributes & FILE_ATTRIBUTE_REPARSE_POINT)))) {
        refused = std::make_error_code(std::errc::too_many_symbolic_link_levels);
    } else if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        refused = std::make_error_code(std::errc::not_a_directory);
    }
    if (refused) {
        CloseHandle(handle);
        made = false;
        return refused;
    }
    _handle = reinterpret_cast<std::intptr_t>(handle);
    _path = path;
    _parent = parent;
    return {};
}

void OpenFolder::close() {
    if (_handle != INVALID) {
        CloseHandle(reinterpret_cast<HANDLE>(_handle));
        _handle = INVALID;
    }
    _parent.reset();
}

std::error_code OpenFolder::status(const std::string& name, FileStatus& out) const {
    return file_status(join_path(_path, name), out, false);
}

std::error_code OpenFolder::list(std::vector<DirEntry>& out) const {
    return list_directory(_path, out);
}

std::error_code OpenFolder::rename(const std::string& from, const std::string& to,
                                   bool replace) const {
    return replace ? rename_replace(join_path(_path, from), join_path(_path, to))
                   : rename_no_replace(join_path(_path, from), join_path(_path, to));
}

std::error_code OpenFolder::link_new(const FileLock&, const std::string&) const {
    // Windows copies are never made without a name (CopyProgress::anonymous stays false).
    return std::make_error_code(std::errc::not_supported);
}

void OpenFolder::remove_quietly(const std::string& name) const {
    platform::remove_quietly(join_path(_path, name));
}

void OpenFolder::remove_unless_in_use(const std::string& name) const {
    platform::remove_unless_in_use(join_path(_path, name));
}

std::error_code OpenFolder::set_metadata(const FileStatus& source, bool keep_owner,
                                         bool with_times) const {
    (void)keep_owner;  // a folder's access on Windows comes from the folder above it
    FILE_BASIC_INFO info{};
    HANDLE handle = reinterpret_cast<HANDLE>(_handle);
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &info, sizeof(info))) {
        return last_error();
    }
    const FILETIME access = to_filetime(source.atime);
    const FILETIME modified = to_filetime(source.mtime);
    if (with_times) {
        info.LastAccessTime.LowPart = access.dwLowDateTime;
        info.LastAccessTime.HighPart = static_cast<LONG>(access.dwHighDateTime);
        info.LastWriteTime.LowPart = modified.dwLowDateTime;
        info.LastWriteTime.HighPart = static_cast<LONG>(modified.dwHighDateTime);
    } else {
        info.LastAccessTime.QuadPart = 0;  // 0: left as it is
        info.LastWriteTime.QuadPart = 0;
    }
    info.CreationTime.QuadPart = 0;  // 0: left as it is
    info.ChangeTime.QuadPart = 0;
    // Hidden, system and read-only as the source folder has them: a hidden folder stays
    // hidden, and read-only with system is what makes Explorer read a folder's desktop.ini.
    info.FileAttributes = (info.FileAttributes & ~KEPT_ATTRIBUTES) | kept_attributes(source);
    if (!SetFileInformationByHandle(handle, FileBasicInfo, &info, sizeof(info))) {
        return last_error();
    }
    return {};
}

std::error_code set_file_time(const std::string& path, FileTime mtime) {
    Handle handle(open_for_attributes(system_path(path), FILE_WRITE_ATTRIBUTES, false));
    if (!handle.valid()) {
        return last_error();
    }
    const FILETIME when = to_filetime(time_kept_at(path, mtime));
    if (!SetFileTime(handle.get(), nullptr, &when, &when)) {
        return last_error();
    }
    return handle.close() ? std::error_code() : last_error();
}

std::error_code copy_metadata(const FileStatus& src, const std::string& dest) {
    const std::wstring wide = system_path(dest);
    {
        // Times first: a read-only file still accepts them, but it is simpler not to rely on it.
        Handle handle(open_for_attributes(wide, FILE_WRITE_ATTRIBUTES, true));
        if (!handle.valid()) {
            return last_error();
        }
        const FILETIME access = to_filetime(src.atime);
        const FILETIME modified = to_filetime(time_kept_at(dest, src.mtime));
        if (!SetFileTime(handle.get(), nullptr, &access, &modified)) {
            return last_error();
        }
        if (!handle.close()) {
            return last_error();
        }
    }
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return last_error();
    }
    DWORD wanted = (attributes & ~KEPT_ATTRIBUTES) | kept_attributes(src);
    if (wanted != attributes) {
        if (wanted == 0) {
            wanted = FILE_ATTRIBUTE_NORMAL;
        }
        if (!SetFileAttributesW(wide.c_str(), wanted)) {
            return last_error();
        }
    }
    return {};
}

std::error_code copy_file_contents(const std::string& src_name, const std::string& dest_name,
                                   const CopyProgress& progress, FileStatus& src_status) {
    if (progress.anonymous != nullptr) {
        *progress.anonymous = false;
    }
    // Names inside held folders (OpenFolder): no folder above them can be renamed or removed
    // while they are held, so their paths lead where the folders were opened.
    const std::string src = progress.source_folder != nullptr
                                ? join_path(progress.source_folder->path(), src_name)
                                : src_name;
    const std::string dest = progress.dest_folder != nullptr
                                 ? join_path(progress.dest_folder->path(), dest_name)
                                 : dest_name;
    Handle input(
        progress.source_folder != nullptr
            ? CreateFileW(system_path(src).c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)
            : open_for_reading(src));
    if (!input.valid()) {
        return last_error();
    }
    ++status_calls;
    src_status = FileStatus{};
    if (std::error_code error = status_from_handle(input.get(), src_status)) {
        return error;
    }
    if (progress.source_folder != nullptr) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(input.get(), &info)) {
            return last_error();
        }
        // Opened itself, a link or junction put at the name is never followed (the name's
        // attributes too, for Wine, which follows a Unix link whatever it is asked).
        const DWORD attributes = GetFileAttributesW(system_path(src).c_str());
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
            (attributes != INVALID_FILE_ATTRIBUTES &&
             (attributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
            return std::make_error_code(std::errc::too_many_symbolic_link_levels);
        }
        if (progress.source_file_id != 0 &&
            to_size(info.nFileIndexHigh, info.nFileIndexLow) != progress.source_file_id) {
            return std::make_error_code(std::errc::no_such_device_or_address);
        }
    }
    // The times go over as the system gave them, whatever the year, and as they were before
    // the reads below, which may move the access time.
    FILE_BASIC_INFO source{};
    if (progress.copy_metadata &&
        !GetFileInformationByHandleEx(input.get(), FileBasicInfo, &source, sizeof(source))) {
        return last_error();
    }
    // A new file never opens a link or junction planted at its name: CREATE_NEW fails on any
    // existing name, and FILE_FLAG_OPEN_REPARSE_POINT keeps the call from following one.
    const DWORD disposition = progress.create_new ? CREATE_NEW : CREATE_ALWAYS;
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN |
                        (progress.create_new ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    Handle output(CreateFileW(system_path(dest).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              disposition, flags, nullptr));
    if (!output.valid()) {
        return last_error();
    }
    const std::size_t chunk = progress.chunk_size ? progress.chunk_size : (4u << 20);
    const DWORD chunk_bytes = static_cast<DWORD>(chunk > (1u << 30) ? (1u << 30) : chunk);
    std::vector<char> buffer(chunk_bytes);
    std::uint64_t written = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(input.get(), buffer.data(), chunk_bytes, &got, nullptr)) {
            return last_error();
        }
        if (got == 0) {
            break;
        }
        if (std::error_code error = write_all(output.get(), buffer.data(), got)) {
            return error;
        }
        written += got;
        if (progress.on_chunk && !progress.on_chunk(written)) {
            return std::make_error_code(std::errc::operation_canceled);
        }
    }
    if (progress.source_after != nullptr) {
        ++status_calls;
        *progress.source_after = FileStatus{};
        if (std::error_code error = status_from_handle(input.get(), *progress.source_after)) {
            return error;
        }
    }
    if (progress.copy_metadata) {
        // Times and the kept attributes go on through the open file, after its last write (a
        // write would move the time again); read-only binds later opens, not this one.
        FILE_BASIC_INFO info{};
        info.LastAccessTime = source.LastAccessTime;
        info.LastWriteTime = source.LastWriteTime;
        const FileTime given = win::to_unix_ns(FILETIME{
            source.LastWriteTime.LowPart, static_cast<DWORD>(source.LastWriteTime.HighPart)});
        if (const FileTime kept_time = time_kept_at(dest, given); kept_time != given) {
            const FILETIME kept = to_filetime(kept_time);
            info.LastWriteTime.LowPart = kept.dwLowDateTime;
            info.LastWriteTime.HighPart = static_cast<LONG>(kept.dwHighDateTime);
        }
        info.FileAttributes = FILE_ATTRIBUTE_ARCHIVE | kept_attributes(src_status);
        if (!SetFileInformationByHandle(output.get(), FileBasicInfo, &info, sizeof(info))) {
            return last_error();
        }
    }
    if (progress.flush && !FlushFileBuffers(output.get())) {
        return last_error();
    }
    if (!output.close()) {
        return last_error();
    }
    return {};
}

std::error_code flush_file_system(const std::string&) {
    // FlushFileBuffers on a volume handle needs administrator rights.
    return std::make_error_code(std::errc::not_supported);
}

bool can_flush_file_system() {
    return false;
}

namespace {

// "{path}.{16 hex digits}.tmp", created new (CREATE_NEW fails on any existing name, a link or
// junction included): a temporary file of this writer's own.
HANDLE create_unique_temporary(const std::string& path, std::wstring& wide_temporary,
                               DWORD attributes) {
    static thread_local std::random_device random;
    static constexpr char DIGITS[] = "0123456789abcdef";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = path + ".";
        for (int word = 0; word < 2; ++word) {
            const std::uint32_t bits = random();
            for (int shift = 28; shift >= 0; shift -= 4) {
                name += DIGITS[(bits >> shift) & 0xF];
            }
        }
        name += ".tmp";
        wide_temporary = system_path(name);
        HANDLE handle = CreateFileW(wide_temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    attributes, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            return handle;
        }
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
            return INVALID_HANDLE_VALUE;
        }
    }
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
}

}  // namespace

std::error_code write_file_atomic(const std::string& path, std::string_view data) {
    return write_file_atomic_streamed(path, [data](const WriteSink& sink) { return sink(data); });
}

std::error_code write_file_atomic_streamed(
    const std::string& path, const std::function<std::error_code(const WriteSink&)>& produce,
    bool hidden) {
    std::wstring wide_temporary;
    std::error_code error;
    {
        // The rename keeps the temporary file's attributes: hidden from its first byte on.
        Handle output(create_unique_temporary(
            path, wide_temporary, hidden ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL));
        if (!output.valid()) {
            return last_error();
        }
        error = produce([&](std::string_view piece) {
            return write_all(output.get(), piece.data(), piece.size());
        });
        if (!error && !FlushFileBuffers(output.get())) {
            error = last_error();
        }
        if (!output.close() && !error) {
            error = last_error();
        }
    }
    if (!error) {
        error = move_file(wide_temporary, system_path(path),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    }
    if (error) {
        DeleteFileW(wide_temporary.c_str());
    }
    return error;
}

namespace {

// Appends the rest of the file to data; file_too_large once data holds more than max_size.
std::error_code read_rest(HANDLE input, std::string& data, std::uint64_t max_size) {
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(input, buffer, sizeof(buffer), &got, nullptr)) {
            return last_error();
        }
        if (got == 0) {
            return {};
        }
        // The limit is tested after appending, so data can overshoot by up to one buffer before
        // the error. With a limit of 100000, the first 65536 bytes pass and the next full read
        // makes 131072, which fails.
        data.append(buffer, got);
        if (data.size() > max_size) {
            return std::make_error_code(std::errc::file_too_large);
        }
    }
}

// The information of an open file that is a regular file on a disk: a reparse point, a device
// or a pipe fails with not_supported, a folder with is_a_directory.
std::error_code regular_file_info(HANDLE input, BY_HANDLE_FILE_INFORMATION& info) {
    if (GetFileType(input) != FILE_TYPE_DISK || !GetFileInformationByHandle(input, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return std::make_error_code(std::errc::not_supported);
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::make_error_code(std::errc::is_a_directory);
    }
    return {};
}

}  // namespace

// Reads without a size limit. After a failed read, out keeps what had arrived, unlike
// read_regular_file, which changes out only on success.
std::error_code read_file(const std::string& path, std::string& out) {
    out.clear();
    Handle input(open_for_reading(path));
    if (!input.valid()) {
        return last_error();
    }
    LARGE_INTEGER size;
    // The size is only a hint that saves reallocations. If it cannot be had, or the file grows,
    // read_rest still reads to the end.
    if (GetFileSizeEx(input.get(), &size) && size.QuadPart > 0) {
        out.reserve(static_cast<std::size_t>(size.QuadPart));
    }
    return read_rest(input.get(), out, UINT64_MAX);
}

std::error_code read_regular_file(const std::string& path, std::string& out, std::uint64_t max_size,
                                  bool follow_links) {
    const DWORD flags = follow_links ? FILE_ATTRIBUTE_NORMAL : FILE_FLAG_OPEN_REPARSE_POINT;
    Handle input(CreateFileW(system_path(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr,
                             OPEN_EXISTING, flags, nullptr));
    if (!input.valid()) {
        return last_error();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (std::error_code error = regular_file_info(input.get(), info)) {
        return error;
    }
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // Checked before the reserve below, so an oversized file costs neither memory nor reading.
    if (size > max_size) {
        return std::make_error_code(std::errc::file_too_large);
    }
    std::string data;
    data.reserve(static_cast<std::size_t>(size));
    // The limit holds also for a file that grows while it is read.
    if (std::error_code error = read_rest(input.get(), data, max_size)) {
        return error;
    }
    out = std::move(data);
    return {};
}

std::error_code FileReader::open(const std::string& path, bool follow_links) {
    // A reader can be opened again without closing it first. After a failed open it is closed, and
    // no longer holds its former file.
    close();
    const DWORD flags = FILE_FLAG_SEQUENTIAL_SCAN |
                        (follow_links ? FILE_ATTRIBUTE_NORMAL : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE handle = CreateFileW(system_path(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr,
                                OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (std::error_code error = regular_file_info(handle, info)) {
        // The handle is not yet in _handle, so close() would not find it and it has to be closed
        // here.
        CloseHandle(handle);
        return error;
    }
    // The size is a snapshot from the time of opening; a file that grows or shrinks later does not
    // change it.
    _size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    _handle = reinterpret_cast<std::intptr_t>(handle);
    return {};
}

void FileReader::close() {
    // Resetting the handle below makes a second call harmless; without that, a later close could
    // hit an unrelated handle to which the system gave the same number.
    if (_handle != INVALID) {
        CloseHandle(reinterpret_cast<HANDLE>(_handle));
        _handle = INVALID;
    }
}

std::error_code FileReader::seek(std::uint64_t offset) {
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(reinterpret_cast<HANDLE>(_handle), to, nullptr, FILE_BEGIN)) {
        return last_error();
    }
    return {};
}

std::error_code empty_file(const std::string& path) {
    // Shared with every other opener, so that a run appending meanwhile is never refused.
    HANDLE handle = CreateFileW(system_path(path).c_str(), GENERIC_WRITE, SHARE_ALL, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    std::error_code error = regular_file_info(handle, info);
    LARGE_INTEGER start{};
    if (!error &&
        (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle))) {
        error = last_error();
    }
    CloseHandle(handle);
    return error;
}

// May deliver less than was asked for, and at most 1 GiB per call, so callers go on until got is 0
// without an error, which marks the end of the file. The reader must be open.
std::error_code FileReader::read(char* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    DWORD part = static_cast<DWORD>(size > (1u << 30) ? (1u << 30) : size);
    DWORD read = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(_handle), buffer, part, &read, nullptr)) {
        return last_error();
    }
    got = read;
    return {};
}

std::error_code append_file(const std::string& path, std::string_view data) {
    // Append access alone makes every write land at the end, even with other writers.
    Handle output(CreateFileW(system_path(path).c_str(), FILE_APPEND_DATA, SHARE_ALL, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!output.valid()) {
        return last_error();
    }
    // A pipe or a device (CON, NUL, COM1) where the log should be is not written to.
    if (GetFileType(output.get()) != FILE_TYPE_DISK) {
        return std::make_error_code(std::errc::not_supported);
    }
    // Data of up to 1 GiB is offered in a single WriteFile, so a log line normally lands whole
    // among those of other writers.
    if (std::error_code error = write_all(output.get(), data.data(), data.size())) {
        return error;
    }
    if (!output.close()) {
        return last_error();
    }
    return {};
}

std::string temp_dir() {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    // 0 is a failure, and a length beyond the size passed means that the path did not fit. Both
    // give an empty string, which the functions below that create temporary entries treat as an
    // error.
    if (length == 0 || length > MAX_PATH + 1) {
        return {};
    }
    std::wstring folder(buffer, length);
    // "C:\Temp\" loses its last separator; a drive root "C:\" keeps it.
    if (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) {
        folder.pop_back();
    }
    return narrow(folder);
}

void FileLock::release() {
    if (_handle != NONE) {
        // Closing the handle drops its lock too; unlocking first makes it immediate.
        HANDLE handle = reinterpret_cast<HANDLE>(_handle);
        // The range must be the one that lock_file and try_lock_file locked, one byte at offset 0;
        // UnlockFileEx does not release a differing range.
        OVERLAPPED whole{};
        UnlockFileEx(handle, 0, 1, 0, &whole);
        CloseHandle(handle);
        _handle = NONE;
    }
}

bool FileLock::same_file_at(const std::string& path) const {
    if (_handle == NONE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION held{};
    FileIdentity named;
    return GetFileInformationByHandle(reinterpret_cast<HANDLE>(_handle), &held) &&
           !file_identity(path, named, false) && named.device == held.dwVolumeSerialNumber &&
           named.file == to_size(held.nFileIndexHigh, held.nFileIndexLow);
}

void FileLock::release_and_remove(const std::string& path) {
    // The handle was opened without delete access, so the file goes once it is closed; a run
    // that opens it in that instant finds its lock gone from the name and tries again.
    const bool ours = same_file_at(path);
    release();
    if (ours) {
        (void)DeleteFileW(system_path(path).c_str());
    }
}

std::error_code lock_file(const std::string& path, FileLock& lock) {
    lock.release();
    HANDLE handle = CreateFileW(system_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    // The first byte's lock stands for the whole file; LockFileEx on a handle opened without
    // FILE_FLAG_OVERLAPPED waits until it is granted.
    OVERLAPPED first_byte{};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &first_byte)) {
        const std::error_code error = last_error();
        CloseHandle(handle);
        return error;
    }
    lock._handle = reinterpret_cast<std::intptr_t>(handle);
    return {};
}

std::error_code try_lock_file(const std::string& path, FileLock& lock) {
    lock.release();
    // FILE_FLAG_OPEN_REPARSE_POINT: a link planted at the name is opened itself and refused.
    HANDLE handle =
        CreateFileW(system_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, SHARE_ALL, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(handle);
        return std::make_error_code(std::errc::not_supported);
    }
    OVERLAPPED first_byte{};
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &first_byte)) {
        const DWORD code = GetLastError();
        CloseHandle(handle);
        if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
            return std::make_error_code(std::errc::resource_unavailable_try_again);
        }
        return win_error(code);
    }
    lock._handle = reinterpret_cast<std::intptr_t>(handle);
    return {};
}

namespace {

// Puts 16 hex digits between prefix and suffix, four from the low half of each random word, lowest
// first: 0x1234abcd adds "dcba". The name may still be taken, so the callers create it exclusively
// and retry.
std::string random_name(const std::string& prefix, const std::string& suffix) {
    std::random_device random;
    static const char DIGITS[] = "0123456789abcdef";
    std::string name = prefix;
    for (int i = 0; i < 4; ++i) {
        const unsigned bits = random();
        for (int j = 0; j < 4; ++j) {
            name += DIGITS[(bits >> (j * 4)) & 0xF];
        }
    }
    return name + suffix;
}

// The SID of the user this process runs as, in its text form ("S-1-5-21-...").
std::wstring current_user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    DWORD size = 0;
    // The first call only reports the size needed, since a SID varies in length. If it fails, size
    // stays 0 and the result is empty.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    std::wstring text;
    wchar_t* sid = nullptr;
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
        // The text is copied because ConvertSidToStringSidW allocates it with LocalAlloc, and the
        // matching LocalFree follows.
        text = sid;
        LocalFree(sid);
    }
    CloseHandle(token);
    return text;
}

}  // namespace

// Creates an empty file and leaves it closed, so that its name is reserved; deleting it is up to
// the caller. An empty folder_name means the user's temporary folder, and path is set only on
// success.
std::error_code create_temp_file(const std::string& prefix, const std::string& suffix,
                                 std::string& path, const std::string& folder_name) {
    const std::string folder = folder_name.empty() ? temp_dir() : folder_name;
    if (folder.empty()) {
        return last_error();
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = join_path(folder, random_name(prefix, suffix));
        HANDLE handle = CreateFileW(system_path(candidate).c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
            path = candidate;
            return {};
        }
        const DWORD code = GetLastError();
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
            return win_error(code);
        }
    }
    return win_error(ERROR_FILE_EXISTS);
}

// Works on the text of the path, which need not exist, and leaves links as they are, unlike
// resolve_final_path.
std::string absolute_path(std::string_view path) {
    return win::full_path(path);
}

std::string typed_path(std::string_view path) {
    if (path.empty()) {
        return {};
    }
    // The long form says "take these names as written".
    if (path.rfind("\\\\?\\", 0) == 0) {
        return normalize_path(path);
    }
    const std::wstring text = widen(path);
    DWORD size = GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
    std::wstring full;
    // The current folder may change between the two calls; try again with the larger size.
    while (size > 0) {
        full.assign(size, L'\0');
        const DWORD written = GetFullPathNameW(text.c_str(), size, full.data(), nullptr);
        if (written < size) {
            full.resize(written);
            break;
        }
        size = written;
    }
    if (size == 0 || full.empty()) {
        return win::full_path(path);
    }
    return normalize_path(narrow(full));
}

std::error_code create_private_temp_dir(const std::string& prefix, std::string& path) {
    const std::string folder = temp_dir();
    const std::wstring user = current_user_sid();
    if (folder.empty() || user.empty()) {
        return last_error();
    }
    // Protected from the parent's entries: full control for this user and the system alone,
    // inherited by what is made inside.
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        return last_error();
    }
    // The descriptor goes in with the creation itself, so there is no moment at which the folder
    // exists with the permissions inherited from its parent.
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    // Starting with an error keeps the loop going and is also the answer when all 100 names are
    // taken. Success clears it, which ends the loop.
    std::error_code error = win_error(ERROR_ALREADY_EXISTS);
    for (int attempt = 0; attempt < 100 && error; ++attempt) {
        const std::string candidate = join_path(folder, random_name(prefix, ""));
        if (CreateDirectoryW(system_path(candidate).c_str(), &attributes)) {
            path = candidate;
            error.clear();
        } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
            // Any other failure would repeat with each name. The loop is left with break, not
            // return, because the descriptor still has to be freed below.
            error = last_error();
            break;
        }
    }
    LocalFree(descriptor);
    return error;
}

// Pins a file for as long as the object is open and records its identity for same_file_at. A link
// at the path is opened itself and then refused, so what is held is the file at that very name.
std::error_code HeldFile::open(const std::string& path) {
    close();
    // Others may read it (the installer's own start does), but not write, rename or delete it.
    HANDLE handle =
        CreateFileW(system_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return last_error();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        CloseHandle(handle);
        return win_error(ERROR_INVALID_PARAMETER);
    }
    _handle = reinterpret_cast<std::intptr_t>(handle);
    // The volume's serial number and the file's index together name a file regardless of its path.
    // The index is built from two halves: high 2 and low 5 give 0x200000005.
    _device = info.dwVolumeSerialNumber;
    _file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return {};
}

// The recorded identity stays in place after closing, which does no harm, as same_file_at asks
// is_open() first.
void HeldFile::close() {
    if (is_open()) {
        CloseHandle(reinterpret_cast<HANDLE>(_handle));
        _handle = INVALID;
    }
}

// Tells whether path still names the held file, by identity and not by content: an identical copy
// put in its place gives false. A link to the held file gives false too, since the link itself is
// opened, and so does a path that cannot be opened.
bool HeldFile::same_file_at(const std::string& path) const {
    if (!is_open()) {
        return false;
    }
    // Attributes only: such an open is never refused by the held handle's sharing.
    HANDLE handle = CreateFileW(system_path(path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool same =
        GetFileInformationByHandle(handle, &info) && info.dwVolumeSerialNumber == _device &&
        ((static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow) == _file_id;
    CloseHandle(handle);
    return same;
}

}  // namespace trovalen::platform
