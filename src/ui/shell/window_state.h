// The main window's size and place between starts, in a small file of its own beside the
// configuration file ("window_state.json"): the configuration stays the user's data, which
// trovalen-cli and an import replace, while this is only where the window last stood. A file
// that is missing, unreadable or holds nonsense gives the first-start size and place.
#pragma once

#include <QPoint>
#include <QSize>
#include <QString>
#include <optional>
#include <string>

class QWidget;

namespace trovalen::ui {

struct WindowState {
    QPoint top_left;  // of the frame, as QWidget::pos gives it
    QSize size;       // of the inside, without the frame
    bool maximized = false;

    bool operator==(const WindowState&) const = default;
};

// "window_state.json" in the folder of the configuration file config_path.
QString window_state_path(const std::string& config_path);
std::optional<WindowState> read_window_state(const QString& path);
// Written through a temporary file, so that a crash never leaves half a file. False on failure,
// which costs only the place at the next start.
bool write_window_state(const QString& path, const WindowState& state);

// What window shows now: for a maximised window the size and place it returns to.
WindowState window_state_of(const QWidget* window);
// Puts window where state says, clamped to the screens present; before the window is shown.
void restore_window_state(QWidget* window, const WindowState& state);

}  // namespace trovalen::ui
