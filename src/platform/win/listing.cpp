// Listing and status of files and folders on Windows: wide-character Win32 calls on the "\\?\"
// form of every path (win/common.h), so no name is rewritten by the system and no length limit
// applies.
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

std::error_code list_directory(const std::string& path, std::vector<DirEntry>& out,
                               const ListOptions& options) {
    (void)options;  // the listing carries size and time anyway, at no extra cost
    out.clear();
    std::wstring pattern = system_path(path);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') {
        pattern += L'\\';
    }
    pattern += L'*';
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE) {
        const std::error_code error = last_error();
        // A drive root that holds nothing has no "." entry either.
        const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
        if (error.value() == ERROR_FILE_NOT_FOUND && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return {};
        }
        if (error.value() == ERROR_FILE_NOT_FOUND) {
            return win_error(ERROR_PATH_NOT_FOUND);
        }
        return error;
    }
    do {
        const std::wstring_view name(data.cFileName);
        if (name == L"." || name == L"..") {
            continue;
        }
        DirEntry entry;
        entry.name = narrow(name);
        const DWORD tag =
            (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
        entry.type = type_of(data.dwFileAttributes, tag);
        entry.reparse_point = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        if (entry.type == EntryType::file || entry.type == EntryType::folder) {
            entry.has_status = true;
            entry.size =
                entry.type == EntryType::file ? to_size(data.nFileSizeHigh, data.nFileSizeLow) : 0;
            entry.mtime = to_unix_ns(data.ftLastWriteTime);
        }
        out.push_back(std::move(entry));
    } while (FindNextFileW(find, &data));
    const DWORD end = GetLastError();
    FindClose(find);
    if (end != ERROR_NO_MORE_FILES) {
        return win_error(end);
    }
    return {};
}

std::error_code file_status(const std::string& path, FileStatus& out, bool follow_links) {
    ++status_calls;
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
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(length + 1);
    }
    if (buffer.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        buffer = L"\\\\" + buffer.substr(8);
    } else if (buffer.rfind(L"\\\\?\\", 0) == 0) {
        buffer = buffer.substr(4);
    }
    out = narrow(buffer);
    return {};
}

}  // namespace trovalen::platform
