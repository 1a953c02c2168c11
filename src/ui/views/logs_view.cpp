/*
 * Loads the configured log into the text area and acts on the file itself: opening it, copying it
 * elsewhere or emptying it. A refresh hands the read to a worker, whose result goes to _show(),
 * and the scroll to the end follows one event-loop turn later, when loaded() is emitted.
 * _generation ties those stages together, so a result overtaken by a newer refresh is dropped at
 * whichever stage it has reached. Clearing ends in a refresh, while exporting and opening leave
 * the shown text alone.
 */
#include "ui/views/logs_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "core/fs/log_file.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "ui/qt_text.h"
#include "ui/shell/background_task.h"
#include "ui/shell/message_box.h"
#include "ui/style/theme.h"

namespace trovalen::ui {

// read_log_tail() applies the limit; this only turns its outcome into display text. It touches no
// widget, which is what lets refresh() run it on a worker thread. left_out is non-zero only when
// log text was read and cut, so placeholders and errors come back with 0.
LogText read_log_text(const std::string& path, std::uint64_t shown_limit) {
    const LogTail tail = read_log_tail(path, shown_limit);
    switch (tail.state) {
        case LogTail::State::missing:
            return LogText{LogsView::MISSING_TEXT, 0};
        case LogTail::State::empty:
            return LogText{LogsView::EMPTY_TEXT, 0};
        case LogTail::State::failed:
            return LogText{QString("Could not read log file:\n") + qs(tail.text), 0};
        case LogTail::State::text:
            break;
    }
    if (tail.left_out == 0) {
        return LogText{qs(tail.text), 0};
    }
    // The note goes before the text and ends in a line break, so the log's first kept line still
    // starts on a line of its own.
    const QString note = qs("(The log holds " + format_size(static_cast<double>(tail.size)) +
                            "; its oldest " + format_size(static_cast<double>(tail.left_out)) +
                            " are left out here. Open the file itself to see them.)\n");
    return LogText{note + qs(tail.text), tail.left_out};
}

LogsView::LogsView(QWidget* content_area, ConfigManager& config)
    : View(content_area), _config(config) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(8);
    QHBoxLayout* header = add_page_heading(layout, "Logs");
    // header is captured by reference because the lambda is used only inside this constructor.
    // style is copied into the keep_styled() callback, which runs again on later appearance
    // changes, long after this lambda is gone. Buttons stand from left to right in the order of
    // the calls.
    auto button = [&header](const char* text, const char* name, QString (*style)(int)) {
        auto* made = new QPushButton(text);
        made->setObjectName(name);
        made->setCursor(Qt::PointingHandCursor);
        keep_styled(made, [style] { return style(32); });
        header->addWidget(made);
        return made;
    };
    QPushButton* refresh_button = button("Refresh", "refresh_button", secondary_button_style);
    _open_button = button("Open Log File", "open_button", secondary_button_style);
    _export_button = button("Export\u2026", "export_button", secondary_button_style);
    _clear_button = button("Clear Log", "clear_button", danger_button_style);
    connect(refresh_button, &QPushButton::clicked, this, [this] { refresh(); });
    connect(_open_button, &QPushButton::clicked, this, [this] { open_log_file(); });
    connect(_export_button, &QPushButton::clicked, this, [this] { export_log(); });
    connect(_clear_button, &QPushButton::clicked, this, [this] { clear_log(); });

    _path_line = new QLabel;
    _path_line->setObjectName("path_line");
    _path_line->setFont(ui_font(10));
    _path_line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    keep_text_colour(_path_line, colours::TEXT_GREY);
    layout->addWidget(_path_line);

    _text = new QPlainTextEdit;
    _text->setObjectName("log_text");
    _text->setReadOnly(true);
    _text->setLineWrapMode(QPlainTextEdit::NoWrap);
    _text->setFont(mono_font(10));
    keep_styled(_text, [] {
        return QString(
                   "QPlainTextEdit { background: %1; color: %2; border: 1px solid %3;"
                   " border-radius: 6px; padding: 4px; }")
            .arg(css(colours::ENTRY_BG), css(colours::TEXT), css(colours::CARD_BORDER));
    });
    layout->addWidget(_text, 1);

    // Comes last because refresh() writes to _path_line and _text, which have to exist by then.
    refresh();
}

std::string LogsView::_log_path() const {
    return _config.get_settings().log_file_path;
}

// The old text goes at once and _loading stays true until the delayed step in _show(). Example: a
// first refresh takes number 1 and a second, started before it is done, takes 2; when text 1
// arrives, 1 differs from _generation 2 and it is dropped, so only text 2 is shown.
void LogsView::refresh() {
    const std::string path = _log_path();
    _path_line->setText(qs("Log file: " + path));
    _text->clear();
    _loading = true;
    const std::uint64_t generation = ++_generation;
    // The worker gets its own copies of the path and the limit, so a change to either during the
    // read counts from the next refresh.
    run_in_background(
        this, [path, limit = _shown_limit] { return read_log_text(path, limit); },
        [this, generation](LogText text) {
            // A newer refresh has started since: its text is the one to show.
            if (generation != _generation) {
                return;
            }
            _show(text);
        });
}

void LogsView::_show(const LogText& text) {
    _text->setPlainText(text.text);
    _text->setReadOnly(true);
    _text->moveCursor(QTextCursor::End);
    // The text area finishes its layout on the next turn of the event loop, which can still
    // lengthen the scroll range; the end is taken after that.
    QTimer::singleShot(0, this, [this, generation = _generation] {
        // A refresh begun since the text was set has already emptied the text area and is loading
        // again. Going on here would clear its _loading flag and announce a text that has not
        // arrived.
        if (generation != _generation) {
            return;
        }
        QScrollBar* bar = _text->verticalScrollBar();
        bar->setValue(bar->maximum());
        // Set before the signal, so that a slot asking loading() gets false.
        _loading = false;
        emit loaded();
    });
}

// The path is read once, so the file checked, confirmed and emptied is the same one even if the
// settings change while the question is open. The trovalen:: in front of the call below is needed:
// inside the class, the plain name means this method.
void LogsView::clear_log() {
    const std::string path = _log_path();
    if (!platform::exists(path)) {
        message_box::info(this, "Clear Log", "Log file does not exist.");
        return;
    }
    if (!message_box::ask_yes_no(this, "Clear Log",
                                 "Delete all log entries?\nThis cannot be undone.",
                                 message_box::Default::no)) {
        return;
    }
    // Cut in place: the file stays, with its permissions, for the next run to append to.
    if (const std::string failure = trovalen::clear_log(path); !failure.empty()) {
        message_box::error(this, "Error", qs("Could not clear log:\n" + failure));
    }
    // Also runs after a failure, so the page shows what the file holds now.
    refresh();
}

void LogsView::export_log() {
    const std::string log = _log_path();
    if (!platform::exists(log)) {
        message_box::info(this, "Export", "No log file to export.");
        return;
    }
    // Without a clock from set_clock() the local time is used. 5 March 2026, 14:07 proposes
    // "backup_log_2026-03-05_14-07.log"; the time is written with a hyphen because Windows allows
    // no colon in file names.
    const LocalDateTime now = _clock ? _clock() : local_now();
    const QString proposed = qs("backup_log_" + format_local(now, "%Y-%m-%d_%H-%M") + ".log");
    const QString chosen =
        message_box::save_file(this, "Export Log File", proposed, "log",
                               "Log files (*.log);;Text files (*.txt);;All files (*)");
    if (chosen.isEmpty()) {
        return;
    }
    const std::string dest = platform::normalize_path(chosen.toStdString());
    // A large log on a slow drive takes a while to copy; the window stays usable meanwhile.
    _exporting = true;
    // Keeps the button from starting a second copy while one is under way. The completion step
    // below enables it again.
    _export_button->setEnabled(false);
    run_in_background(
        this, [log, dest] { return trovalen::export_log(log, dest); },
        [this, dest](std::string failure) {
            // Undone before the result is looked at, so the button comes back after a failure as
            // well as a success, and before either message box opens.
            _exporting = false;
            _export_button->setEnabled(true);
            if (!failure.empty()) {
                message_box::error(this, "Export Failed", qs("Could not export log:\n" + failure));
                return;
            }
            message_box::info(this, "Export", qs("Log exported to:\n" + dest));
        });
}

void LogsView::open_log_file() {
    const std::string path = _log_path();
    if (!platform::exists(path)) {
        message_box::info(this, "Open Log File", "Log file does not exist.");
        return;
    }
    // The whole file, beyond what the page shows, in the program the desktop opens logs with.
    if (std::error_code ec =
            _open_file ? _open_file(path) : platform::open_with_default_app(path)) {
        // A default std::error_code tests as false, so this is reached only when the opener
        // reports an error. The path is shown too, so the user can find the file by hand.
        message_box::error(this, "Open Log File",
                           qs("Could not open the log file:\n" + ec.message() + "\n\n" + path));
    }
}

}  // namespace trovalen::ui
