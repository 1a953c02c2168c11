#include "ui/views/update_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "core/config/config.h"
#include "core/run/run_log.h"
#include "ui/shell/background_task.h"
#include "ui/style/theme.h"

namespace trovalen::ui {

namespace {

// QProgressBar counts in int, which a byte total could exceed, so the bar runs in thousandths of
// the download instead.
constexpr int BAR_STEPS = 1000;

QString size_text(std::uint64_t bytes) {
    return QString::fromStdString(format_size(static_cast<double>(bytes)));
}

}  // namespace

UpdateDialog::Actions UpdateDialog::Actions::real(const UpdateSource& source) {
    Actions actions;
    actions.download = [source](const std::string& url, const ProgressCallback& on_progress,
                                const DoneCallback& on_done, const ErrorCallback& on_error,
                                const std::atomic<bool>& cancel) {
        // A failure (a limit reached among them) is recorded in the program's own log, as the
        // look-up is, besides being shown.
        const ErrorCallback logged = [&on_error](const std::string& message) {
            append_to_log(default_log_file_path(), update_download_log_line(message));
            on_error(message);
        };
        download_installer(url, on_progress, on_done, logged, cancel, source);
    };
    actions.launch = [](VerifiedInstaller& installer) { return launch_installer(installer); };
    actions.after = [](int ms, QObject* context, std::function<void()> step) {
        QTimer::singleShot(ms, context, std::move(step));
    };
    actions.run_going = [] { return false; };
    return actions;
}

UpdateDialog::UpdateDialog(QWidget* parent, const QString& version, const QString& url,
                           const QString& notes, std::function<void()> on_quit, Actions actions)
    : QDialog(parent),
      _url(url.toStdString()),
      _on_quit(std::move(on_quit)),
      _actions(std::move(actions)) {
    // Qt deletes the dialog after it closes, so it must be created with new and a caller must not
    // keep a plain pointer to it past that point.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Update Available"));
    setFixedSize(500, 300);
    // Has to be set before show(): Qt does not apply a changed modality to a window that is
    // already visible.
    setWindowModality(Qt::ApplicationModal);
    _build(version, notes);
    // Registered after _build, since _paint_status needs _status_label to exist. It repaints from
    // _failure, so a failure keeps its colour when the appearance changes.
    on_appearance_change(this, [this] { _paint_status(); });
    show();
    raise();
    activateWindow();
}

// Covers the ways out that do not pass through reject(), such as accept() or the parent being
// deleted; setting the flag a second time changes nothing.
UpdateDialog::~UpdateDialog() {
    // A download still going stops at its next chunk and deletes its file.
    *_cancel = true;
}

void UpdateDialog::_build(const QString& version, const QString& notes) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 20, 24, 18);
    column->setSpacing(10);

    // The version and the notes come from the server: shown as plain text, never as markup.
    _heading = new QLabel(this);
    _heading->setObjectName(QStringLiteral("heading"));
    _heading->setTextFormat(Qt::PlainText);
    _heading->setText(QStringLiteral("Trovalen v%1 is available").arg(version));
    _heading->setFont(ui_font(15, true));
    column->addWidget(_heading);

    // Without notes, _notes and _notes_area stay null, so code that uses either must check first.
    if (!notes.isEmpty()) {
        _notes = new QLabel(this);
        _notes->setObjectName(QStringLiteral("notes"));
        _notes->setTextFormat(Qt::PlainText);
        _notes->setText(notes);
        _notes->setFont(ui_font(12));
        _notes->setWordWrap(true);
        _notes->setFixedWidth(450);
        _notes->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        keep_text_colour(_notes, colours::TEXT_GREY);
        // However long the notes, the dialog keeps its size: they scroll.
        _notes_area = new QScrollArea(this);
        _notes_area->setObjectName(QStringLiteral("notes_area"));
        _notes_area->setFrameShape(QFrame::NoFrame);
        _notes_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        _notes_area->setWidget(_notes);
        _notes_area->setWidgetResizable(false);
        _notes_area->viewport()->setAutoFillBackground(false);
        _notes->setAutoFillBackground(false);
        column->addWidget(_notes_area, 1);
    }

    _status_label = new QLabel(this);
    _status_label->setObjectName(QStringLiteral("status"));
    _status_label->setTextFormat(Qt::PlainText);
    _status_label->setWordWrap(true);
    _status_label->setFont(ui_font(11));
    _status_label->setText(
        QStringLiteral("The current app will close and the installer will open."));
    column->addWidget(_status_label);

    _progress = new QProgressBar(this);
    _progress->setObjectName(QStringLiteral("progress"));
    _progress->setRange(0, BAR_STEPS);
    _progress->setValue(0);
    _progress->setTextVisible(false);
    // The dialog's fixed width less the side margins: 500 - 24 - 24 = 452.
    _progress->setFixedWidth(452);
    _progress->setFixedHeight(10);
    _progress->setVisible(false);
    column->addWidget(_progress);
    // The notes area has the stretch that fills spare height. When there is none, this stretch
    // takes its place and keeps the buttons at the bottom.
    if (notes.isEmpty()) {
        column->addStretch(1);
    }

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    // "&&": a single "&" would make the next letter a keyboard shortcut instead of showing.
    _install_btn = new QPushButton(QStringLiteral("Download && Install"), this);
    _install_btn->setObjectName(QStringLiteral("install"));
    keep_styled(_install_btn, [] { return accent_button_style(32); });
    _install_btn->setDefault(true);
    // The connection stays the same whatever the button's text, so "Retry" also lands in
    // _start_download.
    connect(_install_btn, &QPushButton::clicked, this, [this] { _start_download(); });
    buttons->addWidget(_install_btn);
    _later_btn = new QPushButton(QStringLiteral("Later"), this);
    _later_btn->setObjectName(QStringLiteral("later"));
    keep_styled(_later_btn, [] { return secondary_button_style(32); });
    connect(_later_btn, &QPushButton::clicked, this, [this] { reject(); });
    buttons->addWidget(_later_btn);
    column->addLayout(buttons);
}

// Records the kind of message before painting, because _paint_status picks the colour from
// _failure and not from the text.
void UpdateDialog::_set_status(const QString& text, bool failure) {
    _status_label->setText(text);
    _failure = failure;
    _paint_status();
}

void UpdateDialog::_paint_status() {
    _status_label->setStyleSheet(
        text_colour_style(_failure ? colours::FAILURE_TEXT : colours::TEXT_GREY));
}

void UpdateDialog::_start_download() {
    _installer.reset();
    _install_btn->setEnabled(false);
    _install_btn->setText(QStringLiteral("Downloading…"));
    _progress->setValue(0);
    _progress->setVisible(true);
    _set_status(QStringLiteral("Starting download…"), false);

    // Every callback only hands its step to the UI thread, where it is dropped once the
    // dialog is gone; an installer dropped that way is deleted with its last holder.
    QPointer<UpdateDialog> guard(this);
    run_detached([guard, download = _actions.download, url = _url, cancel = _cancel] {
        download(
            url,
            [guard](std::uint64_t done, std::uint64_t total) {
                post_to(guard, [guard, done, total] { guard->_on_progress(done, total); });
            },
            [guard](std::shared_ptr<VerifiedInstaller> installer) {
                post_to(guard, [guard, installer = std::move(installer)]() mutable {
                    guard->_on_done(std::move(installer));
                });
            },
            [guard](const std::string& message) {
                post_to(guard,
                        [guard, message] { guard->_on_error(QString::fromStdString(message)); });
            },
            *cancel);
    });
}

void UpdateDialog::_on_progress(std::uint64_t done, std::uint64_t total) {
    // Progress handled after the finished installer would overwrite the launch or waiting message.
    if (_closed || _installer) {
        return;
    }
    if (total > 0) {
        // Done is capped at the total, so a server that sends more than it announced cannot push
        // the bar past its end. 5,000,000 of 20,000,000 bytes gives 5,000,000 * 1000 / 20,000,000
        // = 250 steps. The multiplication comes first, as the integer division alone would give 0
        // until the end.
        _progress->setValue(
            static_cast<int>(std::min<std::uint64_t>(done, total) * BAR_STEPS / total));
        _set_status(QStringLiteral("Downloading… %1 / %2").arg(size_text(done), size_text(total)),
                    false);
    } else {
        // A total of 0 means the size is unknown: the bar stays where it is and the text counts
        // the bytes.
        _set_status(QStringLiteral("Downloading… %1").arg(size_text(done)), false);
    }
}

void UpdateDialog::_on_done(std::shared_ptr<VerifiedInstaller> installer) {
    if (_closed) {
        return;
    }
    // Kept as a member because the start may be a delay or a whole backup run away; letting go of
    // it earlier would delete the file.
    _installer = std::move(installer);
    _progress->setValue(BAR_STEPS);
    _install_btn->setText(QStringLiteral("Done"));
    _install_btn->setEnabled(false);
    _launch_when_ready();
}

void UpdateDialog::_on_error(const QString& message) {
    if (_closed) {
        return;
    }
    _offer_retry(QStringLiteral("Download failed: %1").arg(message));
}

void UpdateDialog::_offer_retry(const QString& status) {
    _progress->setVisible(false);
    _set_status(status, true);
    _install_btn->setText(QStringLiteral("Retry"));
    _install_btn->setEnabled(true);
}

// The quit that follows the start would cut a running backup off half way: the start waits
// until the run has ended.
void UpdateDialog::_launch_when_ready() {
    if (_actions.run_going()) {
        _waiting_for_run = true;
        _set_status(QStringLiteral("Waiting for the backup to finish…"), false);
        return;
    }
    // Cleared so that a run ending during the delay does not schedule a second start through
    // on_run_state_changed.
    _waiting_for_run = false;
    _set_status(QStringLiteral("Download complete — launching installer…"), false);
    _actions.after(LAUNCH_DELAY_MS, this, [this] { _launch(); });
}

void UpdateDialog::on_run_state_changed(bool running) {
    // The beginning of a run needs no action here, because _launch asks run_going itself. The end
    // matters only to a start that was put off.
    if (!running && _waiting_for_run && _installer && !_closed) {
        // Goes through the full check again, so another run that has already begun makes the
        // dialog wait once more.
        _launch_when_ready();
    }
}

void UpdateDialog::_launch() {
    // The delay leaves time for the user to close the dialog, which drops the installer.
    if (_closed || !_installer) {
        return;
    }
    if (_actions.run_going()) {
        _launch_when_ready();  // a run began in the meantime
        return;
    }
    if (const std::error_code error = _actions.launch(*_installer)) {
        _installer.reset();  // deleted: a retry downloads afresh
        _offer_retry(QStringLiteral("Could not start the installer: %1")
                         .arg(QString::fromStdString(error.message())));
        return;
    }
    _installer.reset();
    // Without a quit callback the dialog just closes itself; accept() is used because reject()
    // stands for giving up the update.
    if (_on_quit) {
        _on_quit();
    } else {
        accept();
    }
}

void UpdateDialog::reject() {
    // Set before the base call, because the deletion on close is deferred: steps already queued
    // can still reach this object and must find it closed.
    _closed = true;
    *_cancel = true;
    _installer.reset();  // not started: deleted with its folder
    QDialog::reject();
}

}  // namespace trovalen::ui
