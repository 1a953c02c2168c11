// A word to the user from outside the window: the tray icon's notification (the Windows
// notification area, the desktop's notification service on Linux). The window tells of runs
// that ended while it was hidden through it; tests put a fake one in its place.
#pragma once

#include <QString>
#include <functional>

namespace trovalen::ui {

class Notifier {
public:
    virtual ~Notifier() = default;
    // Shows the notification; on_click runs when the user clicks it. False when none can be
    // shown (no icon, or a desktop without notifications).
    virtual bool notify(const QString& title, const QString& text,
                        std::function<void()> on_click) = 0;
};

}  // namespace trovalen::ui
