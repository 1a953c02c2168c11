// The desktop on Linux and other freedesktop systems: XDG user folders and autostart entries,
// .desktop launchers, GTK's light/dark setting and xdg-open.
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/posix/common.h"
#include "platform/process.h"

namespace trovalen::platform {

using posix::errc;
using posix::last_error;
using posix::next_line;

std::string home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return home;
    }
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[16384];
    if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return {};
}

namespace {

// $XDG_CONFIG_HOME when it names an absolute folder, else ~/.config.
std::string config_home() {
    if (const char* dir = std::getenv("XDG_CONFIG_HOME"); dir != nullptr && dir[0] == '/') {
        return normalize_path(dir);
    }
    return join_path(home_dir(), ".config");
}

std::string autostart_file() {
    return join_path(join_path(config_home(), "autostart"), "trovalen.desktop");
}

// XDG_DESKTOP_DIR from user-dirs.dirs, a file of shell assignments written by xdg-user-dirs:
// XDG_DESKTOP_DIR="$HOME/Desktop". Only a leading $HOME is expanded, as that tool documents;
// anything that is not an absolute path after that counts as not set.
std::string desktop_from_user_dirs() {
    std::string text;
    if (read_file(join_path(config_home(), "user-dirs.dirs"), text)) {
        return {};
    }
    std::string found;
    for (std::string_view rest(text); !rest.empty();) {
        std::string_view line = next_line(rest);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        while (!line.empty() &&
               (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.remove_suffix(1);
        }
        constexpr std::string_view KEY = "XDG_DESKTOP_DIR=";
        if (!line.starts_with(KEY))
            continue;
        line.remove_prefix(KEY.size());
        if (line.size() < 2 || line.front() != '"' || line.back() != '"')
            continue;
        line = line.substr(1, line.size() - 2);
        std::string value;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size())
                ++i;
            value.push_back(line[i]);
        }
        if (value == "$HOME" || value.starts_with("$HOME/")) {
            value = home_dir() + value.substr(5);
        }
        if (is_absolute_path(value)) {
            found = normalize_path(value);  // the last assignment wins, as in the shell
        }
    }
    return found;
}

}  // namespace

std::string desktop_dir() {
    ProcessResult result;
    if (!run_process("xdg-user-dir", {"DESKTOP"}, result) && result.exit_code == 0) {
        std::string out = result.output;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        if (is_absolute_path(out) && out.find('\n') == std::string::npos) {
            return normalize_path(out);
        }
    }
    if (std::string dir = desktop_from_user_dirs(); !dir.empty()) {
        return dir;
    }
    return join_path(home_dir(), "Desktop");
}

bool running_on_windows() {
    return false;
}

namespace {

// Whether an autostart entry asks to be left out at log-on: desktops skip an entry whose main
// group says Hidden=true, and GNOME one that says X-GNOME-Autostart-enabled=false (what its
// startup-applications tool writes to switch an entry off).
bool autostart_entry_switched_off(std::string_view text) {
    bool in_main_group = false;
    for (std::string_view rest(text); !rest.empty();) {
        std::string_view line = next_line(rest);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (!in_main_group || equals == std::string_view::npos)
            continue;
        std::string_view key = line.substr(0, equals);
        std::string_view value = line.substr(equals + 1);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
            key.remove_suffix(1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool autostart_enabled() {
    // Whatever program the entry starts, it is this program's entry by its name; only an entry
    // the desktop would skip counts as off.
    std::string text;
    FileStatus st;
    if (file_status(autostart_file(), st) || st.type != EntryType::file ||
        read_file(autostart_file(), text)) {
        return false;
    }
    return !autostart_entry_switched_off(text);
}

std::error_code set_autostart(bool enabled, const std::string& executable,
                              const std::vector<std::string>& arguments) {
    const std::string file = autostart_file();
    if (!enabled) {
        const DeleteOutcome out = delete_file(file);
        return out.result == DeleteResult::not_found ? std::error_code() : out.error;
    }
    if (std::error_code ec = create_directories(parent_path(file))) {
        return ec;
    }
    Shortcut entry;
    entry.path = file;
    entry.name = "Trovalen";
    entry.target = executable;
    entry.arguments = arguments;
    entry.comment = "Start Trovalen at log-on";
    if (const std::string data = data_install_dir(); !data.empty()) {
        const std::string icon = join_path(join_path(data, "assets"), "app_icon.png");
        if (exists(icon)) {
            entry.icon = icon;
        }
    }
    return write_file_atomic(file, desktop_entry_text(entry));
}

std::error_code create_shortcut(const Shortcut& shortcut, std::string& error_text) {
    error_text.clear();
    const std::string& path = shortcut.path;
    if (std::error_code ec = write_file_atomic(path, desktop_entry_text(shortcut))) {
        error_text = "Could not write " + path + ": " + ec.message();
        return ec;
    }
    // Desktops start only launchers that are executable (and, on GNOME, marked trusted).
    if (::chmod(path.c_str(), 0755) != 0) {
        const std::error_code ec = last_error();
        error_text = "Could not make " + path + " executable: " + ec.message();
        return ec;
    }
    // Without gio, or without a desktop session for it, the launcher only lacks the trusted
    // mark; run_process's own PATH search tells whether gio is there.
    ProcessResult ignored;
    const std::string arg = path.front() == '-' ? "./" + path : path;
    (void)run_process("gio", {"set", arg, "metadata::trusted", "true"}, ignored);
    return {};
}

std::optional<bool> desktop_prefers_dark() {
    // GTK_THEME overrides everything else for GTK programs ("Adwaita:dark").
    if (const char* theme = std::getenv("GTK_THEME"); theme && *theme) {
        const std::string_view name(theme);
        return name.size() >= 5 && strcasecmp(theme + name.size() - 5, ":dark") == 0;
    }
    // GTK's own setting, which the GNOME and Xfce settings daemons mirror for older programs.
    std::string text;
    if (read_file(join_path(join_path(config_home(), "gtk-3.0"), "settings.ini"), text)) {
        return std::nullopt;
    }
    for (std::string_view rest(text); !rest.empty();) {
        std::string_view line = next_line(rest);
        constexpr std::string_view KEY = "gtk-application-prefer-dark-theme";
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        if (line.substr(0, KEY.size()) != KEY) {
            continue;
        }
        const std::size_t equals = line.find('=');
        std::string value(line.substr(equals == std::string_view::npos ? line.size() : equals + 1));
        std::erase_if(value, [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
        for (char& c : value) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return value == "1" || value == "true";
    }
    return std::nullopt;
}

std::error_code open_with_default_app(const std::string& path_or_url) {
    if (path_or_url.empty()) {
        return errc(std::errc::invalid_argument);
    }
    // A relative name beginning with '-' would be read as an option of xdg-open.
    const std::string target = path_or_url.front() == '-' ? "./" + path_or_url : path_or_url;
    return start_detached("xdg-open", {target});
}

ShortcutFormat shortcut_format() {
    return {".desktop", true, false};
}

std::vector<std::string> system_font_dirs() {
    return {"/usr/share/fonts/truetype/msttcorefonts", "/usr/share/fonts/truetype/dejavu",
            "/usr/share/fonts/truetype/freefont"};
}

}  // namespace trovalen::platform
