// Errors, paths and command lines as the Windows implementation files share them.
#include "platform/win/common.h"

#include <string>
#include <system_error>
#include <vector>

#include "platform/error_conditions.h"
#include "platform/paths.h"

namespace trovalen::platform::win {

namespace {

// The system's codes and texts, as std::system_category() gives them, with two changes: a file
// that another program holds open (a sharing or lock violation) is denied access, as the
// system's own C runtime and most programs report it; and the socket errors that WinHTTP can
// pass on compare as the network conditions they are.
constexpr CodeCondition WIN32_CONDITIONS[] = {
    {ERROR_SHARING_VIOLATION, std::errc::permission_denied},
    {ERROR_LOCK_VIOLATION, std::errc::permission_denied},
    {WSAETIMEDOUT, std::errc::timed_out},
    {WSAECONNREFUSED, std::errc::connection_refused},
    {WSAECONNRESET, std::errc::connection_reset},
    {WSAEHOSTUNREACH, std::errc::host_unreachable},
    {WSAENETUNREACH, std::errc::network_unreachable},
};

class Win32Category : public std::error_category {
public:
    const char* name() const noexcept override { return "win32"; }
    std::string message(int code) const override {
        std::string text = system_message(static_cast<DWORD>(code));
        return text.empty() ? std::system_category().message(code) : text;
    }
    std::error_condition default_error_condition(int code) const noexcept override {
        if (const auto condition = condition_in(WIN32_CONDITIONS, code)) {
            return *condition;
        }
        return std::system_category().default_error_condition(code);
    }
};

const Win32Category& win32_category() {
    static const Win32Category category;
    return category;
}

// Beyond this length an absolute path needs the "\\?\" form (MAX_PATH less room for a
// file name that the system may append, as for folders).
constexpr std::size_t LONG_PATH_FROM = MAX_PATH - 12;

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

}  // namespace

std::string system_message(DWORD code, DWORD language, HMODULE module) {
    wchar_t* buffer = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
            FORMAT_MESSAGE_IGNORE_INSERTS | (module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : 0),
        module, code, language, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = length ? std::wstring(buffer, length) : std::wstring();
    LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.pop_back();
    }
    // The texts are sentences ("The process cannot access the file because it is being used by
    // another process."), but a message goes on after them (": 'path'"): without the final
    // period, as POSIX's texts are.
    if (!text.empty() && text.back() == L'.') {
        text.pop_back();
    }
    return narrow(text);
}

std::error_code win_error(DWORD code) {
    return {static_cast<int>(code), win32_category()};
}

std::error_code last_error() {
    const DWORD code = GetLastError();
    return win_error(code == 0 ? ERROR_GEN_FAILURE : code);
}

std::string full_path(std::string_view path) {
    if (is_absolute_path(path)) {
        return normalize_path(path);
    }
    // The system's own rewriting of a whole path would drop trailing dots and blanks from its
    // names; only the folder it starts from is asked of it, and the names are joined here.
    std::wstring start = L".";
    std::string_view rest = path;
    if (!rest.empty() && (rest[0] == '\\' || rest[0] == '/')) {
        start = L"\\";  // the root of the current folder's drive or share
        rest.remove_prefix(1);
    } else if (rest.size() >= 2 && rest[1] == ':') {
        start = widen(rest.substr(0, 2));  // "C:x": the current folder of drive C:
        rest.remove_prefix(2);
    }
    DWORD size = GetFullPathNameW(start.c_str(), 0, nullptr, nullptr);
    std::wstring folder;
    // The current folder may change between the two calls; try again with the larger size.
    while (size > 0) {
        folder.assign(size, L'\0');
        const DWORD written = GetFullPathNameW(start.c_str(), size, folder.data(), nullptr);
        if (written < size) {
            folder.resize(written);
            break;
        }
        size = written;
    }
    if (size == 0 || folder.empty()) {
        return normalize_path(path);
    }
    return normalize_path(join_path(narrow(folder), rest));
}

std::wstring system_path(const std::string& path) {
    if (path.empty()) {
        return {};
    }
    const std::string normal = full_path(path);
    if (normal.rfind("\\\\?\\", 0) == 0 || normal.rfind("\\\\.\\", 0) == 0) {
        return widen(normal);
    }
    if (normal.rfind("\\\\", 0) == 0) {
        return L"\\\\?\\UNC\\" + widen(normal.substr(2));
    }
    return L"\\\\?\\" + widen(normal);
}

std::wstring program_path(const std::string& path) {
    if (path.size() < LONG_PATH_FROM || !is_absolute_path(path)) {
        std::wstring wide = widen(path);
        for (wchar_t& c : wide) {
            if (c == L'/') {
                c = L'\\';
            }
        }
        return wide;
    }
    return system_path(path);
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

}  // namespace trovalen::platform::win
