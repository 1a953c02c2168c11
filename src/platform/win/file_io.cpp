// Reading and writing whole files on Windows, and atomic replacement.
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

std::error_code read_file(const std::string& path, std::string& out) {
    out.clear();
    Handle input(open_for_reading(path));
    if (!input.valid()) {
        return last_error();
    }
    LARGE_INTEGER size;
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
        CloseHandle(handle);
        return error;
    }
    _size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    _handle = reinterpret_cast<std::intptr_t>(handle);
    return {};
}

void FileReader::close() {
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
    if (std::error_code error = write_all(output.get(), data.data(), data.size())) {
        return error;
    }
    if (!output.close()) {
        return last_error();
    }
    return {};
}

}  // namespace trovalen::platform
