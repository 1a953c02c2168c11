// First size and place of a window or dialog: the size it asks for where the screen has room,
// otherwise as much as the screen's available area holds (task bars and panels left out), and
// a place that keeps the title bar and the buttons on the screen.
#pragma once

#include <QPoint>
#include <QSize>

class QWidget;

namespace trovalen::ui {

// Resizes window to wanted (its minimum size lowered only where the screen is smaller) and
// centres it on anchor, or on the screen without one, moved as far as needed to lie inside the
// available area. Call before the window is first shown.
void fit_to_screen(QWidget* window, QSize wanted, const QWidget* anchor = nullptr);

// Puts window where it was (top_left: the frame's top left, as QWidget::pos gives it; size: the
// inside), clamped to the screens present now: on the screen that holds most of that place (the
// primary one when none does, as after a monitor was unplugged), no larger than its available
// area and moved as far as needed to lie inside it.
void place_on_screens(QWidget* window, QPoint top_left, QSize size);

}  // namespace trovalen::ui
