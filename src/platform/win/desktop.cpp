// The desktop on Windows: the registry's Shell Folders, Run and theme values, .lnk shortcuts
// through PowerShell, and the shell's default applications.
#include "platform/win/common.h"
// The headers below need windows.h, which common.h brings, first.
#include <shellapi.h>
#include <shlobj.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/desktop.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace trovalen::platform {

using win::command_line;
using win::environment_value;
using win::last_error;
using win::narrow;
using win::run_with_output;
using win::system_path;
using win::widen;
using win::win_error;

namespace {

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

ShortcutFormat shortcut_format() {
    return {".lnk", false, true};
}

std::vector<std::string> system_font_dirs() {
    std::wstring folder(MAX_PATH, L'\0');
    const UINT length = GetWindowsDirectoryW(folder.data(), static_cast<UINT>(folder.size()));
    if (length == 0 || length >= folder.size()) {
        folder = environment_value(L"WINDIR");
    } else {
        folder.resize(length);
    }
    if (folder.empty()) {
        return {};
    }
    return {join_path(narrow(folder), "Fonts")};
}

}  // namespace trovalen::platform
