// Locks, held files and temporary files and folders on Windows.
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

std::string temp_dir() {
    wchar_t buffer[MAX_PATH + 2];
    const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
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
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    std::wstring text;
    wchar_t* sid = nullptr;
    if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
        text = sid;
        LocalFree(sid);
    }
    CloseHandle(token);
    return text;
}

}  // namespace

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
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, FALSE};
    std::error_code error = win_error(ERROR_ALREADY_EXISTS);
    for (int attempt = 0; attempt < 100 && error; ++attempt) {
        const std::string candidate = join_path(folder, random_name(prefix, ""));
        if (CreateDirectoryW(system_path(candidate).c_str(), &attributes)) {
            path = candidate;
            error.clear();
        } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
            error = last_error();
            break;
        }
    }
    LocalFree(descriptor);
    return error;
}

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
    _device = info.dwVolumeSerialNumber;
    _file_id = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return {};
}

void HeldFile::close() {
    if (is_open()) {
        CloseHandle(reinterpret_cast<HANDLE>(_handle));
        _handle = INVALID;
    }
}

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
