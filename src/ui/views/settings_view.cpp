#include "ui/views/settings_view.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <array>
#include <utility>

#include "core/run/run_log.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "ui/qt_text.h"
#include "ui/shell/message_box.h"
#include "ui/style/theme.h"
#include "ui/widgets/segmented_choice.h"
#include "ui/widgets/switch_widget.h"

namespace trovalen::ui {

namespace {

// Each entry pairs the label shown with the value stored. The value must be the label in lower
// case: theme_label uses the table, but the constructor's handler and save_settings get the value
// by lower-casing the label.
constexpr std::array<std::pair<const char*, const char*>, 3> THEMES = {
    {{"Dark", "dark"}, {"Light", "light"}, {"System", "system"}}};
// Read in both directions, by turbo_label and turbo_threads, so labels and counts must each be
// unique. A stored count that is not listed, such as 6, is shown as "Off".
constexpr std::array<std::pair<const char*, int>, 4> TURBO_MAP = {
    {{"Off", 0}, {"2 Threads", 2}, {"4 Threads", 4}, {"8 Threads", 8}}};

// Labels in front of controls share one width, so the controls line up.
constexpr int LABEL_WIDTH = 110;

constexpr const char* TURBO_HINT =
    "Copies multiple files in parallel. Fastest on SSDs and cloud folders (OneDrive).\n"
    "May be slower on spinning hard drives.";
constexpr const char* STARTUP_HINT = "Launches minimised to the system tray when you log in.";
// Every system matches "*" against every name; "*.*" would hide names without a dot on Linux.
constexpr const char* LOG_FILTER = "Log files (*.log);;Text files (*.txt);;All files (*)";
constexpr const char* JSON_FILTER = "JSON files (*.json);;All files (*)";

QWidget* section(const QString& title) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 10, 0, 2);
    auto* label = new QLabel(title);
    label->setFont(ui_font(14, true));
    layout->addWidget(label);
    // The rule takes the width the title leaves, so it runs to the edge of the page whatever the
    // length of the title.
    layout->addWidget(make_rule(), 1, Qt::AlignVCenter);
    return row;
}

QLabel* row_label(const QString& text) {
    auto* label = new QLabel(text);
    label->setFixedWidth(LABEL_WIDTH);
    return label;
}

QLabel* hint(const QString& text) {
    auto* label = new QLabel(text);
    // Wrapped, so that a narrow window or a large scale puts the hint on more lines instead of
    // cutting it or widening the page.
    label->setWordWrap(true);
    label->setFont(ui_font(10));
    keep_text_colour(label, colours::TEXT_GREY);
    return label;
}

// The style function and the height are captured by value, because the lambda may run again after
// this function has returned.
QPushButton* styled_button(const QString& text, const char* name, QString (*style)(int),
                           int height) {
    auto* button = new QPushButton(text);
    button->setObjectName(name);
    button->setCursor(Qt::PointingHandCursor);
    keep_styled(button, [style, height] { return style(height); });
    return button;
}

}  // namespace

// A theme the table does not know is shown as "Dark", in line with save_settings, which stores
// "dark" when no theme is chosen.
QString theme_label(const std::string& theme) {
    for (const auto& [label, value] : THEMES) {
        if (theme == value) {
            return label;
        }
    }
    return "Dark";
}

QString turbo_label(int threads) {
    for (const auto& [label, value] : TURBO_MAP) {
        if (threads == value) {
            return label;
        }
    }
    return "Off";
}

// The inverse of turbo_label: "4 Threads" gives 4. A label that matches no entry, an empty one
// included, gives 0, the value of "Off".
int turbo_threads(const QString& label) {
    for (const auto& [shown, value] : TURBO_MAP) {
        if (label == shown) {
            return value;
        }
    }
    return 0;
}

SettingsView::SettingsView(QWidget* content_area, ConfigManager& config, Window window)
    : View(content_area), _config(config), _window(std::move(window)) {
    auto* outer = new QVBoxLayout(this);
    add_page_heading(outer, "Settings");
    QVBoxLayout* column = add_page_body(outer, 8);

    // Appearance.
    column->addWidget(section("Appearance"));
    auto* theme_row = new QHBoxLayout;
    theme_row->addWidget(row_label("Theme:"));
    QStringList theme_labels;
    for (const auto& entry : THEMES) {
        theme_labels << entry.first;
    }
    _theme = new SegmentedChoice(theme_labels);
    _theme->setObjectName("theme_choice");
    // A theme applies at once, so the user sees it, and is stored at once, so that the page,
    // the next start and the window all show the theme on screen. Only that field is written.
    connect(_theme, &SegmentedChoice::value_changed, this, [this](const QString& label) {
        const std::string theme = label.toLower().toStdString();
        apply_appearance(theme);
        _config.modify_settings([&theme](Settings& settings) { settings.theme = theme; });
    });
    theme_row->addWidget(_theme);
    theme_row->addStretch(1);
    column->addLayout(theme_row);

    // Logging.
    column->addWidget(section("Logging"));
    auto* log_row = new QHBoxLayout;
    log_row->addWidget(row_label("Log file:"));
    _log_entry = new QLineEdit;
    _log_entry->setObjectName("log_entry");
    _log_entry->setPlaceholderText("Path to error log file");
    _log_entry->setMinimumHeight(30);
    keep_styled(_log_entry, [] {
        return QString(
                   "QLineEdit { background: %1; color: %2; border: 1px solid %3;"
                   " border-radius: 5px; padding: 0 6px; }")
            .arg(css(colours::ENTRY_BG), css(colours::TEXT), css(colours::CARD_BORDER));
    });
    log_row->addWidget(_log_entry, 1);
    _browse = styled_button("&Browse", "browse_button", secondary_button_style, 30);
    connect(_browse, &QPushButton::clicked, this, [this] { browse_log_file(); });
    log_row->addWidget(_browse);
    column->addLayout(log_row);

    // Performance.
    column->addWidget(section("Performance"));
    auto* turbo_row = new QHBoxLayout;
    turbo_row->addWidget(row_label("Turbo Mode:"));
    QStringList turbo_labels;
    for (const auto& entry : TURBO_MAP) {
        turbo_labels << entry.first;
    }
    _turbo = new SegmentedChoice(turbo_labels);
    _turbo->setObjectName("turbo_choice");
    turbo_row->addWidget(_turbo);
    turbo_row->addStretch(1);
    column->addLayout(turbo_row);
    auto* turbo_hint_row = new QHBoxLayout;
    turbo_hint_row->addSpacing(LABEL_WIDTH + turbo_row->spacing());
    turbo_hint_row->addWidget(hint(TURBO_HINT), 1);
    column->addLayout(turbo_hint_row);

    // Startup: the Windows Run value or the desktop's autostart entry, named for the system.
    column->addWidget(section("Startup"));
    auto* startup_row = new QHBoxLayout;
    _startup = new SwitchWidget(platform::running_on_windows() ? "Run on Windows startup"
                                                               : "Start Trovalen when I log in");
    _startup->setObjectName("startup_switch");
    startup_row->addWidget(_startup);
    startup_row->addSpacing(12);
    startup_row->addWidget(hint(STARTUP_HINT), 1);
    column->addLayout(startup_row);

    // Config Backup.
    column->addWidget(section("Config Backup"));
    auto* transfer_text = new QLabel(
        "Export a copy of all settings and backup sets, or restore from a previous "
        "export.");
    transfer_text->setWordWrap(true);
    column->addWidget(transfer_text);
    auto* transfer_row = new QHBoxLayout;
    _export =
        styled_button("&Export Config\u2026", "export_config_button", accent_button_style, 32);
    _import =
        styled_button("&Import Config\u2026", "import_config_button", secondary_button_style, 32);
    connect(_export, &QPushButton::clicked, this, [this] { export_config(); });
    connect(_import, &QPushButton::clicked, this, [this] { import_config(); });
    transfer_row->addWidget(_export);
    transfer_row->addWidget(_import);
    transfer_row->addStretch(1);
    column->addLayout(transfer_row);

    column->addSpacing(10);
    column->addWidget(make_rule());
    column->addSpacing(6);
    _save = styled_button("&Save Settings", "save_settings_button", accent_button_style, 36);
    _save->setMinimumWidth(160);
    connect(_save, &QPushButton::clicked, this, [this] { save_settings(); });
    column->addWidget(_save, 0, Qt::AlignLeft);
    column->addStretch(1);

    _fill_controls();
    _startup->setChecked(startup_is_enabled());
}

// Overwrites the theme, log path and turbo controls with the stored values, so whatever was typed
// but not saved is lost. The startup switch is left to the caller.
void SettingsView::_fill_controls() {
    const Settings settings = _config.get_settings();
    _theme->set_value(theme_label(settings.theme));
    _log_entry->setText(qs(settings.log_file_path));
    _turbo->set_value(turbo_label(settings.turbo_threads));
}

void SettingsView::on_show() {
    // Edits left unsaved on an earlier visit are dropped here. The startup state is asked for
    // again as well, because it can be changed outside the program.
    _fill_controls();
    _startup->setChecked(startup_is_enabled());
}

bool SettingsView::has_unsaved_edits() const {
    const Settings settings = _config.get_settings();
    return _log_entry->text().trimmed().toStdString() != settings.log_file_path ||
           turbo_threads(_turbo->value()) != settings.turbo_threads ||
           _startup->isChecked() != startup_is_enabled();
}

bool SettingsView::may_leave() {
    if (!has_unsaved_edits()) {
        return true;
    }
    if (!message_box::ask_yes_no(this, "Unsaved Changes",
                                 "The settings have changes that are not saved.\nDiscard them?",
                                 message_box::Default::no)) {
        return false;
    }
    _fill_controls();
    _startup->setChecked(startup_is_enabled());
    return true;
}

bool SettingsView::startup_is_enabled() {
    return platform::autostart_enabled();
}

// Used for switching off as well as on. The result is an error code and not an exception; an empty
// code means success, which is what save_settings tests for.
std::error_code SettingsView::set_startup(bool enabled) {
    // Written again on every save, so the entry names where the program lies now.
    return platform::set_autostart(enabled, platform::executable_path(), {"--minimized"});
}

void SettingsView::browse_log_file() {
    // The file is only named here, to be appended to later: nothing is replaced.
    const QString chosen = message_box::save_file(this, "Choose log file location",
                                                  "backup_errors.log", "log", LOG_FILTER, false);
    // An empty answer means the dialog was cancelled, and the field keeps its text. A chosen path
    // only goes into the field; save_settings checks it and stores it.
    if (!chosen.isEmpty()) {
        _log_entry->setText(qs(platform::normalize_path(chosen.toStdString())));
    }
}

void SettingsView::save_settings() {
    const std::string theme = _theme->value().toLower().toStdString();
    std::string path = _log_entry->text().trimmed().toStdString();
    if (path.empty()) {
        message_box::warning(this, "Missing Path", "Please enter a log file path.");
        return;
    }
    // A relative path would name a different file for a shortcut, a log-on start and a
    // terminal start, each started in a folder of its own.
    if (!platform::is_absolute_path(path)) {
        message_box::warning(this, "Invalid Path",
                             "Please enter the full path of the log file, not a relative one.");
        return;
    }
    // Read as the system reads a typed path ("C:\logs\run.log." is C:\logs\run.log).
    path = platform::typed_path(path);
    if (platform::is_directory(path)) {
        message_box::warning(this, "Invalid Path",
                             "The log file path names a folder. Please enter a file name.");
        return;
    }
    // Every later run would end as if its log had been written while nothing was.
    if (const std::string problem = log_append_problem(path); !problem.empty()) {
        message_box::warning(this, "Invalid Path",
                             qs("The log file cannot be written:\n" + problem +
                                "\n\nPlease choose another location."));
        return;
    }

    // The page's three fields, nothing else, into the settings as the file holds them now.
    const std::string stored_theme = theme.empty() ? "dark" : theme;
    const int threads = turbo_threads(_turbo->value());
    // A failed write has shown its own box through the store.
    const bool stored = _config.modify_settings([&](Settings& settings) {
        settings.theme = stored_theme;
        settings.log_file_path = path;
        settings.turbo_threads = threads;
    });
    apply_appearance(stored_theme);

    const std::error_code startup_error = set_startup(_startup->isChecked());
    if (startup_error) {
        message_box::error(this, "Startup Error",
                           qs("Could not update startup setting:\n" + startup_error.message()));
    }
    if (stored && !startup_error) {
        message_box::info(this, "Saved", "Settings saved successfully.");
    }
}

void SettingsView::export_config() {
    // _clock, when set, supplies the date in place of the system time, which makes the proposed
    // name predictable. For 5 March 2025 it is "backup_config_2025-03-05.json".
    const LocalDateTime today = _clock ? _clock() : local_now();
    const QString proposed = qs("backup_config_" + format_local(today, "%Y-%m-%d") + ".json");
    const QString chosen =
        message_box::save_file(this, "Export Config", proposed, "json", JSON_FILTER);
    if (chosen.isEmpty()) {
        return;
    }
    // The normalized path is used for the export and for the closing message, so the user reads
    // the same path that was written to.
    const std::string path = platform::normalize_path(chosen.toStdString());
    // A failed export is reported by an exception. The return in the handler keeps the success
    // message from following the error.
    try {
        _config.export_config(path);
    } catch (const std::exception& error) {
        message_box::error(this, "Export Failed",
                           qs(std::string("Could not export config:\n") + error.what()));
        return;
    }
    message_box::info(this, "Export", qs("Config exported to:\n" + path));
}

void SettingsView::import_config() {
    if (_window.run_going()) {
        message_box::warning(this, "Backup Running",
                             "Cannot import config while a backup is in progress.");
        return;
    }
    const QString chosen = message_box::open_file(this, "Import Config", JSON_FILTER);
    if (chosen.isEmpty()) {
        return;
    }
    const std::string source = platform::normalize_path(chosen.toStdString());
    // A file that is no configuration, or a damaged one, is refused before the question: the
    // answer would replace every set with nothing.
    try {
        ConfigManager::check_import(source);
    } catch (const std::exception& error) {
        message_box::error(this, "Import Failed",
                           qs(std::string("Could not import config:\n") + error.what()));
        return;
    }
    if (!message_box::ask_yes_no(
            this, "Import Config",
            "This will replace ALL current settings and backup sets.\n\nContinue?",
            message_box::Default::no)) {
        return;
    }
    // A run may have started while the dialog and the question were open (a scheduled one, a
    // shortcut): replacing its set under it is refused as before any dialog.
    if (_window.run_going()) {
        message_box::warning(this, "Backup Running",
                             "Cannot import config while a backup is in progress.");
        return;
    }
    ConfigManager::ImportResult result;
    try {
        result = _config.import_config(source);
    } catch (const std::exception& error) {
        message_box::error(this, "Import Failed",
                           qs(std::string("Could not import config:\n") + error.what()));
        return;
    }
    _fill_controls();
    apply_appearance(_config.get_settings().theme);
    _window.refresh_all();
    message_box::info(this, "Import",
                      result.kept_damaged.empty()
                          ? QStringLiteral("Config imported successfully.")
                          : qs("Config imported successfully.\nThe damaged configuration it "
                               "replaced was kept as:\n" +
                               result.kept_damaged));
}

}  // namespace trovalen::ui
