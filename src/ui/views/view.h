// A page of the main window. The window (App) makes each page with the configuration store and
// itself, and then talks to every page through these hooks alone; a page that needs none of
// them ignores it.
#pragma once

#include <QWidget>

namespace trovalen {
class SchedulerManager;
}

namespace trovalen::ui {

class View : public QWidget {
    Q_OBJECT
public:
    explicit View(QWidget* parent = nullptr) : QWidget(parent) {}

    // Every time the page is shown, also when it is shown already.
    virtual void on_show() {}
    // After a configuration import: pages that show stored data read it again.
    virtual void refresh() {}
    // Once start-up has started the scheduler; pages that compute next runs keep it.
    virtual void set_scheduler(SchedulerManager* /*scheduler*/) {}
    // Before the user navigates away from the page: false keeps the page (a page with unsaved
    // edits asks first). Runs the program starts switch pages without asking.
    virtual bool may_leave() { return true; }
};

}  // namespace trovalen::ui
