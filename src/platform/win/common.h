// Helpers shared by the Windows implementation files of the platform layer; private to it.
//
// Everything outside this layer is UTF-8; every Win32 call here takes and gives UTF-16. Errors
// are the system's own codes, whose message() is the system's text and which compare equal to
// the portable std::errc conditions.
#pragma once

// Windows 10 is the oldest system the program runs on; it brings the precise clock and the
// handle list for child processes.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file_time.h"
#include "platform/process.h"

namespace trovalen::platform::win {

inline std::wstring widen(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

inline std::string narrow(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int size = static_cast<int>(wide.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, text.data(), length, nullptr, nullptr);
    return text;
}

// The system's text for a code in UTF-8 (the C runtime's own gives the ANSI code page), in the
// given language or, for 0, in the thread's and then the user's, without its final period; "" when
// there is none. A module's own message table, when given, is looked in first (WinHTTP keeps its
// texts there).
std::string system_message(DWORD code, DWORD language = 0, HMODULE module = nullptr);
// The system's code as an error, whose message() is system_message(); sharing and lock
// violations compare as permission_denied.
std::error_code win_error(DWORD code);
// GetLastError() as an error (a failure that set no code still fails).
std::error_code last_error();

class Handle {
public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : _handle(handle) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return _handle; }
    bool valid() const { return _handle != INVALID_HANDLE_VALUE && _handle != nullptr; }
    void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
        if (valid()) {
            CloseHandle(_handle);
        }
        _handle = handle;
    }
    // Closes now and tells whether closing worked (buffered writes can fail here).
    bool close() {
        const bool ok = !valid() || CloseHandle(_handle);
        _handle = INVALID_HANDLE_VALUE;
        return ok;
    }

private:
    HANDLE _handle;
};

// FILETIME counts 100 ns steps since 1601-01-01 UTC.
constexpr std::int64_t EPOCH_DIFFERENCE_TICKS = 116444736000000000LL;

// Seconds from 1601-01-01 to the Unix epoch.
constexpr std::int64_t EPOCH_DIFFERENCE_SECONDS = EPOCH_DIFFERENCE_TICKS / 10'000'000;

inline FileTime to_unix_ns(const FILETIME& time) {
    // FILETIME is unsigned; the system never gives a value past the signed range.
    const auto ticks = static_cast<std::int64_t>(
        ((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime) &
        0x7FFFFFFFFFFFFFFFULL);
    return file_time_from(ticks / 10'000'000 - EPOCH_DIFFERENCE_SECONDS,
                          (ticks % 10'000'000) * 100);
}

inline FILETIME to_filetime(FileTime unix_ns) {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    file_time_parts(unix_ns, seconds, nanoseconds);
    // FILETIME holds 1601 to the year 30828: earlier times are held at 1601, later at the end.
    constexpr std::int64_t LAST_SECONDS = 0x7FFFFFFFFFFFFFFFLL / 10'000'000 - 1;
    std::int64_t since_1601 = seconds + EPOCH_DIFFERENCE_SECONDS;
    std::int64_t ticks = 0;
    if (since_1601 >= 0) {
        since_1601 = since_1601 > LAST_SECONDS ? LAST_SECONDS : since_1601;
        ticks = since_1601 * 10'000'000 + nanoseconds / 100;
    }
    const auto bits = static_cast<std::uint64_t>(ticks);
    FILETIME result;
    result.dwLowDateTime = static_cast<DWORD>(bits & 0xFFFFFFFFu);
    result.dwHighDateTime = static_cast<DWORD>(bits >> 32);
    return result;
}

inline constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The path made absolute from the current folder and normalised, by the lexical rules alone
// (names ending in a dot or a blank, and device names like "CON", stay names).
std::string full_path(std::string_view path);
// The form of a path handed to the system for every file operation: absolute, in the "\\?\"
// form ("\\?\UNC\" for shares), which the system takes without rewriting it, so "CON",
// "nul.txt", "name " and "trail." are files like any other and no length limit applies.
std::wstring system_path(const std::string& path);
// The form of a program's path for starting it (it is also the child's first argument):
// backslashes, and the "\\?\" form only beyond the classic length limit.
std::wstring program_path(const std::string& path);

std::wstring environment_value(const wchar_t* name);

// A command line that CommandLineToArgvW and the C runtime read back as program and arguments.
std::wstring command_line(const std::wstring& program, const std::vector<std::string>& arguments);

// Runs a program with its standard output and error collected, with CreateProcessW's flags
// (process.cpp).
std::error_code run_with_output(const std::string& program,
                                const std::vector<std::string>& arguments, DWORD flags,
                                ProcessResult& result);

}  // namespace trovalen::platform::win
