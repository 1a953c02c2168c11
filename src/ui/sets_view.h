// The home view: one card per backup set, with its actions.
#pragma once

#include "view.h"

namespace trovalen {
class ConfigManager;
class SchedulerManager;
}  // namespace trovalen

namespace trovalen::ui {

class App;

class SetsView : public View {
    Q_OBJECT
public:
    SetsView(QWidget* content_area, ConfigManager& config, App& app);

    void on_show() override;
    void refresh() override;
    // Kept only to hand on to the set editor.
    void set_scheduler(SchedulerManager* scheduler);
    // Off while a backup runs: "+ New Set" and every card control are disabled.
    void set_buttons_enabled(bool enabled);

private:
    ConfigManager& _config;
    App& _app;
    SchedulerManager* _scheduler = nullptr;
    bool _buttons_enabled = true;
};

}  // namespace trovalen::ui
