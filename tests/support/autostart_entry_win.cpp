// The Run value "Trovalen" of the current user.
#include <windows.h>

#include "autostart_entry.h"
#include "platform/win/common.h"

namespace trovalen::test {

namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* RUN_VALUE = L"Trovalen";

std::wstring run_value() {
    wchar_t buffer[4096];
    DWORD bytes = sizeof(buffer);
    // The size goes in and comes back in bytes, not characters. A value that is missing, not
    // REG_SZ or too long for the buffer reads as empty.
    if (RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, RUN_VALUE, RRF_RT_REG_SZ, nullptr, buffer,
                     &bytes) != ERROR_SUCCESS) {
        return {};
    }
    // The returned size includes the terminator, which must not end up in the string: "ab" comes
    // back as 6 bytes, at most 3 characters, and wcsnlen stops at 2.
    return std::wstring(buffer, wcsnlen(buffer, bytes / sizeof(wchar_t)));
}

void set_run_value(const std::wstring& command) {
    // The registry wants the terminator counted in the size: "ab" is stored as (2 + 1) * 2 = 6
    // bytes.
    RegSetKeyValueW(HKEY_CURRENT_USER, RUN_KEY, RUN_VALUE, REG_SZ, command.c_str(),
                    static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

bool autostart_entry_exists() {
    // Asks for no data, so a value of whatever type or length counts as an entry, even one that
    // run_value reads as empty.
    return RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, RUN_VALUE, RRF_RT_ANY, nullptr, nullptr,
                        nullptr) == ERROR_SUCCESS;
}

bool autostart_entry_starts(const std::string& executable, const std::string& argument) {
    // Compares the whole value, with quotes around the executable only: "C:\a b.exe" --tray.
    return run_value() ==
           L"\"" + platform::win::widen(executable) + L"\" " + platform::win::widen(argument);
}

bool autostart_entry_mentions(const std::string& text) {
    return run_value().find(platform::win::widen(text)) != std::wstring::npos;
}

std::string write_foreign_autostart_entry() {
    set_run_value(L"\"C:\\Program Files\\Other\\other.exe\" --tray");
    return "C:\\Program Files\\Other\\other.exe";
}

bool write_skipped_autostart_entry() {
    return false;
}

bool block_autostart_entry() {
    return false;
}

void remove_autostart_entry() {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, RUN_VALUE);
}

}  // namespace trovalen::test
