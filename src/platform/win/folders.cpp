// Folders on Windows: creating, renaming, linking and removing entries, and open folders.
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
#include "platform/win/files_internal.h"

namespace trovalen::platform {

using namespace files_internal;

std::error_code create_directories(const std::string& path) {
    const std::string normal = normalize_path(path);
    const std::wstring wide = system_path(normal);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? std::error_code()
                                                       : win_error(ERROR_ALREADY_EXISTS);
    }
    const std::string parent = parent_path(normal);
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

std::error_code create_directories_beneath(const std::string& root, const std::string& path,
                                           bool& made) {
    made = false;
    const std::string normal_root = normalize_path(root);
    const std::optional<std::string> relative = relative_path(normalize_path(path), normal_root);
    if (!relative) {
        return std::make_error_code(std::errc::invalid_argument);
    }
    if (!is_directory(normal_root)) {
        if (std::error_code error = create_directories(normal_root)) {
            return error;
        }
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
                made_here = true;
            } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
                return last_error();
            }
            attributes = GetFileAttributesW(wide.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES) {
                return last_error();
            }
        }
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            return std::make_error_code(std::errc::too_many_symbolic_link_levels);
        }
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return std::make_error_code(std::errc::not_a_directory);
        }
        made = made_here;
    }
    return {};
}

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

}  // namespace trovalen::platform
