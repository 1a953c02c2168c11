// The keyboard focus, drawn the same way on every control in both appearances: a 2-pixel ring
// in the accent colour around the focused control, one pixel away from it, so that it shows on
// accent-coloured buttons too. It follows focus that comes from the keyboard or from the
// program (Tab, shortcuts, a dialog's first field) and steps aside when a click moves the focus;
// the tab order is not touched.
#pragma once

#include <QPointer>
#include <QWidget>

namespace trovalen::ui {

class FocusRing : public QWidget {
    Q_OBJECT
public:
    static constexpr int WIDTH = 2;
    static constexpr int GAP = 1;

    // Installs the application's one ring watcher; later calls do nothing.
    static void install();
    // The control the ring is drawn around now, or null.
    static QWidget* current_target();
    // Whether the ring is drawn around widget: around every stop of the Tab chain.
    static bool rings(const QWidget* widget);

    explicit FocusRing(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace trovalen::ui
