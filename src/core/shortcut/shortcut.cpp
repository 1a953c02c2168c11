/*
 * Gathers what a desktop shortcut for one backup set must hold and hands it to the platform layer
 * to write. create_set_shortcut runs the steps in order: put an icon beside the program, build the
 * fields, write the file. The functions share no state; the caller's ShortcutOptions carries the
 * choices, and its empty program, desktop and icon fields fall back to defaults. A failed icon
 * copy is passed over, while a failed write is thrown.
 */
#include "core/shortcut/shortcut.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

#include <stdexcept>
#include <string_view>
#include <system_error>

#include "core/common/assets.h"
#include "core/fs/file_ops.h"

namespace trovalen {

namespace {

constexpr std::string_view FORBIDDEN_FILE_NAME_CHARS = "\\/:*?\"<>|";
constexpr std::string_view BLANKS = " \t\r\n\f\v";

std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) {
        return {};
    }
    // A non-blank was found above, so this search succeeds too. Both ends are inclusive, hence the
    // + 1: " ab " gives first 1, last 2 and length 2.
    const auto last = text.find_last_not_of(BLANKS);
    return std::string(text.substr(first, last - first + 1));
}

// Shared by the icon copy and the shortcut's target, so the icon lands beside the same program
// that the shortcut starts.
std::string program_path(const ShortcutOptions& options) {
    return options.executable.empty() ? platform::executable_path() : options.executable;
}

}  // namespace

std::string get_desktop_path() {
    return platform::desktop_dir();
}

void ensure_ico_beside_exe(const std::string& executable, const std::string& resource_dir) {
    const std::string exe_dir = platform::parent_path(executable);
    if (exe_dir.empty() || resource_dir.empty()) {
        return;
    }
    const std::string assets = platform::join_path(exe_dir, "assets");
    const std::string wanted = platform::join_path(assets, "app_icon.ico");
    // An icon already in place is kept without comparing it with the packaged one.
    if (platform::exists(wanted)) {
        return;
    }
    const std::string source =
        platform::join_path(platform::join_path(resource_dir, "assets"), "app_icon.ico");
    // The source is tested first, so no empty assets folder is made when there is nothing to copy.
    if (!platform::exists(source) || platform::create_directories(assets)) {
        return;
    }
    // Through a temporary name, so a failed copy never leaves a broken icon that would stop
    // the next attempt.
    CopyOptions options;
    options.temporary_suffix = ".tmp";
    options.replace = false;
    options.remove_temporary_on_rename_failure = true;
    (void)copy_through_temporary(source, wanted, options);
}

std::string shortcut_icon_path(const std::string& executable, const std::string& given) {
    std::string icon = given;
    // A given path skips the folder search altogether; if that file does not exist, the result is
    // empty.
    if (icon.empty()) {
        const std::string dir = find_assets_dir(executable);
        if (dir.empty()) {
            return {};
        }
        icon = platform::join_path(dir, "app_icon.ico");
    }
    // Desktop launchers outside Windows read PNG icons; the .ico format is Windows' own.
    if (platform::shortcut_format().png_icons) {
        // The PNG has a fixed name, whatever the given icon is called: "x/other.ico" leads to
        // "x/app_icon.png".
        const std::string png = platform::join_path(platform::parent_path(icon), "app_icon.png");
        if (platform::exists(png)) {
            return png;
        }
    }
    return platform::exists(icon) ? icon : std::string();
}

std::string shortcut_file_name(const std::string& set_name) {
    std::string kept;
    kept.reserve(set_name.size());
    for (const char c : set_name) {
        if (FORBIDDEN_FILE_NAME_CHARS.find(c) == std::string_view::npos) {
            kept += c;
        }
    }
    // Trimming after the removal also drops blanks that the removal exposed: ": Docs?" becomes "
    // Docs", then "Docs".
    return "Backup - " + trim(kept) + platform::shortcut_format().file_ending;
}

platform::Shortcut build_set_shortcut(const std::string& set_name, const std::string& set_id,
                                      const ShortcutOptions& options) {
    const std::string exe = program_path(options);
    const std::string desktop = options.desktop.empty() ? get_desktop_path() : options.desktop;

    platform::Shortcut shortcut;
    shortcut.path = platform::join_path(desktop, shortcut_file_name(set_name));
    // The displayed name keeps the characters that the file name has to drop.
    shortcut.name = "Backup - " + set_name;
    shortcut.target = exe;
    // One argument with the id joined: an id that begins with "-" (ids can be edited by hand)
    // is still read as the option's value, never as an option of its own.
    shortcut.arguments = {"--run-set=" + set_id};
    shortcut.working_dir = platform::parent_path(exe);
    shortcut.icon = shortcut_icon_path(exe, options.icon);
    if (shortcut.icon.empty() && platform::shortcut_format().icon_in_program) {
        // The suffix picks the first icon, index 0, stored in the program itself.
        shortcut.icon = exe + ",0";
    }
    shortcut.comment = "Run backup: " + set_name;
    return shortcut;
}

std::string create_set_shortcut(const std::string& set_name, const std::string& set_id,
                                const ShortcutOptions& options) {
    // Must come before the build, which tests for the icon file as it fills in the fields.
    ensure_ico_beside_exe(program_path(options), options.resource_dir);
    const platform::Shortcut shortcut = build_set_shortcut(set_name, set_id, options);
    std::string error_text;
    if (const std::error_code error = platform::create_shortcut(shortcut, error_text)) {
        throw std::runtime_error(error_text.empty() ? error.message() : error_text);
    }
    return shortcut.path;
}

}  // namespace trovalen
