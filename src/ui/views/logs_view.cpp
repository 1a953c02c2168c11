#include "ui/views/logs_view.h"

#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/files.h"
#include "platform/paths.h"
#include "ui/shell/background_task.h"
#include "ui/shell/message_box.h"
#include "ui/style/theme.h"

namespace trovalen::ui {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

constexpr const char* NOT_REGULAR = "Not a regular file";

LogText read_failure(const QString& reason) {
    return LogText{QString("Could not read log file:\n") + reason, 0};
}

// Copies the log to dest through a temporary name beside it and one replacing rename, with
// the log's times, so a failed export leaves no partial file under the chosen name.
std::error_code copy_log(const std::string& log, const std::string& dest) {
    const std::string temporary = dest + ".tmp";
    platform::CopyProgress with_times;
    with_times.copy_metadata = true;
    platform::FileStatus status;
    std::error_code ec = platform::copy_file_contents(log, temporary, with_times, status);
    if (!ec) {
        ec = platform::rename_replace(temporary, dest);
    }
    if (ec) {
        platform::remove_quietly(temporary);
    }
    return ec;
}

// Whether two paths name one file: both resolved through every link, then compared by the file
// system's rule. A path that does not resolve names no existing file.
bool same_file(const std::string& a, const std::string& b) {
    std::string resolved_a;
    std::string resolved_b;
    if (platform::resolve_final_path(a, resolved_a) ||
        platform::resolve_final_path(b, resolved_b)) {
        return false;
    }
    return platform::names_equal(resolved_a, resolved_b);
}

}  // namespace

LogText read_log_text(const std::string& path, std::uint64_t shown_limit) {
    if (!platform::exists(path)) {
        return LogText{LogsView::MISSING_TEXT, 0};
    }
    platform::FileStatus status;
    if (std::error_code ec = platform::file_status(path, status)) {
        return read_failure(qs(ec.message()));
    }
    // A FIFO would block the read until a writer came, a device might never end.
    if (status.type != platform::EntryType::file) {
        return read_failure(NOT_REGULAR);
    }
    // QFile shares the file for reading and writing on every system, so a run that appends
    // meanwhile is never held up.
    QFile file(qs(path));
    if (!file.open(QIODevice::ReadOnly)) {
        return read_failure(file.errorString());
    }
    const auto size = static_cast<std::uint64_t>(std::max<qint64>(file.size(), 0));
    QByteArray bytes;
    std::uint64_t left_out = 0;
    if (size > shown_limit) {
        if (!file.seek(static_cast<qint64>(size - shown_limit))) {
            return read_failure(file.errorString());
        }
        bytes = file.read(static_cast<qint64>(shown_limit));
        // The cut lies inside a line (maybe inside a character): start at the next whole one.
        const qsizetype line_end = bytes.indexOf('\n');
        bytes.remove(0, line_end < 0 ? bytes.size() : line_end + 1);
        left_out = size - static_cast<std::uint64_t>(bytes.size());
    } else {
        bytes = file.readAll();
    }
    if (file.error() != QFileDevice::NoError) {
        return read_failure(file.errorString());
    }
    QString text = QString::fromUtf8(bytes);
    // Entries end in CR LF on every system; the text area would show each CR as a sign of its
    // own.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    if (left_out == 0) {
        if (text.trimmed().isEmpty()) {
            return LogText{LogsView::EMPTY_TEXT, 0};
        }
        return LogText{std::move(text), 0};
    }
    const QString note = qs("(The log holds " + format_size(static_cast<double>(size)) +
                            "; its oldest " + format_size(static_cast<double>(left_out)) +
                            " are left out here. Open the file itself to see them.)\n");
    return LogText{note + text, left_out};
}

LogsView::LogsView(QWidget* content_area, ConfigManager& config)
    : View(content_area), _config(config) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(8);
    QHBoxLayout* header = add_page_heading(layout, "Logs");
    auto button = [&header](const char* text, const char* name, QString (*style)(int)) {
        auto* made = new QPushButton(text);
        made->setObjectName(name);
        made->setCursor(Qt::PointingHandCursor);
        keep_styled(made, [style] { return style(32); });
        header->addWidget(made);
        return made;
    };
    _refresh_button = button("Refresh", "refresh_button", secondary_button_style);
    _export_button = button("Export\u2026", "export_button", secondary_button_style);
    _clear_button = button("Clear Log", "clear_button", danger_button_style);
    connect(_refresh_button, &QPushButton::clicked, this, [this] { refresh(); });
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

    refresh();
}

std::string LogsView::_log_path() const {
    return _config.get_settings().log_file_path;
}

void LogsView::refresh() {
    const std::string path = _log_path();
    _path_line->setText(qs("Log file: " + path));
    _text->clear();
    _loading = true;
    const std::uint64_t generation = ++_generation;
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
        if (generation != _generation) {
            return;
        }
        QScrollBar* bar = _text->verticalScrollBar();
        bar->setValue(bar->maximum());
        _loading = false;
        emit loaded();
    });
}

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
    platform::FileStatus status;
    QString failure;
    if (std::error_code ec = platform::file_status(path, status)) {
        failure = qs(ec.message());
    } else if (status.type != platform::EntryType::file) {
        failure = NOT_REGULAR;
    } else if (QFile file(qs(path)); !file.resize(0)) {
        // Cut in place: the file stays, with its permissions, for the next run to append to.
        failure = file.errorString();
    }
    if (!failure.isEmpty()) {
        message_box::error(this, "Error", "Could not clear log:\n" + failure);
    }
    refresh();
}

void LogsView::export_log() {
    const std::string log = _log_path();
    if (!platform::exists(log)) {
        message_box::info(this, "Export", "No log file to export.");
        return;
    }
    const LocalDateTime now = _clock ? _clock() : local_now();
    const QString proposed = qs("backup_log_" + format_local(now, "%Y-%m-%d_%H-%M") + ".log");
    const QString chosen =
        message_box::save_file(this, "Export Log File", proposed, "log",
                               "Log files (*.log);;Text files (*.txt);;All files (*)");
    if (chosen.isEmpty()) {
        return;
    }
    const std::string dest = platform::normalize_path(chosen.toStdString());
    if (same_file(log, dest)) {
        // Copying the log over itself would at best lose what a run appends meanwhile.
        message_box::error(this, "Export Failed",
                           "Could not export log:\nThe chosen file is the log file itself.");
        return;
    }
    // A large log on a slow drive takes a while to copy; the window stays usable meanwhile.
    _exporting = true;
    _export_button->setEnabled(false);
    run_in_background(
        this, [log, dest] { return copy_log(log, dest); },
        [this, dest](std::error_code ec) {
            _exporting = false;
            _export_button->setEnabled(true);
            if (ec) {
                message_box::error(this, "Export Failed",
                                   qs("Could not export log:\n" + ec.message()));
                return;
            }
            message_box::info(this, "Export", qs("Log exported to:\n" + dest));
        });
}

}  // namespace trovalen::ui
