/*
 * Ties widgets to backup sets through a dynamic property on the widget, so that a list needs no
 * separate map from id to widget. The search covers direct children only.
 */
#include "ui/widgets/set_rows.h"

#include <QBoxLayout>
#include <QVariant>
#include <QWidget>

namespace trovalen::ui {

namespace {

constexpr const char* SET_ID = "set_id";

}  // namespace

void tag_with_set(QWidget* widget, const std::string& set_id) {
    widget->setProperty(SET_ID, QString::fromStdString(set_id));
}

QWidget* set_widget(const QWidget* parent, const std::string& set_id) {
    const QString id = QString::fromStdString(set_id);
    for (QObject* child : parent->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (widget != nullptr && widget->property(SET_ID).toString() == id) {
            return widget;
        }
    }
    return nullptr;
}

void discard_widgets(QBoxLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            // Leaving the parent takes the old widget out of the children set_widget searches, so
            // a rebuilt one with the same id is found instead.
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
}

}  // namespace trovalen::ui
