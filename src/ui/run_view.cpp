/*
 * Binds the page to the store and window it is given, and passes ownership of its engine to the
 * caller that asks for it.
 */
#include "run_view.h"

#include "app.h"
#include "backup_engine.h"
#include "config.h"

namespace trovalen::ui {

struct RunView::Channel {};

RunView::RunView(QWidget* parent, ConfigManager& config, App& app)
    : View(parent), _config(config), _app(app) {}

// A unique_ptr needs the complete engine type where it is destroyed.
RunView::~RunView() = default;

void RunView::start_backup(const std::string&, const std::string&, bool) {}

// Leaves _engine null.
std::unique_ptr<BackupEngine> RunView::release_engine() { return std::move(_engine); }

void RunView::_update_progress(const ProgressInfo&) {}
void RunView::_on_error(const std::string&, const std::string&, const std::string&) {}
void RunView::_on_complete(bool, const std::string&) {}
void RunView::_cancel() {}
void RunView::_build() {}
void RunView::_set_fraction(double) {}
void RunView::_set_completion_colour() {}

}  // namespace trovalen::ui
