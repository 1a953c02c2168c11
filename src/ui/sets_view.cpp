/*
 * Stores what the page depends on and calls refresh() when that alters its buttons.
 */
#include "sets_view.h"

namespace trovalen::ui {

SetsView::SetsView(QWidget* content_area, ConfigManager& config, App& app)
    : View(content_area), _config(config), _app(app) {
    // In a constructor this call reaches SetsView's own refresh().
    refresh();
}

void SetsView::on_show() { refresh(); }

void SetsView::refresh() {}

void SetsView::set_scheduler(SchedulerManager* scheduler) { _scheduler = scheduler; }

void SetsView::set_buttons_enabled(bool enabled) {
    _buttons_enabled = enabled;
    refresh();
}

}  // namespace trovalen::ui
