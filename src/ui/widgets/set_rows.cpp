/*
 * Empties a box layout item by item, detaching each widget at once and leaving its deletion to the
 * event loop.
 */
#include "ui/widgets/set_rows.h"

#include <QBoxLayout>
#include <QWidget>

namespace trovalen::ui {

void discard_widgets(QBoxLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
}

}  // namespace trovalen::ui
