// Helpers shared by the files of the Windows file layer: status filling, the counter of
// status calls, opening, writing and the retried rename.

#pragma once

#include "platform/win/common.h"

#include <atomic>
#include <cstdint>
#include <iterator>
#include <string>
#include <system_error>

#include "platform/files.h"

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

namespace files_internal {

inline std::atomic<std::uint64_t> status_calls{0};

inline std::uint64_t to_size(DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

inline EntryType type_of(DWORD attributes, DWORD reparse_tag) {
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

inline void fill_status(FileStatus& out, DWORD attributes, DWORD reparse_tag, const FILETIME& mtime,
                        const FILETIME& atime, DWORD size_high, DWORD size_low) {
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
inline constexpr DWORD KEPT_ATTRIBUTES =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

inline DWORD kept_attributes(const FileStatus& status) {
    return (status.read_only ? FILE_ATTRIBUTE_READONLY : 0) |
           (status.hidden ? FILE_ATTRIBUTE_HIDDEN : 0) |
           (status.system ? FILE_ATTRIBUTE_SYSTEM : 0);
}

// The reparse tag of a path that carries the attribute; the listing entry of the path itself
// holds it. 0 when it cannot be read (a drive root has no listing entry).
inline DWORD reparse_tag_of(const std::wstring& path) {
    WIN32_FIND_DATAW data;
    HANDLE find =
        FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        return 0;
    }
    FindClose(find);
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
}

inline std::error_code status_from_handle(HANDLE handle, FileStatus& out) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) {
        return last_error();
    }
    // The handle is the target itself, so a reparse attribute left here is not a link's.
    fill_status(out, info.dwFileAttributes, 0, info.ftLastWriteTime, info.ftLastAccessTime,
                info.nFileSizeHigh, info.nFileSizeLow);
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof(basic))) {
        FILETIME changed;
        changed.dwLowDateTime = basic.ChangeTime.LowPart;
        changed.dwHighDateTime = static_cast<DWORD>(basic.ChangeTime.HighPart);
        out.change_time = to_unix_ns(changed);
    }
    return {};
}

inline HANDLE open_for_attributes(const std::wstring& path, DWORD access, bool follow_links) {
    return CreateFileW(
        path.c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

// Reading a file never keeps another program from writing, renaming or deleting it.
inline HANDLE open_for_reading(const std::string& path) {
    return CreateFileW(system_path(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                       FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

inline std::error_code write_all(HANDLE handle, const char* data, std::size_t size) {
    while (size > 0) {
        const DWORD part = static_cast<DWORD>(size > (1u << 30) ? (1u << 30) : size);
        DWORD written = 0;
        if (!WriteFile(handle, data, part, &written, nullptr)) {
            return last_error();
        }
        if (written == 0) {
            return win_error(ERROR_WRITE_FAULT);
        }
        data += written;
        size -= written;
    }
    return {};
}

// A file just written is often held for a moment by a virus scanner or the search indexer, which
// makes a rename of it, or over the file it replaces, fail with a sharing violation (or access
// denied, for a replaced file held without delete sharing). Such a failure is tried again for a
// little over a second; a target that refuses for good (read-only, a folder) is not.
inline constexpr DWORD RENAME_PAUSES_MS[] = {20, 50, 100, 200, 400, 800};

inline bool may_pass(DWORD code, const std::wstring& to) {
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

inline std::error_code move_file(const std::wstring& wide_from, const std::wstring& wide_to,
                                 DWORD flags) {
    for (std::size_t attempt = 0;; ++attempt) {
        if (MoveFileExW(wide_from.c_str(), wide_to.c_str(), flags)) {
            return {};
        }
        const DWORD code = GetLastError();
        if (attempt == std::size(RENAME_PAUSES_MS) || !may_pass(code, wide_to)) {
            return win_error(code == 0 ? ERROR_GEN_FAILURE : code);
        }
        Sleep(RENAME_PAUSES_MS[attempt]);
    }
}

}  // namespace files_internal

}  // namespace trovalen::platform
