// The platform layer on Windows: wide-character Win32 calls throughout. Paths arrive as UTF-8
// and go to the system as UTF-16; absolute paths too long for the classic limit get the "\\?\"
// prefix, which also switches off the system's own normalisation, so they are normalised first.
// Errors are the system's own codes, whose message() is the system's text and which compare
// equal to the portable std::errc conditions.
#include "platform/platform_win_text.h"
// The headers below need windows.h, which platform_win_text.h brings, first.
#include <shellapi.h>
#include <shlobj.h>
#include <softpub.h>
#include <winhttp.h>
#include <wintrust.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace trovalen::platform {

using win::narrow;
using win::widen;

namespace {

std::atomic<std::uint64_t> status_calls{0};

// The system's codes and texts, as std::system_category() gives them, with two changes: a file
// that another program holds open (a sharing or lock violation) is denied access, as the
// system's own C runtime and most programs report it; and the socket errors that WinHTTP can
// pass on compare as the network conditions they are.
class Win32Category : public std::error_category {
public:
    const char* name() const noexcept override { return "win32"; }
    std::string message(int code) const override { return std::system_category().message(code); }
    std::error_condition default_error_condition(int code) const noexcept override {
        switch (code) {
            case ERROR_SHARING_VIOLATION:
            case ERROR_LOCK_VIOLATION:
                return std::errc::permission_denied;
            case WSAETIMEDOUT:
                return std::errc::timed_out;
            case WSAECONNREFUSED:
                return std::errc::connection_refused;
            case WSAECONNRESET:
                return std::errc::connection_reset;
            case WSAEHOSTUNREACH:
                return std::errc::host_unreachable;
            case WSAENETUNREACH:
                return std::errc::network_unreachable;
            default:
                return std::system_category().default_error_condition(code);
        }
    }
};

const Win32Category& win32_category() {
    static const Win32Category category;
    return category;
}

std::error_code win_error(DWORD code) {
    return {static_cast<int>(code), win32_category()};
}

std::error_code last_error() {
    const DWORD code = GetLastError();
    return win_error(code == 0 ? ERROR_GEN_FAILURE : code);
}

// WinHTTP's own error codes (12000 and up) have their texts in winhttp.dll, not in the system's
// message table, so they get a category that looks there.
class WinHttpCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "winhttp"; }
    std::string message(int code) const override {
        wchar_t* buffer = nullptr;
        const DWORD length =
            FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                               FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), static_cast<DWORD>(code), 0,
                           reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        std::wstring text = length ? std::wstring(buffer, length) : std::wstring();
        LocalFree(buffer);
        while (!text.empty() &&
               (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
            text.pop_back();
        }
        if (!text.empty()) {
            return narrow(text);
        }
        // Windows' own texts for the failures a download meets most, for systems whose
        // winhttp.dll carries no message table (Wine's).
        switch (code) {
            case ERROR_WINHTTP_TIMEOUT:
                return "The operation timed out";
            case ERROR_WINHTTP_NAME_NOT_RESOLVED:
                return "The server name or address could not be resolved";
            case ERROR_WINHTTP_CANNOT_CONNECT:
                return "A connection with the server could not be established";
            case ERROR_WINHTTP_CONNECTION_ERROR:
                return "The connection with the server was terminated abnormally";
            default:
                return "WinHTTP error " + std::to_string(code);
        }
    }
    std::error_condition default_error_condition(int code) const noexcept override {
        switch (code) {
            case ERROR_WINHTTP_TIMEOUT:
                return std::errc::timed_out;
            case ERROR_WINHTTP_CANNOT_CONNECT:
                return std::errc::connection_refused;
            case ERROR_WINHTTP_OPERATION_CANCELLED:
                return std::errc::operation_canceled;
            case ERROR_WINHTTP_NAME_NOT_RESOLVED:
                return std::errc::host_unreachable;
            default:
                return {code, *this};
        }
    }
};

const WinHttpCategory& winhttp_category() {
    static const WinHttpCategory category;
    return category;
}

std::error_code http_error() {
    const DWORD code = GetLastError();
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
        return {static_cast<int>(code), winhttp_category()};
    }
    return last_error();
}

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

// Beyond this length an absolute path needs the "\\?\" form (MAX_PATH less room for a
// file name that the system may append, as for folders).
constexpr std::size_t LONG_PATH_FROM = MAX_PATH - 12;

std::wstring system_path(const std::string& path) {
    if (path.size() < LONG_PATH_FROM || !is_absolute_path(path)) {
        std::wstring wide = widen(path);
        for (wchar_t& c : wide) {
            if (c == L'/') {
                c = L'\\';
            }
        }
        return wide;
    }
    const std::string normal = normalize_path(path);
    if (normal.rfind("\\\\?\\", 0) == 0 || normal.rfind("\\\\.\\", 0) == 0) {
        return widen(normal);
    }
    if (normal.rfind("\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + widen(normal.substr(2));
    }
    return L"\\\\?\\" + widen(normal);
}

// FILETIME counts 100 ns steps since 1601-01-01 UTC.
constexpr std::int64_t EPOCH_DIFFERENCE_TICKS = 116444736000000000LL;

FileTime to_unix_ns(const FILETIME& time) {
    const std::int64_t ticks = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    return (ticks - EPOCH_DIFFERENCE_TICKS) * 100;
}

FILETIME to_filetime(FileTime unix_ns) {
    // Floor division, so times before 1970 round towards the past like the positive ones.
    std::int64_t ticks = unix_ns / 100;
    if (unix_ns % 100 < 0) {
        --ticks;
    }
    ticks += EPOCH_DIFFERENCE_TICKS;
    const auto bits = static_cast<std::uint64_t>(ticks < 0 ? 0 : ticks);
    FILETIME result;
    result.dwLowDateTime = static_cast<DWORD>(bits & 0xFFFFFFFFu);
    result.dwHighDateTime = static_cast<DWORD>(bits >> 32);
    return result;
}

std::uint64_t to_size(DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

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
    out.type = type_of(attributes, reparse_tag);
    out.size = out.type == EntryType::file ? to_size(size_high, size_low) : 0;
    out.mtime = to_unix_ns(mtime);
    out.atime = to_unix_ns(atime);
    out.permissions = 0;
    out.read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    out.reparse_point = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The reparse tag of a path that carries the attribute; the listing entry of the path itself
// holds it. 0 when it cannot be read (a drive root has no listing entry).
DWORD reparse_tag_of(const std::wstring& path) {
    WIN32_FIND_DATAW data;
    HANDLE find =
        FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
        return 0;
    }
    FindClose(find);
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
}

std::error_code status_from_handle(HANDLE handle, FileStatus& out) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info)) {
        return last_error();
    }
    // The handle is the target itself, so a reparse attribute left here is not a link's.
    fill_status(out, info.dwFileAttributes, 0, info.ftLastWriteTime, info.ftLastAccessTime,
                info.nFileSizeHigh, info.nFileSizeLow);
    return {};
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE open_for_attributes(const std::wstring& path, DWORD access, bool follow_links) {
    return CreateFileW(
        path.c_str(), access, SHARE_ALL, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
}

// Reading a file never keeps another program from writing, renaming or deleting it.
HANDLE open_for_reading(const std::string& path) {
    return CreateFileW(system_path(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                       FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

std::error_code write_all(HANDLE handle, const char* data, std::size_t size) {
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

std::wstring environment_value(const wchar_t* name) {
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) {
        return {};
    }
    std::wstring value(size, L'\0');
    size = GetEnvironmentVariableW(name, value.data(), size);
    value.resize(size);
    return value;
}

constexpr wchar_t SHELL_FOLDERS_KEY[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr wchar_t RUN_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t RUN_VALUE[] = L"Trovalen";

std::optional<std::wstring> registry_text(HKEY root, const wchar_t* key, const wchar_t* value) {
    DWORD bytes = 0;
    if (RegGetValueW(root, key, value, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (RegGetValueW(root, key, value, RRF_RT_REG_SZ, nullptr, text.data(), &bytes) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    text.resize(wcsnlen(text.c_str(), text.size()));
    return text;
}

// One argument in the form that CommandLineToArgvW and the C runtime read back unchanged:
// quoted when it holds blanks or quotes (or is empty); a quote is escaped with a backslash, and
// backslashes are doubled only where they come before a quote.
void append_argument(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// The program name is read by other rules (up to the next quote, no escapes); a Windows file
// name cannot hold a quote, so quoting it whole is always right.
std::wstring command_line(const std::wstring& program, const std::vector<std::string>& arguments) {
    std::wstring line = L"\"" + program + L"\"";
    for (const std::string& argument : arguments) {
        line += L' ';
        append_argument(line, widen(argument));
    }
    return line;
}

bool has_extension(const std::wstring& name) {
    const std::size_t dot = name.rfind(L'.');
    const std::size_t separator = name.find_last_of(L"\\/");
    return dot != std::wstring::npos && (separator == std::wstring::npos || dot > separator);
}

// A bare program name ("powershell") is looked up in the folders of PATH only. CreateProcessW's
// own search would look in the current folder first, where a file of that name could be
// planted.
std::error_code find_program(const std::string& program, std::wstring& found) {
    std::wstring name = widen(program);
    if (name.find_first_of(L"\\/:") != std::wstring::npos) {
        found = system_path(program);
        return {};
    }
    std::vector<std::wstring> candidates;
    if (has_extension(name)) {
        candidates.push_back(name);
    } else {
        candidates.push_back(name + L".exe");
        candidates.push_back(name + L".com");
    }
    const std::wstring path = environment_value(L"PATH");
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(L';', start);
        if (end == std::wstring::npos) {
            end = path.size();
        }
        std::wstring folder = path.substr(start, end - start);
        start = end + 1;
        if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"') {
            folder = folder.substr(1, folder.size() - 2);
        }
        if (folder.empty() || !is_absolute_path(narrow(folder))) {
            continue;
        }
        for (const std::wstring& candidate : candidates) {
            std::wstring full = folder;
            if (full.back() != L'\\' && full.back() != L'/') {
                full += L'\\';
            }
            full += candidate;
            const DWORD attributes = GetFileAttributesW(full.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                found = full;
                return {};
            }
        }
    }
    return win_error(ERROR_FILE_NOT_FOUND);
}

struct ProcessStart {
    DWORD flags = 0;
    HANDLE output = nullptr;  // standard output and error of the child, or none
};

// Starts a process; only the handles named here are inherited, so two processes started at
// once from different threads never hold each other's pipe ends open.
std::error_code create_process(const std::string& program,
                               const std::vector<std::string>& arguments, const ProcessStart& start,
                               PROCESS_INFORMATION& process) {
    std::wstring application;
    if (std::error_code error = find_program(program, application)) {
        return error;
    }
    std::wstring line = command_line(application, arguments);

    STARTUPINFOEXW info{};
    info.StartupInfo.cb = sizeof(info);
    Handle null_input;
    std::vector<char> attribute_buffer;
    HANDLE inherited[2] = {nullptr, nullptr};
    BOOL inherit = FALSE;
    DWORD flags = start.flags | CREATE_UNICODE_ENVIRONMENT;
    if (start.output) {
        SECURITY_ATTRIBUTES security{sizeof(security), nullptr, TRUE};
        null_input.reset(
            CreateFileW(L"NUL", GENERIC_READ, SHARE_ALL, &security, OPEN_EXISTING, 0, nullptr));
        if (!null_input.valid()) {
            return last_error();
        }
        info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        info.StartupInfo.hStdInput = null_input.get();
        info.StartupInfo.hStdOutput = start.output;
        info.StartupInfo.hStdError = start.output;
        inherited[0] = start.output;
        inherited[1] = null_input.get();
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attribute_buffer.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            return last_error();
        }
        info.lpAttributeList = list;
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                       sizeof(inherited), nullptr, nullptr)) {
            const std::error_code error = last_error();
            DeleteProcThreadAttributeList(list);
            return error;
        }
        flags |= EXTENDED_STARTUPINFO_PRESENT;
        inherit = TRUE;
    }
    const BOOL created = CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, inherit,
                                        flags, nullptr, nullptr, &info.StartupInfo, &process);
    const std::error_code error = created ? std::error_code() : last_error();
    if (info.lpAttributeList) {
        DeleteProcThreadAttributeList(info.lpAttributeList);
    }
    return error;
}

std::error_code run_with_output(const std::string& program,
                                const std::vector<std::string>& arguments, DWORD flags,
                                ProcessResult& result) {
    result = ProcessResult{};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    SECURITY_ATTRIBUTES security{sizeof(security), nullptr, TRUE};
    if (!CreatePipe(&read_end, &write_end, &security, 0)) {
        return last_error();
    }
    Handle reader(read_end);
    Handle writer(write_end);
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

    PROCESS_INFORMATION process{};
    ProcessStart start;
    start.flags = flags;
    start.output = write_end;
    if (std::error_code error = create_process(program, arguments, start, process)) {
        return error;
    }
    Handle process_handle(process.hProcess);
    Handle thread_handle(process.hThread);
    // Our copy of the write end must go, or the pipe never reports its end.
    writer.reset();

    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(reader.get(), buffer, sizeof(buffer), &got, nullptr) && got > 0) {
        result.output.append(buffer, got);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(process.hProcess, &exit_code)) {
        return last_error();
    }
    result.exit_code = static_cast<int>(exit_code);
    return {};
}

class ComScope {
public:
    ComScope()
        : _initialised(SUCCEEDED(
              CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
    ~ComScope() {
        if (_initialised) {
            CoUninitialize();
        }
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    bool _initialised;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Files and folders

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

bool exists(const std::string& path) {
    FileStatus status;
    return !file_status(path, status, true);
}

bool is_directory(const std::string& path) {
    FileStatus status;
    return !file_status(path, status, true) && status.type == EntryType::folder;
}

std::uint64_t status_call_count() {
    return status_calls.load();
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

std::error_code rename_replace(const std::string& from, const std::string& to) {
    if (!MoveFileExW(system_path(from).c_str(), system_path(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING)) {
        return last_error();
    }
    return {};
}

std::error_code rename_no_replace(const std::string& from, const std::string& to) {
    if (!MoveFileExW(system_path(from).c_str(), system_path(to).c_str(), 0)) {
        const std::error_code error = last_error();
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

std::error_code copy_metadata(const FileStatus& src, const std::string& dest) {
    const std::wstring wide = system_path(dest);
    {
        // Times first: a read-only file still accepts them, but it is simpler not to rely on it.
        Handle handle(open_for_attributes(wide, FILE_WRITE_ATTRIBUTES, true));
        if (!handle.valid()) {
            return last_error();
        }
        const FILETIME access = to_filetime(src.atime);
        const FILETIME modified = to_filetime(src.mtime);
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
    DWORD wanted = src.read_only ? (attributes | FILE_ATTRIBUTE_READONLY)
                                 : (attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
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

std::error_code copy_file_contents(const std::string& src, const std::string& dest,
                                   const CopyProgress& progress, FileStatus& src_status) {
    Handle input(open_for_reading(src));
    if (!input.valid()) {
        return last_error();
    }
    ++status_calls;
    src_status = FileStatus{};
    if (std::error_code error = status_from_handle(input.get(), src_status)) {
        return error;
    }
    Handle output(CreateFileW(system_path(dest).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                              nullptr));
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
    if (progress.copy_metadata) {
        // Times and the read-only attribute go on through the open file, after its last write
        // (a write would move the time again); the attribute binds later opens, not this one.
        FILE_BASIC_INFO info{};
        const FILETIME access = to_filetime(src_status.atime);
        const FILETIME modified = to_filetime(src_status.mtime);
        info.LastAccessTime.LowPart = access.dwLowDateTime;
        info.LastAccessTime.HighPart = static_cast<LONG>(access.dwHighDateTime);
        info.LastWriteTime.LowPart = modified.dwLowDateTime;
        info.LastWriteTime.HighPart = static_cast<LONG>(modified.dwHighDateTime);
        info.FileAttributes =
            FILE_ATTRIBUTE_ARCHIVE | (src_status.read_only ? FILE_ATTRIBUTE_READONLY : 0);
        if (!SetFileInformationByHandle(output.get(), FileBasicInfo, &info, sizeof(info))) {
            return last_error();
        }
    }
    if (!output.close()) {
        return last_error();
    }
    return {};
}

std::error_code write_file_atomic(const std::string& path, std::string_view data) {
    const std::string temporary = path + ".tmp";
    const std::wstring wide_temporary = system_path(temporary);
    std::error_code error;
    {
        Handle output(CreateFileW(wide_temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!output.valid()) {
            return last_error();
        }
        error = write_all(output.get(), data.data(), data.size());
        if (!error && !FlushFileBuffers(output.get())) {
            error = last_error();
        }
        if (!output.close() && !error) {
            error = last_error();
        }
    }
    if (!error && !MoveFileExW(wide_temporary.c_str(), system_path(path).c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        error = last_error();
    }
    if (error) {
        DeleteFileW(wide_temporary.c_str());
    }
    return error;
}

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
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(input.get(), buffer, sizeof(buffer), &got, nullptr)) {
            return last_error();
        }
        if (got == 0) {
            return {};
        }
        out.append(buffer, got);
    }
}

std::error_code append_file(const std::string& path, std::string_view data) {
    // Append access alone makes every write land at the end, even with other writers.
    Handle output(CreateFileW(system_path(path).c_str(), FILE_APPEND_DATA, SHARE_ALL, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!output.valid()) {
        return last_error();
    }
    if (std::error_code error = write_all(output.get(), data.data(), data.size())) {
        return error;
    }
    if (!output.close()) {
        return last_error();
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// User folders and the desktop

std::string home_dir() {
    const std::wstring profile = environment_value(L"USERPROFILE");
    if (!profile.empty()) {
        return narrow(profile);
    }
    wchar_t buffer[MAX_PATH];
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, buffer))) {
        return narrow(buffer);
    }
    return {};
}

std::string desktop_dir() {
    // The value names the folder the desktop has been redirected to, where it has been; it is
    // used as it is read, and read anew each time.
    if (std::optional<std::wstring> desktop =
            registry_text(HKEY_CURRENT_USER, SHELL_FOLDERS_KEY, L"Desktop");
        desktop && !desktop->empty()) {
        return narrow(*desktop);
    }
    return join_path(home_dir(), "Desktop");
}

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

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    SetConsoleOutputCP(CP_UTF8);
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc)
                        : std::vector<std::string>();
    }
    std::vector<std::string> arguments;
    for (int i = 1; i < count; ++i) {
        arguments.push_back(win::narrow(wide[i]));
    }
    LocalFree(wide);
    return arguments;
}

std::string executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            return {};
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    if (buffer.rfind(L"\\\\?\\", 0) == 0 && buffer.rfind(L"\\\\?\\UNC\\", 0) != 0) {
        buffer = buffer.substr(4);
    }
    return narrow(buffer);
}

// An installed Windows program keeps its shared files beside its executable, which the caller
// looks at anyway.
std::string data_install_dir() {
    return {};
}

std::optional<bool> desktop_prefers_dark() {
    // 0 means the user chose dark mode for applications, 1 light; no value, no choice stated.
    DWORD light = 0;
    DWORD size = sizeof(light);
    if (RegGetValueW(
            HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
            L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return light == 0;
}

bool running_on_windows() {
    return true;
}

bool autostart_enabled() {
    // Only the value's presence counts, whatever it holds.
    return RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, RUN_VALUE, RRF_RT_ANY, nullptr, nullptr,
                        nullptr) == ERROR_SUCCESS;
}

std::error_code set_autostart(bool enabled, const std::string& executable,
                              const std::vector<std::string>& arguments) {
    if (!enabled) {
        const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, RUN_VALUE);
        if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) {
            return {};
        }
        return win_error(static_cast<DWORD>(status));
    }
    // The executable is always quoted, so a path with blanks stays one program name.
    const std::wstring command = command_line(widen(executable), arguments);
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_SET_VALUE,
                                     nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        return win_error(static_cast<DWORD>(status));
    }
    status =
        RegSetValueExW(key, RUN_VALUE, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                       static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? std::error_code() : win_error(static_cast<DWORD>(status));
}

std::error_code create_shortcut(const Shortcut& shortcut, std::string& error_text) {
    error_text.clear();
    const std::vector<std::string> arguments = {"-NoProfile", "-NonInteractive", "-Command",
                                                powershell_shortcut_script(shortcut)};
    ProcessResult result;
    // PowerShell is a console program; without a console window of its own nothing flashes up
    // over the program's window while the shortcut is written.
    if (std::error_code error =
            run_with_output("powershell", arguments, CREATE_NO_WINDOW, result)) {
        error_text = "PowerShell could not be started: " + error.message();
        return error;
    }
    // The script itself is too long to show; the texts name the command up to it.
    const std::string ended =
        "The command \"powershell -NoProfile -NonInteractive -Command ...\" ended with exit "
        "status " +
        std::to_string(result.exit_code);
    if (result.exit_code != 0) {
        error_text = ended + ".";
        return std::make_error_code(std::errc::io_error);
    }
    // A PowerShell that cannot reach WScript.Shell (a locked-down or stripped-down system) can
    // end with status 0 having written nothing; that is a failure, not a shortcut.
    if (GetFileAttributesW(system_path(shortcut.path).c_str()) == INVALID_FILE_ATTRIBUTES) {
        error_text = ended + " but did not write " + shortcut.path + ".";
        return win_error(ERROR_FILE_NOT_FOUND);
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Processes, the shell and the network

std::error_code open_with_default_app(const std::string& path_or_url) {
    ComScope com;  // the shell may hand the request to COM handlers
    const std::wstring target = widen(path_or_url);
    SetLastError(ERROR_SUCCESS);
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) {
        return {};
    }
    switch (result) {
        case SE_ERR_FNF:
            return win_error(ERROR_FILE_NOT_FOUND);
        case SE_ERR_PNF:
            return win_error(ERROR_PATH_NOT_FOUND);
        case SE_ERR_ACCESSDENIED:
            return win_error(ERROR_ACCESS_DENIED);
        case SE_ERR_OOM:
            return win_error(ERROR_NOT_ENOUGH_MEMORY);
        case SE_ERR_NOASSOC:
            return win_error(ERROR_NO_ASSOCIATION);
        case SE_ERR_SHARE:
            return win_error(ERROR_SHARING_VIOLATION);
        default:
            return GetLastError() ? last_error() : win_error(ERROR_GEN_FAILURE);
    }
}

std::error_code run_process(const std::string& program, const std::vector<std::string>& arguments,
                            ProcessResult& result) {
    return run_with_output(program, arguments, CREATE_NO_WINDOW, result);
}

std::error_code start_detached(const std::string& program,
                               const std::vector<std::string>& arguments) {
    PROCESS_INFORMATION process{};
    ProcessStart start;
    start.flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;
    if (std::error_code error = create_process(program, arguments, start, process)) {
        return error;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}

namespace {

class InternetHandle {
public:
    explicit InternetHandle(HINTERNET handle = nullptr) : _handle(handle) {}
    ~InternetHandle() {
        if (_handle) {
            WinHttpCloseHandle(_handle);
        }
    }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    HINTERNET get() const { return _handle; }
    HINTERNET release() {
        HINTERNET handle = _handle;
        _handle = nullptr;
        return handle;
    }
    void reset(HINTERNET handle) {
        if (_handle) {
            WinHttpCloseHandle(_handle);
        }
        _handle = handle;
    }

private:
    HINTERNET _handle;
};

// WinHTTP has time-outs per step only; the whole transfer's limit is kept by a watchdog that
// closes the request, which makes the blocked call return with "operation cancelled".
class Watchdog {
public:
    Watchdog(HINTERNET request, int total_ms) : _request(request) {
        if (total_ms > 0) {
            _thread = std::thread([this, total_ms] {
                std::unique_lock lock(_mutex);
                if (!_done.wait_for(lock, std::chrono::milliseconds(total_ms),
                                    [this] { return _finished; })) {
                    _fired = true;
                    WinHttpCloseHandle(_request);
                }
            });
        }
    }
    ~Watchdog() { finish(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Stops the watchdog; true when it had already fired and closed the request.
    bool finish() {
        {
            std::lock_guard lock(_mutex);
            _finished = true;
        }
        _done.notify_all();
        if (_thread.joinable()) {
            _thread.join();
        }
        return _fired;
    }

private:
    HINTERNET _request;
    std::mutex _mutex;
    std::condition_variable _done;
    bool _finished = false;
    bool _fired = false;
    std::thread _thread;
};

}  // namespace

std::error_code http_get(const std::string& url, const HttpOptions& options, HttpResult& result) {
    result = HttpResult{};
    // Only web addresses: WinHTTP itself would refuse other schemes, but less plainly.
    std::string scheme = url.substr(0, url.find(':'));
    for (char& c : scheme) {
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (scheme != "http" && scheme != "https") {
        return std::make_error_code(std::errc::protocol_not_supported);
    }
    const std::wstring wide_url = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide_url.c_str(), 0, 0, &parts)) {
        return http_error();
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTPS && parts.nScheme != INTERNET_SCHEME_HTTP) {
        return std::make_error_code(std::errc::protocol_not_supported);
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
    object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (object.empty()) {
        object = L"/";
    }

    // The user's own proxy settings where the system offers them (Windows 8.1 on), else the
    // machine's WinHTTP proxy.
    InternetHandle session(WinHttpOpen(L"Trovalen", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.get()) {
        session.reset(WinHttpOpen(L"Trovalen", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    }
    if (!session.get()) {
        return http_error();
    }
    const int connect = options.connect_timeout_ms > 0 ? options.connect_timeout_ms : 0;
    const int step = options.total_timeout_ms > 0 ? options.total_timeout_ms : 0;
    if (!WinHttpSetTimeouts(session.get(), connect, connect, step, step)) {
        return http_error();
    }
    InternetHandle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection.get()) {
        return http_error();
    }
    const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    InternetHandle request(WinHttpOpenRequest(connection.get(), L"GET", object.c_str(), nullptr,
                                              WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                              flags));
    if (!request.get()) {
        return http_error();
    }
    // Redirects are followed, never from HTTPS down to plain HTTP, at most max_redirects times.
    DWORD policy = options.max_redirects > 0 ? WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP
                                             : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
    if (options.max_redirects > 0) {
        DWORD most = static_cast<DWORD>(options.max_redirects);
        WinHttpSetOption(request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &most,
                         sizeof(most));
    }

    // From here the watchdog may close the request; it is closed by whoever comes last.
    HINTERNET raw = request.release();
    Watchdog watchdog(raw, options.total_timeout_ms);
    std::error_code error;
    bool aborted = false;
    if (!WinHttpSendRequest(raw, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                            0) ||
        !WinHttpReceiveResponse(raw, nullptr)) {
        error = http_error();
    }
    if (!error) {
        DWORD status = 0;
        DWORD size = sizeof(status);
        if (!WinHttpQueryHeaders(raw, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                 WINHTTP_NO_HEADER_INDEX)) {
            error = http_error();
        }
        result.status = static_cast<long>(status);
    }
    std::vector<char> buffer(64 * 1024);
    while (!error) {
        DWORD got = 0;
        if (!WinHttpReadData(raw, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
            error = http_error();
            break;
        }
        if (got == 0) {
            break;
        }
        const std::string_view chunk(buffer.data(), got);
        if (options.on_body) {
            if (!options.on_body(chunk)) {
                aborted = true;
                break;
            }
        } else {
            result.body.append(chunk);
        }
    }
    if (watchdog.finish()) {
        return std::make_error_code(std::errc::timed_out);
    }
    WinHttpCloseHandle(raw);
    if (aborted) {
        return std::make_error_code(std::errc::operation_canceled);
    }
    return error;
}

std::error_code verify_code_signature(const std::string& file, const std::string& expected_signer,
                                      std::string& detail) {
    detail.clear();
    if (expected_signer.empty()) {
        detail = "No expected signer is set, so no signature can be accepted.";
        return std::make_error_code(std::errc::permission_denied);
    }
    const std::wstring path = system_path(file);
    WINTRUST_FILE_INFO file_info{};
    file_info.cbStruct = sizeof(file_info);
    file_info.pcwszFilePath = path.c_str();
    WINTRUST_DATA trust{};
    trust.cbStruct = sizeof(trust);
    trust.dwUIChoice = WTD_UI_NONE;
    trust.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    trust.dwUnionChoice = WTD_CHOICE_FILE;
    trust.pFile = &file_info;
    trust.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG verdict = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);

    std::error_code error;
    if (verdict != ERROR_SUCCESS) {
        error = win_error(static_cast<DWORD>(verdict));
        detail = "The file's signature is not valid: " + error.message();
    } else {
        // The signer is read from the chain WinVerifyTrust has just checked, not from the file
        // again, so the name belongs to the certificate that was trusted.
        std::string signer;
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(trust.hWVTStateData);
        CRYPT_PROVIDER_SGNR* signer_data =
            provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        if (signer_data && signer_data->csCertChain > 0 && signer_data->pasCertChain &&
            signer_data->pasCertChain[0].pCert) {
            PCCERT_CONTEXT certificate = signer_data->pasCertChain[0].pCert;
            const DWORD length = CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0,
                                                    nullptr, nullptr, 0);
            std::wstring name(length, L'\0');
            CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(),
                               length);
            name.resize(wcsnlen(name.c_str(), name.size()));
            signer = narrow(name);
        }
        // Faults that a chain WinVerifyTrust accepts never has on Windows; some implementations
        // (Wine's) accept such chains all the same, so they are refused here as well.
        constexpr DWORD UNTRUSTED = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN |
                                    CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_REVOKED |
                                    CERT_TRUST_IS_EXPLICIT_DISTRUST;
        const bool chain_faulty =
            !signer_data || !signer_data->pChainContext ||
            (signer_data->pChainContext->TrustStatus.dwErrorStatus & UNTRUSTED) != 0;
        if (chain_faulty) {
            detail =
                "The signature of \"" + signer + "\" does not lead to a trusted root certificate.";
            error = win_error(static_cast<DWORD>(CERT_E_UNTRUSTEDROOT));
        } else if (signer != expected_signer) {
            detail =
                "The file is signed by \"" + signer + "\", not by \"" + expected_signer + "\".";
            error = std::make_error_code(std::errc::permission_denied);
        } else {
            detail = "Signed by \"" + signer + "\".";
        }
    }
    trust.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &trust);
    return error;
}

std::error_code create_temp_file(const std::string& prefix, const std::string& suffix,
                                 std::string& path) {
    const std::string folder = temp_dir();
    if (folder.empty()) {
        return last_error();
    }
    std::random_device random;
    static const char DIGITS[] = "0123456789abcdef";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 4; ++i) {
            const unsigned bits = random();
            for (int j = 0; j < 4; ++j) {
                name += DIGITS[(bits >> (j * 4)) & 0xF];
            }
        }
        name += suffix;
        const std::string candidate = join_path(folder, name);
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

// ---------------------------------------------------------------------------------------------
// Time, by the system's time-zone rules for each year, so that past and future dates get the
// daylight-saving rules of their own year, from 1601 on.

namespace {

// The current zone's rules for one year: its offsets and daylight-saving dates then.
bool zone_for_year(int year, TIME_ZONE_INFORMATION& zone) {
    return GetTimeZoneInformationForYear(static_cast<USHORT>(year), nullptr, &zone) != 0;
}

// Whole seconds since the Unix epoch -> the local wall clock, to the second.
bool local_from_seconds(std::int64_t seconds, SYSTEMTIME& local) {
    const FILETIME time = to_filetime(seconds * 1000000000);
    SYSTEMTIME utc;
    TIME_ZONE_INFORMATION zone;
    return FileTimeToSystemTime(&time, &utc) && zone_for_year(utc.wYear, zone) &&
           SystemTimeToTzSpecificLocalTime(&zone, &utc, &local);
}

bool same_wall_time(const SYSTEMTIME& time, const CivilTime& civil) {
    return time.wYear == civil.year && time.wMonth == civil.month && time.wDay == civil.day &&
           time.wHour == civil.hour && time.wMinute == civil.minute && time.wSecond == civil.second;
}

std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
    return value / divisor - ((value % divisor) < 0 ? 1 : 0);
}

}  // namespace

CivilTime to_local_time(FileTime unix_ns) {
    CivilTime civil;
    SYSTEMTIME local;
    const std::int64_t seconds = floor_div(unix_ns, 1000000000);
    if (!local_from_seconds(seconds, local)) {
        return civil;
    }
    civil.year = local.wYear;
    civil.month = local.wMonth;
    civil.day = local.wDay;
    civil.hour = local.wHour;
    civil.minute = local.wMinute;
    civil.second = local.wSecond;
    // Zone offsets are whole minutes, so the fraction of the second is the instant's own.
    civil.microsecond = static_cast<int>((unix_ns - seconds * 1000000000) / 1000);
    return civil;
}

CivilTime local_now() {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    return to_local_time(to_unix_ns(now));
}

std::optional<FileTime> from_local_time(const CivilTime& local) {
    if (local.year < 1601 || local.year > 30827 || local.month < 1 || local.month > 12 ||
        local.day < 1 || local.day > 31 || local.hour < 0 || local.hour > 23 || local.minute < 0 ||
        local.minute > 59 || local.second < 0 || local.second > 59 || local.microsecond < 0 ||
        local.microsecond > 999999) {
        return std::nullopt;
    }
    TIME_ZONE_INFORMATION zone;
    if (!zone_for_year(local.year, zone)) {
        return std::nullopt;
    }
    SYSTEMTIME wall{};
    wall.wYear = static_cast<WORD>(local.year);
    wall.wMonth = static_cast<WORD>(local.month);
    wall.wDay = static_cast<WORD>(local.day);
    wall.wHour = static_cast<WORD>(local.hour);
    wall.wMinute = static_cast<WORD>(local.minute);
    wall.wSecond = static_cast<WORD>(local.second);
    SYSTEMTIME utc;
    FILETIME guess_time;
    if (!TzSpecificLocalTimeToSystemTime(&zone, &wall, &utc) ||
        !SystemTimeToFileTime(&utc, &guess_time)) {
        return std::nullopt;  // also a day that the month does not have
    }
    // The system picks one reading of the wall time. The instants around it that show the same
    // wall time are every reading there is: none when the clock skipped the time, two when it
    // went back over it, of which the earlier is taken. Offsets change in steps of 15 minutes
    // or more, within a few hours.
    const std::int64_t guess = floor_div(to_unix_ns(guess_time), 1000000000);
    std::optional<std::int64_t> best;
    for (int step = -12; step <= 12; ++step) {
        const std::int64_t candidate = guess + step * 15 * 60;
        SYSTEMTIME shown;
        if (local_from_seconds(candidate, shown) && same_wall_time(shown, local) &&
            (!best || candidate < *best)) {
            best = candidate;
        }
    }
    if (!best) {
        return std::nullopt;
    }
    return *best * 1000000000 + static_cast<FileTime>(local.microsecond) * 1000;
}

}  // namespace trovalen::platform
