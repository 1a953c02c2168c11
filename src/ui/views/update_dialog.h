// The dialog that offers a newer version: its release notes, the download of its installer with
// a progress bar, and the start of the installer, after which the program quits so that the
// installer can replace it.
//
// The dialog shows itself on construction and deletes itself when it closes. The download runs
// on a worker thread; its callbacks come back to the UI thread and are dropped once the dialog
// is gone. Closing the dialog at any point stops the download and deletes its file; only a
// started installer outlives it. While a backup runs, the start waits for its end, since the
// quit that follows would cut the run off.
#pragma once

#include <QDialog>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "core/update/updater.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;

namespace trovalen::ui {

class UpdateDialog : public QDialog {
    Q_OBJECT
public:
    using ProgressCallback = std::function<void(std::uint64_t, std::uint64_t)>;
    using DoneCallback = std::function<void(std::shared_ptr<VerifiedInstaller>)>;
    using ErrorCallback = std::function<void(const std::string&)>;

    // What the dialog does outside its own window; the tests give their own.
    struct Actions {
        // Runs on a worker thread and calls back there (download_installer's contract).
        std::function<void(const std::string& url, const ProgressCallback&, const DoneCallback&,
                           const ErrorCallback&, const std::atomic<bool>& cancel)>
            download;
        std::function<std::error_code(VerifiedInstaller&)> launch;
        // The dialog's clock: step runs on the UI thread ms milliseconds from now, unless
        // context is gone by then.
        std::function<void(int ms, QObject* context, std::function<void()> step)> after;
        // Whether a backup or sync run is going now.
        std::function<bool()> run_going;

        // The real download and start from source, Qt's timers, and no run ever going.
        static Actions real(const UpdateSource& source);
    };

    static constexpr int LAUNCH_DELAY_MS = 1500;

    UpdateDialog(QWidget* parent, const QString& version, const QString& url, const QString& notes,
                 std::function<void()> on_quit, Actions actions);
    ~UpdateDialog() override;

    // The window reports the end of a run here; a start that waits for it goes on.
    void on_run_state_changed(bool running);

    // "Later", the title-bar button and Escape all end here.
    void reject() override;

    // For the tests.
    QLabel* heading() const { return _heading; }
    QLabel* notes_label() const { return _notes; }
    QScrollArea* notes_area() const { return _notes_area; }
    QLabel* status_label() const { return _status_label; }
    QProgressBar* progress() const { return _progress; }
    QPushButton* install_button() const { return _install_btn; }
    QPushButton* later_button() const { return _later_btn; }
    bool status_is_failure() const { return _failure; }

private:
    void _build(const QString& version, const QString& notes);
    void _start_download();
    void _on_progress(std::uint64_t done, std::uint64_t total);
    void _on_done(std::shared_ptr<VerifiedInstaller> installer);
    void _on_error(const QString& message);
    void _launch_when_ready();
    void _launch();
    void _set_status(const QString& text, bool failure);
    void _paint_status();
    void _offer_retry(const QString& status);

    std::string _url;
    std::function<void()> _on_quit;
    Actions _actions;
    // Shared with the download thread, which may outlive the dialog.
    std::shared_ptr<std::atomic<bool>> _cancel = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<VerifiedInstaller> _installer;
    bool _waiting_for_run = false;
    bool _failure = false;
    bool _closed = false;

    QLabel* _heading = nullptr;
    QLabel* _notes = nullptr;
    QScrollArea* _notes_area = nullptr;
    QLabel* _status_label = nullptr;
    QProgressBar* _progress = nullptr;
    QPushButton* _install_btn = nullptr;
    QPushButton* _later_btn = nullptr;
};

}  // namespace trovalen::ui
