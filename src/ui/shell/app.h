// The main window and the mediator between the program's parts: the sidebar with the
// navigation, the five views in the content area, the one "a backup is running" flag, the
// scheduler's triggers, the tray tooltip and the focus guard. Views never talk to each other
// nor know this class: each reaches the window through the small Window of callbacks it is
// handed when made. Lives on the UI thread only.
#pragma once

#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/update/updater.h"
#include "ui/views/run_engine.h"
#include "ui/views/view.h"

namespace trovalen {
class ConfigManager;
class SchedulerManager;
}  // namespace trovalen

namespace trovalen::ui {

class SetsView;
class LogsView;
class RunView;
class RestoreView;
class ScheduleView;
class SettingsView;
class TrayManager;
class UpdateDialog;
class Notifier;

class App : public QMainWindow {
    Q_OBJECT
public:
    struct NavItem {
        const char* label;
        const char* key;
        const char* symbol;
    };
    // Sidebar order, top to bottom.
    static const std::vector<NavItem>& NAV_ITEMS();
    // The maker's web page, opened by the credit line.
    static constexpr const char* MAKER_URL = "https://ombrevan.com";
    static constexpr const char* IDLE_TITLE = "Trovalen — File Backup Manager";

    static constexpr int UPDATE_CHECK_DELAY_MS = 4000;

    // make_engine builds the engine of each run (the run view's); empty means the real one.
    // update_check is where the one look-up for a newer version goes, UPDATE_CHECK_DELAY_MS
    // after the window is built; none when absent (by default, as the build decides).
    explicit App(ConfigManager& config, EngineFactory make_engine = {},
                 std::optional<UpdateSource> update_check = default_update_check());
    ~App() override;
    static std::optional<UpdateSource> default_update_check();

    ConfigManager& config() { return _config; }

    // Switches the content area; an unknown key changes nothing.
    void show_view(const std::string& key);
    // The user's way to a page (the navigation, Ctrl+N): the page shown may first keep the user
    // (unsaved edits); then show_view.
    void navigate(const std::string& key);
    // Shows the run view, then starts the run there.
    void navigate_to_run(const std::string& set_id, BackupMode mode, bool honour_quit = false);
    // Shows the Restore page of the set (no sidebar entry leads there: a set card's
    // "Restore…" does).
    void navigate_to_restore(const std::string& set_id);
    // A start the user asked for outside the window (a desktop shortcut): run now, or, while
    // a run goes, queued to start when it ends, which the run view says. A set already
    // running or waiting is not queued twice. True when it started now.
    bool start_or_queue(const std::string& set_id, BackupMode mode, bool honour_quit);
    // The sets waiting, in the order they will run.
    std::vector<std::string> queued_sets() const;
    // The run view, once a run's result is shown: a run that failed or had errors while the
    // window was hidden is told through the notifier (a click shows its result); then the
    // next queued set starts.
    void run_ended(const RunEnd& end);
    // Where notifications go: the tray's icon by default; tests put a fake one here.
    void set_notifier(Notifier* notifier) { _notifier = notifier; }
    // A scheduler or start-up trigger: dropped while a run goes or when the set is gone. A
    // dropped scheduled trigger leaves a run entry in the log; the start-up pass
    // (scheduled = false) passes over its later sets by design and logs nothing.
    void on_scheduler_trigger(const std::string& set_id, bool scheduled = true);
    void set_engine_running(bool running);
    bool engine_running() const { return _engine_running; }
    // After a configuration import, and whenever the store took in changes another process
    // (trovalen-cli, a second window) made to the file: refresh() on every view, in sidebar
    // order.
    void refresh_all_views();
    void update_tray_status(const std::string& text);

    // Kept for the views, and handed to each of them.
    void set_scheduler(SchedulerManager* scheduler);
    void set_quit_callback(std::function<void()> callback) { _quit_callback = std::move(callback); }
    void set_hide_callback(std::function<void()> callback) { _hide_callback = std::move(callback); }
    // Also names the sidebar's hide button for what it will do: "Hide to Tray" with an icon
    // to come back from, "Minimize" without one (the window then goes to the task bar).
    void set_tray(TrayManager* tray);
    // What the title-bar close button does; start-up binds it to the quit routine. Until then
    // the window closes as any window does.
    void set_close_callback(std::function<void()> callback) {
        _close_callback = std::move(callback);
    }
    // Run the routines start-up handed over; nothing before then. quit_app is also the quit the
    // program itself starts (quit on completion, the installer hand-over): it never asks.
    void quit_app();
    // A quit the user asks for (the sidebar's "Quit", the tray's "Quit", the title-bar close
    // button): while a backup runs, asks first whether to quit and cancel it (No is the
    // default). confirm_quit is that question alone: true when the quit may go on.
    bool confirm_quit();
    void request_quit();
    void hide_to_tray();

    // Shows the window also out of the hidden or minimised state, raises it and takes the focus.
    void bring_to_front();
    // Out of the way: hidden while the tray icon is shown, so that it can be brought back from
    // there; without one, minimised to the task bar, never left without a window or an icon.
    void conceal();

    // Where the window stands now, written beside the configuration for the next start (see
    // window_state.h); done whenever the window is hidden and when it is destroyed shown. A
    // window never shown (a hidden start) leaves the last start's place as it was.
    void remember_window_state();

    // The sidebar's notice of a newer version, below the version text; once, and never for an
    // empty version. A click opens the update dialog.
    void show_update_badge(const QString& version, const QString& url, const QString& notes);

    // For the tests and the views.
    const std::string& current_view() const { return _current_view; }
    QPushButton* nav_button(const std::string& key) const;
    View* view(const std::string& key) const;
    SetsView* sets_view() const { return _sets_view; }
    RunView* run_view() const { return _run_view; }
    RestoreView* restore_view() const { return _restore_view; }
    ScheduleView* schedule_view() const { return _schedule_view; }
    LogsView* logs_view() const { return _logs_view; }
    SettingsView* settings_view() const { return _settings_view; }
    QWidget* content_area() const { return _content; }
    QLabel* running_indicator() const { return _running_indicator; }
    QLabel* logo() const { return _logo; }
    QPushButton* hide_button() const { return _hide_button; }
    QPushButton* quit_button() const { return _quit_button; }
    SchedulerManager* scheduler() const { return _scheduler; }
    QLabel* update_badge() const { return _update_badge; }
    UpdateDialog* update_dialog() const;

signals:
    void engine_running_changed(bool running);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void _build_sidebar(QWidget* sidebar);
    void _build_views(EngineFactory make_engine);
    // Ctrl+N a new set, Ctrl+Q quit (asking as "Quit" does), F5 the Logs view read again.
    void _bind_shortcuts();
    void _style_nav_buttons();
    void _on_window_focus_in();
    void _redirect_focus_from_nav();
    void _start_update_check();
    void _open_update_dialog();
    // A run, verify or restore has ended: the next queued start goes.
    void _run_page_free();
    void _start_next_queued();
    void _show_queue();
    Notifier* _active_notifier() const;

    struct QueuedRun {
        std::string set_id;
        BackupMode mode;
        bool honour_quit;
    };
    std::deque<QueuedRun> _queued;
    Notifier* _notifier = nullptr;

    ConfigManager& _config;
    bool _engine_running = false;
    bool _was_shown = false;
    std::string _current_view;
    std::map<std::string, QPushButton*> _nav_buttons;
    std::map<std::string, View*> _views;
    SetsView* _sets_view = nullptr;
    RunView* _run_view = nullptr;
    RestoreView* _restore_view = nullptr;
    ScheduleView* _schedule_view = nullptr;
    LogsView* _logs_view = nullptr;
    SettingsView* _settings_view = nullptr;
    std::function<void()> _quit_callback;
    std::function<void()> _hide_callback;
    std::function<void()> _close_callback;
    TrayManager* _tray = nullptr;
    SchedulerManager* _scheduler = nullptr;
    QWidget* _content = nullptr;
    QLabel* _running_indicator = nullptr;
    QLabel* _logo = nullptr;
    QPushButton* _hide_button = nullptr;
    QPushButton* _quit_button = nullptr;
    QLabel* _version_label = nullptr;
    std::optional<UpdateSource> _update_check;
    QLabel* _update_badge = nullptr;
    QString _update_version;
    QString _update_url;
    QString _update_notes;
    QPointer<UpdateDialog> _update_dialog;
};

}  // namespace trovalen::ui
