// The user's desktop: user folders, the light/dark preference, start at log-on, desktop
// shortcuts and opening a path or web address with its default application.
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace trovalen::platform {

std::string home_dir();     // Windows: USERPROFILE; POSIX: HOME, else the password database
std::string desktop_dir();  // Windows: registry "Shell Folders" value; Linux: XDG user dirs

// The desktop's light/dark preference: Windows the AppsUseLightTheme value; Linux GTK_THEME, then
// GTK's prefer-dark setting. nullopt when the desktop states none.
std::optional<bool> desktop_prefers_dark();

// True in the Windows build: for the few texts that name the system the program runs on.
bool running_on_windows();

// Start at log-on: Windows the Run value "Trovalen"; Linux an XDG autostart .desktop file.
bool autostart_enabled();
std::error_code set_autostart(bool enabled, const std::string& executable,
                              const std::vector<std::string>& arguments);

// How this system's desktop shortcuts are made: Windows .lnk files, whose icon may be the
// program's own ("program.exe,0") and which read .ico files; freedesktop .desktop launchers,
// which read PNG icons.
struct ShortcutFormat {
    const char* file_ending;  // ".lnk" / ".desktop"
    bool png_icons;           // the launcher reads PNG rather than .ico icons
    bool icon_in_program;     // an executable's own icon can be named as "program,0"
};
ShortcutFormat shortcut_format();

// Folders that hold the system's fonts, most likely first: Windows %WINDIR%\Fonts; on Linux
// the folders of the common TrueType packages.
std::vector<std::string> system_font_dirs();

struct Shortcut {
    std::string path;    // full path of the shortcut file (".lnk" / ".desktop")
    std::string name;    // display name
    std::string target;  // the program
    std::vector<std::string> arguments;
    std::string working_dir;
    std::string icon;
    std::string comment;
};
// Windows: a .lnk through PowerShell and WScript.Shell; Linux: a .desktop launcher. On failure
// error_text describes it (for a non-zero exit: the command and its exit status).
std::error_code create_shortcut(const Shortcut& shortcut, std::string& error_text);

// The texts create_shortcut hands to the system, built the same way on every system so tests
// can read them anywhere (shortcut_text.cpp):
// the one-line PowerShell script that makes the .lnk through WScript.Shell, every value a
// single-quoted literal with U+0027 and U+2018..U+201B doubled;
std::string powershell_shortcut_script(const Shortcut& shortcut);
// the freedesktop launcher, with Exec= quoted by the Desktop Entry rules so that no name or
// path can add arguments.
std::string desktop_entry_text(const Shortcut& shortcut);

std::error_code open_with_default_app(const std::string& path_or_url);

}  // namespace trovalen::platform
