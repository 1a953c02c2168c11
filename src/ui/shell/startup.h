// Start-up, the quit routine and the hide routine of the window program. main() parses the
// command line and hands over to Program; tests drive Program directly.
#pragma once

#include <QObject>
#include <QPointer>
#include <memory>
#include <optional>
#include <string>

#include "ui/shell/app.h"
#include "ui/shell/command_line.h"

namespace trovalen {
class ConfigManager;
class SchedulerManager;
struct LocalDateTime;
}  // namespace trovalen

namespace trovalen::ui {

class TrayManager;

// The name the damaged configuration file is kept under: "{path}.corrupt-{YYYYmmdd-HHMMSS}".
std::string corrupt_file_name(const std::string& config_path, const LocalDateTime& now);

// Loads the store. On a damaged file asks "Config Error" whether to reset; on yes keeps the
// damaged file under corrupt_file_name and starts from defaults. False when the program must
// end with status 1 (the answer no, or a reset that failed too, which is reported).
bool load_configuration(ConfigManager& config);

// Whether the window starts hidden when no set is named on the command line: with --minimized,
// or when there are start-up sets (active, schedule off) and every one of them is silent.
bool starts_hidden(const ConfigManager& config, const CommandLine& options);

class Program : public QObject {
    Q_OBJECT
public:
    static constexpr int COMMAND_LINE_DELAY_MS = 300;
    static constexpr int STARTUP_PASS_DELAY_MS = 600;
    static constexpr int QUIT_WAIT_MS = 3000;

    // make_engine builds the engine of each run; empty means the real one.
    explicit Program(CommandLine options, EngineFactory make_engine = {});
    ~Program() override;

    // Start-up up to the event loop. Returns the exit status when the program must end now.
    std::optional<int> start();
    // The event loop, then the shutdown: a backup still going is cancelled and given
    // QUIT_WAIT_MS to remove its temporary file. Returns the exit status.
    int exec();

    // The quit routine: stops the scheduler, removes the tray icon, destroys the window.
    void quit();
    // The tray's "Quit" and the title-bar close button: while a backup runs, the user is asked
    // first whether to quit and cancel it.
    void quit_asked_by_user();
    // The hide routine: to the tray when its icon is shown, else minimised to the task bar.
    void hide();
    // Another start of the program handed its command line over (see SingleInstance): a set
    // it names is started as a shortcut's is, with the window brought forward unless the set
    // is silent; a plain start brings the window forward; a --minimized one changes nothing.
    void on_second_start(const CommandLine& options);
    // Walks the start-up sets in configuration order (hiding the window for silent ones) and
    // triggers each; only the first can start, the others find the run going.
    void run_startup_pass();

    App* app() const { return _app.data(); }
    ConfigManager* config() const { return _config.get(); }
    TrayManager* tray() const { return _tray.get(); }
    bool quitting() const { return _quitting; }
    // The engine of a run that was still going at quit, for the shutdown.
    RunEngine* leftover_engine() const { return _leftover_engine.get(); }

private:
    // The set of a shortcut: started COMMAND_LINE_DELAY_MS later, honouring its quit on
    // completion; a missing set is reported.
    void _start_named_set(const std::string& id, bool bring_forward);

    CommandLine _options;
    EngineFactory _make_engine;
    std::unique_ptr<ConfigManager> _config;
    QPointer<App> _app;
    std::unique_ptr<SchedulerManager> _scheduler;
    std::unique_ptr<TrayManager> _tray;
    std::unique_ptr<RunEngine> _leftover_engine;
    bool _quitting = false;
};

}  // namespace trovalen::ui
