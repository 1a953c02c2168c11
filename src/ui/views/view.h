// A page of the main window. The window calls on_show() every time the page is shown, and
// refresh() on the pages that list stored data after a configuration import.
#pragma once

#include <QWidget>

namespace trovalen::ui {

class View : public QWidget {
    Q_OBJECT
public:
    explicit View(QWidget* parent = nullptr) : QWidget(parent) {}

    virtual void on_show() {}
    virtual void refresh() {}
};

}  // namespace trovalen::ui
