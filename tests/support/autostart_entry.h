// The log-on entry as the desktop keeps it, read and written beside the program for the tests of
// the settings page: the XDG autostart file under the test's private XDG_CONFIG_HOME on Linux,
// the Run value "Trovalen" of the current user on Windows.
#pragma once

#include <string>

namespace trovalen::test {

// Whether there is an entry at all.
bool autostart_entry_exists();
// Whether the entry starts executable with the one argument, written as this system's desktop
// reads it.
bool autostart_entry_starts(const std::string& executable, const std::string& argument);
// Whether the entry's text holds text.
bool autostart_entry_mentions(const std::string& text);
// Writes another program's entry in the program's place and tells the other program's path.
std::string write_foreign_autostart_entry();
// Writes an entry the desktop skips (X-GNOME-Autostart-enabled=false); false where entries have
// no such switch (Windows).
bool write_skipped_autostart_entry();
// Puts something in the entry's way so that writing it fails; false where the tests cannot
// (Windows: nothing in a user's own registry can be made to refuse that user).
bool block_autostart_entry();
// Removes the entry and whatever was put in its way.
void remove_autostart_entry();

}  // namespace trovalen::test
