// The XDG autostart file under the test's private XDG_CONFIG_HOME.
#include <cstdlib>
#include <filesystem>

#include "autostart_entry.h"
#include "platform/paths.h"
#include "test_support.h"

namespace trovalen::test {

namespace {

// An unset XDG_CONFIG_HOME counts as an empty base; there is no fallback to ~/.config.
std::string autostart_folder() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    return platform::join_path(config != nullptr ? config : "", "autostart");
}

std::string autostart_file() {
    return platform::join_path(autostart_folder(), "trovalen.desktop");
}

}  // namespace

bool autostart_entry_exists() {
    return fs::exists(autostart_file());
}

bool autostart_entry_starts(const std::string& executable, const std::string& argument) {
    // The newline in front ties the match to the start of a line, so a TryExec= line does not
    // count; the one behind rules out further arguments. For /a/b and --tray the text sought is
    // "\nExec=/a/b --tray\n", with no quoting.
    return autostart_entry_exists() &&
           read_file(autostart_file()).find("\nExec=" + executable + " " + argument + "\n") !=
               std::string::npos;
}

bool autostart_entry_mentions(const std::string& text) {
    return autostart_entry_exists() && read_file(autostart_file()).find(text) != std::string::npos;
}

std::string write_foreign_autostart_entry() {
    write_file(autostart_file(), "[Desktop Entry]\nType=Application\nExec=/usr/bin/other\n");
    return "/usr/bin/other";
}

bool write_skipped_autostart_entry() {
    write_file(autostart_file(), "[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=false\n");
    return true;
}

bool block_autostart_entry() {
    // The folder has to go first, since a plain file cannot take the name of an existing
    // directory. Afterwards no entry can be created beneath that name.
    remove_autostart_entry();
    write_file(autostart_folder(), "a file in the folder's place");
    return true;
}

void remove_autostart_entry() {
    std::error_code ignored;
    // Removes the folder with all it holds, or the plain file that blocks it; a missing path is no
    // error.
    fs::remove_all(autostart_folder(), ignored);
}

}  // namespace trovalen::test
