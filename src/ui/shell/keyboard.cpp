/*
 * Installs one event filter on the application object, so it sees key presses before the widgets
 * do. A plain Return or Enter on a focused push or tool button becomes a click; other events go on
 * untouched.
 */
#include "ui/shell/keyboard.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>

namespace trovalen::ui {

namespace {

class EnterPresses : public QObject {
public:
    explicit EnterPresses(QObject* parent) : QObject(parent) {}

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) {
            return false;
        }
        const auto* key = static_cast<QKeyEvent*>(event);
        // Enter on the number pad carries KeypadModifier, so that one is let through; with Shift,
        // Ctrl or Alt the key is left to others.
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
            (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
            return false;
        }
        // Only the button that holds the focus: the event also passes its parents on its way.
        auto* button = qobject_cast<QAbstractButton*>(object);
        const bool pressable =
            qobject_cast<QPushButton*>(object) != nullptr || qobject_cast<QToolButton*>(object);
        if (button == nullptr || !pressable || !button->hasFocus() || !button->isEnabled() ||
            !button->isVisible()) {
            return false;
        }
        // A held key clicks once; its repeats are still swallowed below.
        if (!key->isAutoRepeat()) {
            button->click();
        }
        return true;
    }
};

// The QPointer empties when the application deletes its child, so the watcher can be installed
// again for a new one.
QPointer<EnterPresses>& watcher() {
    static QPointer<EnterPresses> instance;
    return instance;
}

}  // namespace

void install_keyboard_habits() {
    if (watcher() || qApp == nullptr) {
        return;
    }
    watcher() = new EnterPresses(qApp);
    qApp->installEventFilter(watcher());
}

}  // namespace trovalen::ui
