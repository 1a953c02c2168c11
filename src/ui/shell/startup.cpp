#include "ui/shell/startup.h"

#include <QApplication>
#include <QTimer>

#include "core/common/date_time.h"
#include "core/config/config.h"
#include "core/schedule/scheduler_manager.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "ui/qt_text.h"
#include "ui/shell/app.h"
#include "ui/shell/background_task.h"
#include "ui/shell/message_box.h"
#include "ui/shell/tray.h"
#include "ui/style/theme.h"
#include "ui/views/run_view.h"

namespace trovalen::ui {

namespace {

bool is_startup_set(const BackupSet& set) {
    return set.active && !set.enabled;
}

}  // namespace

std::string corrupt_file_name(const std::string& config_path, const LocalDateTime& now) {
    return corrupt_config_name(config_path, now);
}

bool load_configuration(ConfigManager& config) {
    std::string kept;
    try {
        config.load();
        return true;
    } catch (const ConfigError& error) {
        // The box names the file and where a reset keeps it, so that the user can find both.
        // Enter keeps the file: a reset sets the damaged file aside and starts with no sets.
        const std::string path = config.file_path();
        kept = corrupt_file_name(config.file_target(), local_now());
        if (!message_box::ask_yes_no(
                nullptr, QStringLiteral("Config Error"),
                qs(error.what()) +
                    QStringLiteral("\n\nFile: %1\nA reset keeps the damaged file as:\n%2"
                                   "\n\nReset to defaults?")
                        .arg(qs(platform::normalize_path(path)),
                             qs(platform::normalize_path(kept))),
                message_box::Default::no)) {
            return false;
        }
    }
    // The damaged file is kept beside the new one rather than deleted: the user may want to
    // repair it or pick a set out of it by hand.
    // A configuration kept as a link is set aside where the link leads; the link stays.
    try {
        (void)config.set_file_aside(kept);
    } catch (const ConfigError& error) {
        message_box::error(nullptr, QStringLiteral("Config Error"), qs(error.what()));
        return false;
    }
    try {
        config.load();
        return true;
    } catch (const ConfigError& error) {
        message_box::error(
            nullptr, QStringLiteral("Config Error"),
            QStringLiteral("Could not create a default configuration.\n%1").arg(qs(error.what())));
        return false;
    }
}

bool starts_hidden(const ConfigManager& config, const CommandLine& options) {
    if (options.minimized) {
        return true;
    }
    bool any = false;
    for (const BackupSet& set : config.get_sets()) {
        if (is_startup_set(set)) {
            any = true;
            if (!set.background_run) {
                return false;
            }
        }
    }
    return any;
}

Program::Program(CommandLine options, EngineFactory make_engine)
    : _options(std::move(options)), _make_engine(std::move(make_engine)) {}

Program::~Program() {
    if (_scheduler) {
        _scheduler->stop();
    }
    _tray.reset();
    delete _app.data();
}

std::optional<int> Program::start() {
    // The window is hidden and shown many times, and message boxes may be the only window
    // while they are open: no window's closing ends the program, only the quit routine does.
    QApplication::setQuitOnLastWindowClosed(false);
    // The store. A failed save, on whichever thread it happens, is shown on the UI
    // thread; qApp outlives every thread that saves.
    _config = std::make_unique<ConfigManager>(
        config_file_path(), [](const std::string& title, const std::string& text) {
            post_to_ui([title, text] {
                message_box::error(QApplication::activeWindow(), qs(title), qs(text));
            });
        });
    if (!load_configuration(*_config)) {
        return 1;
    }

    // Appearance and the window.
    apply_appearance(_config->get_settings().theme);
    _app = new App(*_config, std::move(_make_engine));
    _app->show();

    // The scheduler. Its thread only posts; the window is looked up on the UI thread,
    // where it may be gone already.
    QPointer<App> app = _app;
    _scheduler = std::make_unique<SchedulerManager>(*_config, [app](const std::string& set_id) {
        post_to(app, [app, set_id] { app->on_scheduler_trigger(set_id); });
    });
    _scheduler->start();
    _app->set_scheduler(_scheduler.get());

    // The tray and the routines.
    _tray = std::make_unique<TrayManager>(*_app, [this] { quit_asked_by_user(); });
    _tray->start();
    _app->set_quit_callback([this] { quit(); });
    _app->set_hide_callback([this] { hide(); });
    _app->set_tray(_tray.get());

    // The hidden-start rule, only without a set on the command line. Applied once the tray is
    // up: without an icon to come back from, the window starts minimised instead.
    if (!_options.has_run_set() && starts_hidden(*_config, _options)) {
        _app->conceal();
    }

    // The set named on the command line, or the start-up pass.
    if (_options.has_run_set()) {
        _start_named_set(*_options.run_set_id, false);
    } else {
        QTimer::singleShot(STARTUP_PASS_DELAY_MS, this, [this] { run_startup_pass(); });
    }

    // The title-bar close button quits.
    _app->set_close_callback([this] { quit_asked_by_user(); });
    return std::nullopt;
}

void Program::_start_named_set(const std::string& id, bool bring_forward) {
    QPointer<App> app = _app;
    if (const auto set = _config->get_set_by_id(id)) {
        const BackupMode mode = run_mode(set->mode);
        if (_app->engine_running()) {
            // Another run goes: this one waits for it, and the window says so, also for a
            // silent set, which hides the window only once its own run starts.
            _app->bring_to_front();
            _app->start_or_queue(id, mode, true);
            return;
        }
        if (set->background_run) {
            _app->conceal();
        } else if (bring_forward) {
            _app->bring_to_front();
        }
        QTimer::singleShot(COMMAND_LINE_DELAY_MS, _app, [app, id, mode] {
            if (app) {
                app->start_or_queue(id, mode, true);
            }
        });
    } else {
        _app->bring_to_front();
        message_box::warning(_app, QStringLiteral("Shortcut Error"),
                             QStringLiteral("The backup set linked to this shortcut no longer "
                                            "exists.\nYou can delete this shortcut and create "
                                            "a new one from Backup Sets."));
        _app->show();
    }
}

void Program::on_second_start(const CommandLine& options) {
    if (!_app || _quitting) {
        return;
    }
    if (options.quit) {
        // As the tray's Quit: a run still going is asked about first.
        quit_asked_by_user();
    } else if (options.has_run_set()) {
        _start_named_set(*options.run_set_id, true);
    } else if (!options.minimized) {
        // A log-on start (--minimized) while the program runs already changes nothing.
        _app->bring_to_front();
    }
}

void Program::run_startup_pass() {
    if (!_app) {
        return;
    }
    for (const BackupSet& set : _config->get_sets()) {
        if (!is_startup_set(set)) {
            continue;
        }
        if (set.background_run) {
            _app->conceal();
        }
        _app->on_scheduler_trigger(set.id, false);
    }
}

void Program::quit() {
    if (_quitting) {
        return;
    }
    _quitting = true;
    if (_scheduler) {
        _scheduler->stop();
    }
    if (_tray) {
        _tray->stop();
    }
    if (_app) {
        // A run still going is finished off after the event loop, so that destroying the
        // window does not wait for it.
        if (RunView* run = _app->run_view()) {
            _leftover_engine = run->release_engine();
        }
        App* window = _app.data();
        window->hide();
        connect(window, &QObject::destroyed, qApp, &QCoreApplication::quit);
        window->deleteLater();
    }
}

void Program::quit_asked_by_user() {
    if (_app && !_app->confirm_quit()) {
        return;
    }
    quit();
}

void Program::hide() {
    if (_app) {
        _app->conceal();
    }
}

int Program::exec() {
    const int status = QApplication::exec();
    if (_leftover_engine) {
        _leftover_engine->cancel();
        _leftover_engine->wait(QUIT_WAIT_MS);
    }
    return status;
}

}  // namespace trovalen::ui
