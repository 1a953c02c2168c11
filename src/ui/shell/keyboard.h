// The keyboard habits of the whole program: Return and Enter press the focused push button, as
// Space does (Qt leaves them to dialogs' default buttons alone, so on a page they did nothing).
#pragma once

namespace trovalen::ui {

// Installs the application's one key watcher; later calls do nothing.
void install_keyboard_habits();

}  // namespace trovalen::ui
