// Desktop shortcuts that start Trovalen on one backup set ("--run-set={id}").
//
// Windows gets a .lnk written by WScript.Shell through PowerShell; Linux a freedesktop .desktop
// launcher. The texts handed to the system are built by the platform layer; this module decides
// what goes into them.
#pragma once

#include <string>

#include "platform/desktop.h"

namespace trovalen {

struct ShortcutOptions {
    // The program the shortcut starts; empty means the running executable. trovalen-cli and the
    // tests pass the window program's path here.
    std::string executable;
    // The folder the packaged program unpacks its own resources into (holding
    // "assets/app_icon.ico"), the source of the permanent icon copy; empty when there is none.
    std::string resource_dir;
    // Where the shortcut goes; empty means the user's desktop.
    std::string desktop;
    // The program's icon file as the window finds it (a development run: the source tree's
    // assets); empty means the asset folder beside the executable or the installed one.
    std::string icon;
};

// The desktop folder, read anew on every call; whether it exists is not checked.
std::string get_desktop_path();

// Makes sure "assets/app_icon.ico" lies beside the executable, copying it (with its times) from
// resource_dir when it is missing there. Every file-system failure is ignored: the shortcut then
// falls back to another icon.
void ensure_ico_beside_exe(const std::string& executable, const std::string& resource_dir = "");

// The icon file the shortcut points to: given (the window's own icon lookup), else looked for
// in one asset folder, "assets" beside the executable or else the installed data folder's.
// Desktop launchers outside Windows get the PNG beside a given .ico. Empty when there is none.
std::string shortcut_icon_path(const std::string& executable, const std::string& given = "");

// "Backup - {name}" plus the system's shortcut extension, with the nine characters Windows
// forbids in file names removed from the name and blanks trimmed.
std::string shortcut_file_name(const std::string& set_name);

// Everything the shortcut file will hold, without writing it.
platform::Shortcut build_set_shortcut(const std::string& set_name, const std::string& set_id,
                                      const ShortcutOptions& options = {});

// Writes (or replaces) the shortcut and returns its full path. Throws std::runtime_error with a
// description of the failure.
std::string create_set_shortcut(const std::string& set_name, const std::string& set_id,
                                const ShortcutOptions& options = {});

}  // namespace trovalen
