// The Run Backup page: starts one run of one set, shows its progress live and, when the run
// has ended, a completion panel in place of the progress card.
//
// The engine calls back from its own threads. Progress notifications are coalesced: only the
// newest pending record is shown, so a fast run cannot flood the event queue. Error and
// completion notifications are never dropped, and each first applies the progress record that
// was pending when it was made, so the display sees every notification in the order the
// engine made it.
#pragma once

#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/views/run_engine.h"
#include "ui/views/view.h"

namespace trovalen {
class ConfigManager;
struct ProgressInfo;
}  // namespace trovalen

namespace trovalen::ui {

class RunView : public View {
    Q_OBJECT
public:
    static constexpr int CURRENT_FILE_MAX = 90;
    static constexpr int ERROR_TEXT_MAX = 95;
    static constexpr int QUIT_DELAY_MS = 3000;

    // What the page needs of the window around it, handed over when the page is made: the
    // window holds the one "a run goes" flag, the tray line and the other pages.
    struct Window {
        std::function<void(const std::string& key)> show_view;
        std::function<void(bool going)> set_run_going;
        // The tray's line for the run going now; empty when none goes.
        std::function<void(const std::string& text)> status;
        // Told once the result of a run (not of a verify) is shown.
        std::function<void(const RunEnd& end)> run_ended;
        // Told once the result of a verify or a restore is shown: the page is free again for
        // whatever waits for it.
        std::function<void()> work_ended;
        // Closes the program, after a run of a set that asks for it.
        std::function<void()> quit;
    };

    // make_engine builds the engine of each run; empty means the real one.
    RunView(QWidget* parent, ConfigManager& config, Window window, EngineFactory make_engine = {});
    ~RunView() override;

    // Starts a run and returns at once; ignored while a run is active or when no set has the id.
    void start_backup(const std::string& set_id, BackupMode mode, bool honour_quit = false);
    // Starts a verify of the set's copies (repair: writing those that differ again), shown on
    // this page as a run is; ignored as start_backup is.
    void start_verify(const std::string& set_id, bool repair = false);
    bool verifying() const { return _verifying; }
    // Starts a restore of the set's backup as options say, shown on this page as a run is;
    // ignored as start_backup is.
    void start_restore(const std::string& set_id, RestoreOptions options);
    bool restoring() const { return _restoring; }
    // Showing the page never resets what it shows.
    void on_show() override {}

    bool run_active() const { return _run_active; }
    // The line under the set line that names the sets waiting for this run to end; hidden
    // when empty.
    void set_queue_note(const QString& note);
    QLabel* queue_line() const { return _queue_line; }
    // The set of the run going now; empty when none is.
    std::string running_set_id() const { return _run_active ? _active_set_id : std::string(); }
    RunEngine* engine() const { return _engine.get(); }
    // Hands the engine over to the caller, who then owns it; used at quit so that the window's
    // destruction does not wait for the run.
    std::unique_ptr<RunEngine> release_engine();

    // The engine's three notifications as they are handled on the UI thread.
    void update_progress(const ProgressInfo& info);
    void on_error(const std::string& set_name, const std::string& file_path,
                  const std::string& error_msg);
    void on_complete(bool success, const std::string& message);
    // A verify's difference, as handled on the UI thread.
    void on_difference(const VerifyDifference& difference);
    void cancel();

    // Widgets, for the tests.
    QLabel* set_line() const { return _set_line; }
    QLabel* phase_line() const { return _phase_line; }
    QLabel* file_line() const { return _file_line; }
    QProgressBar* progress_bar() const { return _bar; }
    QLabel* percent_label() const { return _percent; }
    QLabel* files_tile() const { return _files_value; }
    QLabel* size_tile() const { return _size_value; }
    QLabel* speed_tile() const { return _speed_value; }
    QLabel* eta_tile() const { return _eta_value; }
    QLabel* error_line() const { return _error_line; }
    QPushButton* cancel_button() const { return _cancel_button; }
    QFrame* progress_card() const { return _progress_card; }
    QFrame* completion_panel() const { return _completion_panel; }
    QLabel* completion_title() const { return _completion_title; }
    // Beside the title of a run that completed with errors or without sources: "— 3 errors".
    QLabel* completion_note() const { return _completion_note; }
    QLabel* completion_detail() const { return _completion_detail; }
    QPushButton* view_logs_button() const { return _view_logs_button; }
    QPushButton* back_button() const { return _back_button; }
    // A verify's differences, one line each, and the button that repairs them.
    QListWidget* difference_list() const { return _difference_list; }
    QPushButton* repair_button() const { return _repair_button; }
    // "Stay Open", shown while a run that closes the program counts down; a click stops it.
    QPushButton* stay_button() const { return _stay_button; }
    bool closing() const { return _quit_countdown != nullptr && _quit_countdown->isActive(); }
    void stay_open();

    struct Channel;  // the hand-over from the engine's threads (run_view.cpp)
    // A fresh hand-over for one run (the previous one goes stale) and the three callbacks that
    // feed it; start_backup gives them to the engine, tests call them from threads of their own.
    RunCallbacks open_channel();
    // The differences of a verify through the channel open_channel opened last.
    DifferenceCallback difference_channel();
    // How many progress records reached the display since construction (coalescing drops the
    // others).
    std::uint64_t progress_applied() const { return _progress_applied; }

private:
    void _build();
    // The display made ready for a new run or verify of set.
    void _reset(const BackupSet& set, const QString& mode_text);
    // The completion panel's title, note and outcome for the run, verify or restore that
    // ended; each returns the detail text to show.
    std::string _show_run_result(bool success, const std::string& message, RunVerdict outcome,
                                 std::int64_t errors);
    std::string _show_verify_result(bool success, const std::string& message);
    std::string _show_restore_result(bool success, const std::string& message);
    void _set_fraction(double fraction);
    void _set_completion_colour();
    // One second of the countdown to the quit after a run that closes the program.
    void _count_down();
    QString _closing_line() const;

    ConfigManager& _config;
    Window _window;
    EngineFactory _make_engine;
    std::unique_ptr<RunEngine> _engine;
    std::shared_ptr<Channel> _channel;
    std::string _active_set_id;
    std::string _active_set_name;
    BackupMode _active_mode = BackupMode::incremental;
    int _active_turbo = 0;
    bool _honour_quit = false;
    int _error_count = 0;
    // The engine's own count, which also holds errors it only logged.
    std::int64_t _engine_error_count = 0;
    // The files the run had to copy and those it copied, as the last progress record said.
    std::int64_t _files_total = 0;
    std::int64_t _files_done = 0;
    std::uint64_t _progress_applied = 0;
    bool _run_active = false;
    bool _verifying = false;
    bool _restoring = false;
    bool _repairing = false;
    std::int64_t _unrepaired = 0;  // differences found and not repaired
    std::int64_t _repairable = 0;  // of them, those a repair writes again
    bool _cancel_asked = false;
    // The last progress shown: at a cancel, what had been done.
    std::optional<ProgressInfo> _last_progress;
    QString _detail_before_closing;
    int _closing_seconds = 0;
    QTimer* _quit_countdown = nullptr;
    // How the last run ended, for the completion title's colour.
    enum class Outcome { failure, with_errors, success };
    Outcome _outcome = Outcome::failure;

    QLabel* _set_line = nullptr;
    QLabel* _queue_line = nullptr;
    QPushButton* _cancel_button = nullptr;
    QFrame* _progress_card = nullptr;
    QLabel* _phase_line = nullptr;
    QLabel* _file_line = nullptr;
    QProgressBar* _bar = nullptr;
    QLabel* _percent = nullptr;
    QLabel* _files_value = nullptr;
    QLabel* _size_value = nullptr;
    QLabel* _speed_value = nullptr;
    QLabel* _eta_value = nullptr;
    QFrame* _completion_panel = nullptr;
    QLabel* _completion_title = nullptr;
    QLabel* _completion_note = nullptr;
    QLabel* _completion_detail = nullptr;
    QPushButton* _view_logs_button = nullptr;
    QPushButton* _back_button = nullptr;
    QPushButton* _stay_button = nullptr;
    QLabel* _error_line = nullptr;
    QListWidget* _difference_list = nullptr;
    QPushButton* _repair_button = nullptr;
};

}  // namespace trovalen::ui
