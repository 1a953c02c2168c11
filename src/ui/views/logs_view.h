// The log file in a read-only text area, with reload, export and clear.
//
// The file is read on a worker thread, so a large log or a slow drive never holds up the
// window; only the newest part of a very large log is shown. The path is read from the
// settings for every action, so a path changed in the settings applies from the next one.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <system_error>

#include "core/common/date_time.h"
#include "core/config/config.h"
#include "ui/views/view.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace trovalen::ui {

// What a read of the log gives the text area.
struct LogText {
    QString text;
    // Bytes at the start of the file that were left out, 0 when it is shown whole.
    std::uint64_t left_out = 0;
};
// Reads the log at path as the view shows it: the placeholder texts for a missing or blank
// file, the error text for one that cannot be read (a FIFO or a device counts as such: only a
// regular file is read), and otherwise its text with every invalid UTF-8 sequence replaced by
// U+FFFD. Beyond shown_limit bytes only the newest whole lines within the limit are kept, after
// a line saying how much is left out. Any thread.
LogText read_log_text(const std::string& path, std::uint64_t shown_limit);

class LogsView : public View {
    Q_OBJECT
public:
    using Clock = std::function<LocalDateTime()>;

    static constexpr const char* MISSING_TEXT =
        "(Log file does not exist yet \u2014 it will be created when errors occur.)";
    static constexpr const char* EMPTY_TEXT = "(Log file is empty \u2014 no errors recorded.)";
    // The most of a log the text area takes in one go: more makes the window stall while the
    // text area lays it out (see bench/logs_responsiveness.sh).
    static constexpr std::uint64_t SHOWN_LIMIT = 1u << 20;

    LogsView(QWidget* content_area, ConfigManager& config);

    // Reloads the file; the text arrives once the worker has read it.
    void refresh() override;
    void on_show() override { refresh(); }
    void set_clock(Clock clock) { _clock = std::move(clock); }
    // How many bytes a refresh shows at most; tests make it small.
    void set_shown_limit(std::uint64_t limit) { _shown_limit = limit; }

    void clear_log();
    void export_log();
    // Opens the whole log with the desktop's default program for it.
    void open_log_file();
    // How the file is handed to the desktop; tests give their own.
    void set_file_opener(std::function<std::error_code(const std::string&)> opener) {
        _open_file = std::move(opener);
    }

    // For the tests and the benchmark.
    bool loading() const { return _loading; }
    bool exporting() const { return _exporting; }
    QPlainTextEdit* text_area() const { return _text; }
    QLabel* path_line() const { return _path_line; }
    QPushButton* export_button() const { return _export_button; }
    QPushButton* open_button() const { return _open_button; }
    QPushButton* clear_button() const { return _clear_button; }

signals:
    // The text of the latest refresh is in the text area.
    void loaded();

private:
    void _show(const LogText& text);
    std::string _log_path() const;

    ConfigManager& _config;
    Clock _clock;
    std::function<std::error_code(const std::string&)> _open_file;
    std::uint64_t _shown_limit = SHOWN_LIMIT;
    // Counts refreshes, so that only the latest one's text is shown.
    std::uint64_t _generation = 0;
    bool _loading = false;
    bool _exporting = false;
    QLabel* _path_line = nullptr;
    QPlainTextEdit* _text = nullptr;
    QPushButton* _open_button = nullptr;
    QPushButton* _export_button = nullptr;
    QPushButton* _clear_button = nullptr;
};

}  // namespace trovalen::ui
