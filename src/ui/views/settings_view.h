// The Settings page: appearance, the log file, parallel copying, starting at log-on, and the
// export and import of the whole configuration.
//
// The controls are filled from the store whenever the page is shown; only the theme takes
// effect before "Save Settings", which reports success only when everything was stored.
#pragma once

#include <QString>
#include <functional>
#include <string>

#include "core/common/date_time.h"
#include "core/config/config.h"
#include "ui/views/view.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace trovalen::ui {

class SegmentedChoice;
class SwitchWidget;

// The shown labels of the stored values, and back: an unknown theme shows "Dark", an unknown
// thread count "Off", and a label outside the tables stores 0.
QString theme_label(const std::string& theme);
QString turbo_label(int threads);
int turbo_threads(const QString& label);

class SettingsView : public View {
    Q_OBJECT
public:
    using Clock = std::function<LocalDateTime()>;

    // What the page needs of the window around it, handed over when the page is made.
    struct Window {
        // While a run goes, no config is imported: it would replace the set under the run.
        std::function<bool()> run_going;
        // After an import every page shows the new sets and settings again.
        std::function<void()> refresh_all;
    };

    SettingsView(QWidget* content_area, ConfigManager& config, Window window);

    // Refills the controls from the store and reads the log-on entry.
    void on_show() override;
    // With edits not saved yet (the log path, the copy threads, the log-on switch), asks
    // whether to discard them; No, the default, stays on the page.
    bool may_leave() override;
    bool has_unsaved_edits() const;
    // After an import: the controls show the new settings.
    void refresh() override { _fill_controls(); }
    void set_clock(Clock clock) { _clock = std::move(clock); }

    // Whether the log-on entry is there (another program's entry under this name counts).
    static bool startup_is_enabled();
    // Writes the log-on entry for this executable, started hidden, or removes it.
    static std::error_code set_startup(bool enabled);

    // The buttons' actions.
    void browse_log_file();
    void save_settings();
    void export_config();
    void import_config();

    // For the tests.
    SegmentedChoice* theme_choice() const { return _theme; }
    QLineEdit* log_entry() const { return _log_entry; }
    QPushButton* browse_button() const { return _browse; }
    SegmentedChoice* turbo_choice() const { return _turbo; }
    SwitchWidget* startup_switch() const { return _startup; }
    QPushButton* export_button() const { return _export; }
    QPushButton* import_button() const { return _import; }
    QPushButton* save_button() const { return _save; }

private:
    void _fill_controls();

    ConfigManager& _config;
    Window _window;
    Clock _clock;
    SegmentedChoice* _theme = nullptr;
    QLineEdit* _log_entry = nullptr;
    QPushButton* _browse = nullptr;
    SegmentedChoice* _turbo = nullptr;
    SwitchWidget* _startup = nullptr;
    QPushButton* _export = nullptr;
    QPushButton* _import = nullptr;
    QPushButton* _save = nullptr;
};

}  // namespace trovalen::ui
