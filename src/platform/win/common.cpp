// Errors, paths and command lines as the Windows implementation files share them.
#include "platform/win/common.h"

#include <string>
#include <system_error>
#include <vector>

#include "platform/paths.h"

namespace trovalen::platform::win {

namespace {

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

std::error_code win_error(DWORD code) {
    return {static_cast<int>(code), win32_category()};
}

std::error_code last_error() {
    const DWORD code = GetLastError();
    return win_error(code == 0 ? ERROR_GEN_FAILURE : code);
}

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
