#include "ui/views/set_edit_dialog.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QShortcut>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>
#include <utility>

#include "core/engine/set_checks.h"
#include "core/engine/size_calc.h"
#include "core/exclude/exclude_patterns.h"
#include "core/schedule/next_run.h"
#include "core/schedule/scheduler_manager.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "ui/qt_text.h"
#include "ui/shell/background_task.h"
#include "ui/shell/message_box.h"
#include "ui/shell/window_fit.h"
#include "ui/style/theme.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/switch_widget.h"

namespace trovalen::ui {

namespace {

// A typed relative path means nothing to a run started later from wherever: it is stored as
// the absolute path it names now. On Windows every typed path is read by the system's rules for
// typed paths, so "E:\dst." is the folder E:\dst and not a name Explorer cannot open; elsewhere
// absolute text is kept as it is. An empty entry stays empty.
std::string absolute(const std::string& path) {
    if (path.empty() || (platform::is_absolute_path(path) &&
                         platform::NATIVE_PATH_STYLE == platform::PathStyle::posix)) {
        return path;
    }
    // Text that the system's reading changes no more than by its separators stays as typed.
    const std::string typed = platform::typed_path(path);
    return platform::is_absolute_path(path) &&
                   platform::normalize_path(typed) == platform::normalize_path(path)
               ? path
               : typed;
}

std::string trimmed(const QString& text) {
    return ss(text.trimmed());
}

constexpr const char* EMPTY_SIZE = "Estimated size: \u2014";
constexpr const char* CALCULATING = "Estimated size: Calculating\u2026";

QLabel* heading(const QString& text, int size = 13) {
    auto* label = new QLabel(text);
    label->setFont(ui_font(size, true));
    return label;
}

QLabel* grey_label(const QString& text, int size = 11) {
    auto* label = new QLabel(text);
    label->setFont(ui_font(size));
    keep_text_colour(label, colours::TEXT_GREY);
    return label;
}

QPushButton* secondary_button(const QString& text) {
    auto* button = new QPushButton(text);
    keep_styled(button, [] { return secondary_button_style(28); });
    return button;
}

// A "Browse" button that asks for a folder and puts it, in the system's form, into entry.
// Where a folder picker opens: at the folder the field names when it exists (or the nearest
// folder above it that does), else in the user's home folder, never in the working folder.
QString start_folder(const QString& field) {
    // Climbs one level per round until a folder exists. If only "D:/Backups" is there,
    // "D:/Backups/Photos/Raw" goes to "D:/Backups/Photos" and then to "D:/Backups", which is
    // returned.
    QString path = field.trimmed();
    while (!path.isEmpty()) {
        const QFileInfo info(path);
        if (info.isDir()) {
            return QDir::toNativeSeparators(info.absoluteFilePath());
        }
        const QString parent = info.dir().path();
        // A root is its own parent, so a drive that is not there would loop for ever without the
        // first test. The second ends the climb for a relative path before it reaches ".", the
        // working folder.
        if (parent == path || !info.isAbsolute()) {
            break;
        }
        path = parent;
    }
    return QDir::toNativeSeparators(QDir::homePath());
}

QPushButton* browse_button(QWidget* dialog, QLineEdit* entry, const QString& picker_title) {
    QPushButton* button = secondary_button("Browse");
    // The dialog is the connection's context object, so the connection ends with it. The field is
    // read at the click, not when the button is made, so the picker opens at what has been typed
    // by then.
    QObject::connect(button, &QPushButton::clicked, dialog, [dialog, entry, picker_title] {
        const QString folder =
            message_box::choose_folder(dialog, picker_title, start_folder(entry->text()));
        // No folder chosen leaves the field as it was.
        if (!folder.isEmpty()) {
            entry->setText(qs(platform::normalize_path(ss(folder))));
            entry->setCursorPosition(0);
        }
    });
    return button;
}

}  // namespace

SetEditDialog::SetEditDialog(QWidget* parent, ConfigManager& config, SaveCallback on_save,
                             std::optional<BackupSet> existing, SchedulerManager* scheduler)
    : QDialog(parent),
      _config(config),
      _on_save(std::move(on_save)),
      _existing(std::move(existing)),
      _scheduler(scheduler) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(edit_mode() ? "Edit Backup Set" : "New Backup Set");
    setMinimumSize(560, 640);
    // Tall enough for the whole form but the Monthly dates, where the screen allows.
    fit_to_screen(this, QSize(640, 850), parent != nullptr ? parent->window() : nullptr);
    setWindowModality(Qt::ApplicationModal);
    _build();
    _on_mode_changed();
    if (_existing) {
        _load(*_existing);
    }
    _opened_state = _form_state();
    show();
    raise();
    activateWindow();
    _name->setFocus();
}

// Covers an end that passes through neither save() nor _discard(), such as the parent being
// deleted. The flag outlives the dialog because the background work holds a share of it.
SetEditDialog::~SetEditDialog() {
    _cancel_size_estimate();
}

// The switch has no default branch, so a compiler can warn when a new mode lacks its button.
// _load() uses the result without a null check and so relies on each known mode being listed here.
QRadioButton* SetEditDialog::mode_button(BackupMode mode) const {
    switch (mode) {
        case BackupMode::incremental:
            return _incremental;
        case BackupMode::full:
            return _full;
        case BackupMode::sync:
            return _sync;
    }
    return nullptr;
}

// _sources and _source_rows share their indexes, so the position of the path is also that of its
// row. The button is found by the object name that _add_source_row() gives it. A path that is not
// listed gives null.
QPushButton* SetEditDialog::remove_button(const std::string& path) const {
    for (std::size_t i = 0; i < _sources.size(); ++i) {
        if (_sources[i] == path) {
            return _source_rows[i]->findChild<QPushButton*>("remove_source_button");
        }
    }
    return nullptr;
}

void SetEditDialog::_build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 12);

    auto* scroll = new QScrollArea;
    scroll->setObjectName("editor_body");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget;
    auto* form = new QVBoxLayout(body);
    form->setContentsMargins(20, 16, 20, 16);
    form->setSpacing(6);
    scroll->setWidget(body);
    outer->addWidget(scroll, 1);

    // The body's sections, top to bottom, in the Tab order.
    _build_name(form);
    _build_mode(form);
    _build_sources(form);
    _build_exclude(form);
    _build_destination(form);
    _build_options(form);
    form->addWidget(make_rule());
    form->addSpacing(4);
    _build_schedule(form);
    form->addStretch(1);
    _build_buttons(outer);
}

void SetEditDialog::_build_name(QVBoxLayout* form) {
    form->addWidget(heading("Set Name"));
    _name = new QLineEdit;
    _name->setObjectName("name_entry");
    _name->setPlaceholderText("e.g. My Documents Backup");
    form->addWidget(_name);
    form->addSpacing(8);
}

void SetEditDialog::_build_mode(QVBoxLayout* form) {
    // The mode, with the sync hint and the deletion choice below it.
    form->addWidget(heading("Backup Mode"));
    auto* mode_row = new QHBoxLayout;
    _incremental = new QRadioButton("Incremental");
    _full = new QRadioButton("Full");
    _sync = new QRadioButton("Sync (bidirectional)");
    auto* modes = new QButtonGroup(this);
    for (QRadioButton* button : {_incremental, _full, _sync}) {
        modes->addButton(button);
        mode_row->addWidget(button);
        connect(button, &QRadioButton::toggled, this, [this](bool on) {
            if (on) {
                _on_mode_changed();
            }
        });
    }
    mode_row->addStretch(1);
    form->addLayout(mode_row);

    _sync_box = new QWidget;
    auto* sync_layout = new QVBoxLayout(_sync_box);
    sync_layout->setContentsMargins(0, 2, 0, 2);
    sync_layout->addWidget(grey_label(SYNC_HINT, 10));
    auto* missing = new QLabel("When a file is missing from one side:");
    missing->setFont(ui_font(10, true));
    sync_layout->addWidget(missing);
    _keep_missing = new QRadioButton("Keep it (copy to the other side)");
    _remove_missing = new QRadioButton("Remove it from both folders");
    // A group of its own, so these two never untick a mode button.
    auto* deletions = new QButtonGroup(this);
    deletions->addButton(_keep_missing);
    deletions->addButton(_remove_missing);
    _keep_missing->setChecked(true);
    sync_layout->addWidget(_keep_missing);
    sync_layout->addWidget(_remove_missing);
    form->addWidget(_sync_box);
    form->addSpacing(8);
    _incremental->setChecked(true);
}

void SetEditDialog::_build_sources(QVBoxLayout* form) {
    // The sources' list and their estimated size.
    auto* sources_head = new QHBoxLayout;
    sources_head->addWidget(heading("Source Folders"));
    sources_head->addStretch(1);
    _add_folder = new QPushButton("+ &Add Folder");
    _add_folder->setObjectName("add_folder_button");
    keep_styled(_add_folder, [] { return accent_button_style(28); });
    connect(_add_folder, &QPushButton::clicked, this, [this] { add_source(); });
    sources_head->addWidget(_add_folder);
    form->addLayout(sources_head);

    auto* list_scroll = new QScrollArea;
    list_scroll->setFixedHeight(90);
    list_scroll->setWidgetResizable(true);
    list_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list_widget = new QWidget;
    _source_list = new QVBoxLayout(list_widget);
    _source_list->setContentsMargins(4, 4, 4, 4);
    _source_list->setSpacing(3);
    _source_list->addStretch(1);
    list_scroll->setWidget(list_widget);
    form->addWidget(list_scroll);
    _size_label = grey_label(EMPTY_SIZE);
    _size_label->setObjectName("size_label");
    form->addWidget(_size_label);
    form->addSpacing(8);
}

void SetEditDialog::_build_exclude(QVBoxLayout* form) {
    // What the runs leave out, checked as it is typed.
    form->addWidget(heading("Exclude"));
    _exclude = new QPlainTextEdit;
    _exclude->setObjectName("exclude_box");
    _exclude->setPlaceholderText("node_modules/\n*.tmp\n/build/");
    _exclude->setTabChangesFocus(true);
    _exclude->setLineWrapMode(QPlainTextEdit::NoWrap);
    _exclude->setFixedHeight(72);
    form->addWidget(_exclude);
    _exclude_error = new QLabel;
    _exclude_error->setObjectName("exclude_error");
    _exclude_error->setFont(ui_font(11));
    _exclude_error->setWordWrap(true);
    keep_text_colour(_exclude_error, colours::FAILURE_TEXT);
    _exclude_error->hide();
    form->addWidget(_exclude_error);
    _exclude_count = grey_label("");
    _exclude_count->setObjectName("exclude_count");
    _exclude_count->hide();
    form->addWidget(_exclude_count);
    _exclude_settle = new QTimer(this);
    _exclude_settle->setSingleShot(true);
    _exclude_settle->setInterval(400);
    connect(_exclude_settle, &QTimer::timeout, this, [this] { _start_size_estimate(); });
    connect(_exclude, &QPlainTextEdit::textChanged, this, [this] { _on_exclude_edited(); });
    form->addSpacing(8);
}

void SetEditDialog::_build_destination(QVBoxLayout* form) {
    form->addWidget(heading("Destination Folder"));
    auto* dest_row = new QHBoxLayout;
    _destination = new QLineEdit;
    _destination->setObjectName("destination_entry");
    _destination->setPlaceholderText("e.g. D:\\Backups");
    _destination_browse = browse_button(this, _destination, "Select destination folder");
    dest_row->addWidget(_destination, 1);
    dest_row->addWidget(_destination_browse);
    form->addLayout(dest_row);
    form->addSpacing(8);
}

void SetEditDialog::_build_options(QVBoxLayout* form) {
    // The snapshot boxes and their folder; how a run shows itself and what follows it.
    form->addWidget(heading("Options"));
    _timestamp_only = new QCheckBox("Create Timestamped Backup");
    // "&&" shows one "&"; a single one would be taken for a keyboard mnemonic.
    _standard_and_timestamp = new QCheckBox("Create Standard && Timestamped Backup");
    _versions = new QCheckBox("Keep versions");
    _versions->setObjectName("versions_box");
    _versions->setToolTip(
        "Each run a complete version of its own in the timestamp folder;"
        " files unchanged since the version before take no space again");
    // At most one of the three is ticked.
    for (QCheckBox* box : {_timestamp_only, _standard_and_timestamp, _versions}) {
        connect(box, &QCheckBox::toggled, this, [this, box](bool on) {
            if (on) {
                _on_timestamp_box(box);
            }
        });
    }
    form->addWidget(_timestamp_only);
    form->addWidget(_standard_and_timestamp);
    form->addWidget(_versions);
    form->addWidget(_build_retention());
    auto* ts_row = new QHBoxLayout;
    ts_row->addWidget(new QLabel("Timestamp Folder:"));
    _timestamp_dest = new QLineEdit;
    _timestamp_dest->setObjectName("timestamp_entry");
    _timestamp_dest->setPlaceholderText("Default: Timestamp_<dest-name> folder beside destination");
    _timestamp_browse = browse_button(this, _timestamp_dest, "Select timestamp backup folder");
    ts_row->addWidget(_timestamp_dest, 1);
    ts_row->addWidget(_timestamp_browse);
    form->addLayout(ts_row);
    _background = new QCheckBox("Run silently in background (no window)");
    _quit = new QCheckBox("Quit app when backup completes");
    form->addWidget(_background);
    form->addWidget(_quit);
    form->addSpacing(8);
}

void SetEditDialog::_build_schedule(QVBoxLayout* form) {
    auto* schedule_head = new QHBoxLayout;
    schedule_head->addWidget(heading("Schedule", 15));
    schedule_head->addStretch(1);
    _enable = new SwitchWidget("Enable");
    _enable->setObjectName("enable_switch");
    schedule_head->addWidget(_enable);
    form->addLayout(schedule_head);
    _schedule = new ScheduleEditor("Type:", 10);
    _schedule->layout()->setContentsMargins(0, 4, 0, 0);
    form->addWidget(_schedule);
}

void SetEditDialog::_build_buttons(QVBoxLayout* outer) {
    // The button bar stays outside the scrolling body, always in view.
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(20, 0, 20, 0);
    // The two answers of the dialog stand side by side at one height.
    _cancel_button = new QPushButton("&Cancel");
    keep_styled(_cancel_button, [] { return secondary_button_style(32); });
    _cancel_button->setObjectName("cancel_button");
    _save_button = new QPushButton("&Save");
    _save_button->setObjectName("save_button");
    _save_button->setDefault(true);
    keep_styled(_save_button, [] { return accent_button_style(32); });
    connect(_cancel_button, &QPushButton::clicked, this, [this] { cancel(); });
    connect(_save_button, &QPushButton::clicked, this, [this] { save(); });
    bar->addWidget(_cancel_button);
    bar->addStretch(1);
    bar->addWidget(_save_button);
    outer->addLayout(bar);
    auto* save_keys = new QShortcut(QKeySequence::Save, this);
    connect(save_keys, &QShortcut::activated, this, [this] { save(); });
}

QWidget* SetEditDialog::_build_retention() {
    _retention = new QWidget;
    _retention->setObjectName("retention_row");
    auto* row = new QHBoxLayout(_retention);
    // Indented under its box: a choice that belongs to "Keep versions" alone.
    row->setContentsMargins(24, 0, 0, 0);
    row->addWidget(new QLabel("Keep:"));
    _versions_keep = new QComboBox;
    _versions_keep->setObjectName("versions_keep_choice");
    // In the order of VersionsKeep.
    _versions_keep->addItem("All versions");
    _versions_keep->addItem("Smart thinning");
    _versions_keep->addItem("The last");
    _versions_keep->setItemData(
        static_cast<int>(VersionsKeep::smart),
        "Every version of the last 24 hours, the newest of each day for 30 days, of each week"
        " for 52 weeks, and of each month before that",
        Qt::ToolTipRole);
    row->addWidget(_versions_keep);
    _versions_keep_last = new QSpinBox;
    _versions_keep_last->setObjectName("versions_keep_last_box");
    _versions_keep_last->setRange(1, 1000000);
    _versions_keep_last->setValue(DEFAULT_VERSIONS_KEEP_LAST);
    _versions_keep_last->setSuffix(" versions");
    row->addWidget(_versions_keep_last);
    row->addStretch(1);
    connect(_versions_keep, &QComboBox::currentIndexChanged, this,
            [this] { _on_retention_changed(); });
    connect(_versions, &QCheckBox::toggled, this, [this] { _on_retention_changed(); });
    _on_retention_changed();
    return _retention;
}

void SetEditDialog::_on_retention_changed() {
    _retention->setVisible(_versions->isChecked());
    _versions_keep_last->setVisible(_versions_keep->currentIndex() ==
                                    static_cast<int>(VersionsKeep::last));
}

void SetEditDialog::_load(const BackupSet& set) {
    _name->setText(qs(set.name));
    // An unknown stored mode leaves the default choice, incremental, ticked.
    if (const auto mode = set.mode.known()) {
        mode_button(*mode)->setChecked(true);
    }
    _destination->setText(qs(set.destination));
    _quit->setChecked(set.quit_on_complete);
    _background->setChecked(set.background_run);
    (set.sync_deletions ? _remove_missing : _keep_missing)->setChecked(true);

    // Both boxes are set without their autofill: a loaded set keeps its own timestamp folder.
    {
        const QSignalBlocker block_first(_timestamp_only);
        const QSignalBlocker block_second(_standard_and_timestamp);
        const QSignalBlocker block_third(_versions);
        _timestamp_only->setChecked(set.timestamp_mode == SnapshotMode::timestamp_only);
        _standard_and_timestamp->setChecked(set.timestamp_mode ==
                                            SnapshotMode::standard_and_timestamp);
        _versions->setChecked(set.timestamp_mode == SnapshotMode::versions);
    }
    // An unknown stored retention shows the default, all.
    _versions_keep->setCurrentIndex(
        static_cast<int>(set.versions_keep.known().value_or(VersionsKeep::all)));
    _versions_keep_last->setValue(set.versions_keep_last);
    _on_retention_changed();
    _timestamp_dest->setText(qs(set.timestamp_dest));
    {
        // Loaded without the edit's delayed estimate: the one below covers it.
        const QSignalBlocker block(_exclude);
        QStringList lines;
        for (const auto& pattern : set.exclude) {
            lines << qs(pattern);
        }
        _exclude->setPlainText(lines.join('\n'));
    }
    _on_exclude_edited();
    _exclude_settle->stop();
    // A long path shows its beginning, the drive and the first folders, not its last letters.
    for (QLineEdit* entry : {_name, _destination, _timestamp_dest}) {
        entry->setCursorPosition(0);
    }

    for (const auto& source : set.sources) {
        _sources.push_back(source);
        _add_source_row(source);
    }
    _on_mode_changed();
    _start_size_estimate();

    _schedule->load(set.schedule, ScheduleEditor::UnshownHour::default_hour);
    _enable->setChecked(set.enabled);
}

void SetEditDialog::_add_source_row(const std::string& path) {
    auto* row = new QFrame;
    row->setObjectName("source_row");
    keep_styled(row, [] {
        return QString("QFrame#source_row { background: %1; border-radius: 5px; }")
            .arg(css(colours::ENTRY_BG));
    });
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(8, 2, 2, 2);
    // Shortened in the middle, so that the "✕" stays in the row however long the path is.
    auto* label = new ElidedLabel(qs(path), Qt::ElideMiddle);
    label->setObjectName("source_path");
    layout->addWidget(label, 1);
    auto* remove = new QPushButton("\u2715");
    remove->setObjectName("remove_source_button");
    remove->setFlat(true);
    remove->setFixedSize(24, 22);
    remove->setCursor(Qt::PointingHandCursor);
    connect(remove, &QPushButton::clicked, this, [this, path] { remove_source(path); });
    layout->addWidget(remove);
    // Rows go above the closing stretch, in list order; so does each "✕" in the Tab order,
    // after the one above it (the first after "Add Folder"), not after the dialog's buttons.
    QWidget* before = _add_folder;
    if (!_source_rows.empty()) {
        before = _source_rows.back()->findChild<QPushButton*>("remove_source_button");
    }
    _source_list->insertWidget(_source_list->count() - 1, row);
    _source_rows.push_back(row);
    if (before != nullptr) {
        QWidget::setTabOrder(before, remove);
    }
}

// Starts the picker in the home folder, as there is no field to take a starting point from. No
// choice or a duplicate leaves the list and the running estimate alone.
void SetEditDialog::add_source() {
    const QString chosen =
        message_box::choose_folder(this, "Select source folder", start_folder(QString()));
    if (chosen.isEmpty()) {
        return;
    }
    const std::string path = platform::normalize_path(ss(chosen));
    // Exact text: folders that differ only in letter case are different sources here.
    if (std::find(_sources.begin(), _sources.end(), path) != _sources.end()) {
        message_box::warning(this, "Duplicate", qs("'" + path + "' is already in the list."));
        return;
    }
    _sources.push_back(path);
    _add_source_row(path);
    _start_size_estimate();
}

// A path that is not in the list is ignored, without restarting the estimate.
void SetEditDialog::remove_source(const std::string& path) {
    const auto found = std::find(_sources.begin(), _sources.end(), path);
    if (found == _sources.end()) {
        return;
    }
    // Worked out before the erase, which invalidates the iterator. The same index then finds the
    // row in the parallel list.
    const auto index = static_cast<std::size_t>(found - _sources.begin());
    _sources.erase(found);
    QWidget* row = _source_rows[index];
    _source_rows.erase(_source_rows.begin() + static_cast<std::ptrdiff_t>(index));
    _source_list->removeWidget(row);
    // Later: the click that asked for this removal is still being delivered to the row's button.
    row->hide();
    row->deleteLater();
    // Overtakes an estimate that still counts the removed folder. With the last source gone, the
    // label returns to the dash.
    _start_size_estimate();
}

// Changes visibility alone. The choice about missing files stays ticked while hidden, comes back
// with sync mode, and is stored by save() in the other modes too.
void SetEditDialog::_on_mode_changed() {
    _sync_box->setVisible(_selected_mode() == BackupMode::sync);
}

void SetEditDialog::_on_timestamp_box(QCheckBox* ticked) {
    for (QCheckBox* box : {_timestamp_only, _standard_and_timestamp, _versions}) {
        if (box != ticked) {
            box->setChecked(false);
        }
    }
    _autofill_timestamp_dest();
}

// Fills the timestamp folder with the parent of the destination: "D:\Backups\Photos" gives
// "D:\Backups". Text already in the field is kept, so a later change of destination does not alter
// a folder filled in earlier. With no destination yet, nothing is filled in.
void SetEditDialog::_autofill_timestamp_dest() {
    const std::string destination = trimmed(_destination->text());
    if (!trimmed(_timestamp_dest->text()).empty() || destination.empty()) {
        return;
    }
    const std::string normalised = platform::normalize_path(destination);
    std::string parent = platform::parent_path(normalised);
    // A root has no parent: it is its own time-stamp folder.
    if (parent.empty()) {
        parent = normalised;
    }
    _timestamp_dest->setText(qs(parent));
}

// Incremental is the fallback, so the answer is defined even if no button is ticked.
BackupMode SetEditDialog::_selected_mode() const {
    if (_sync->isChecked()) {
        return BackupMode::sync;
    }
    return _full->isChecked() ? BackupMode::full : BackupMode::incremental;
}

void SetEditDialog::_start_size_estimate() {
    _cancel_size_estimate();
    _size_label->setText(CALCULATING);
    if (_sources.empty()) {
        _size_label->setText(EMPTY_SIZE);
        return;
    }
    auto flag = std::make_shared<std::atomic<bool>>(false);
    _size_cancel = flag;
    run_in_background(
        this,
        [sources = _sources, patterns = exclude_patterns(), flag] {
            SourcesSize size;
            measure_sources_size(
                sources, [&flag] { return flag->load(); },
                [&size](const SourcesSize& result) { size = result; }, patterns);
            return size;
        },
        [this, flag](const SourcesSize& size) { _show_size(size, flag); });
}

void SetEditDialog::_show_size(const SourcesSize& size,
                               const std::shared_ptr<std::atomic<bool>>& flag) {
    // Checked here, at the moment of showing: a result overtaken by a newer estimate or by the
    // end of the dialog is dropped.
    if (flag->load()) {
        return;
    }
    std::string text = "Estimated size: " + format_size(static_cast<double>(size.bytes));
    if (size.unreadable > 0) {
        // Not a total then: what could not be read is missing from it.
        text += " (" + std::to_string(size.unreadable) + " unreadable, left out)";
    }
    _size_label->setText(qs(text));
    _exclude_count->setText(qs(std::to_string(size.left_out_files) + " files, " +
                               format_size(static_cast<double>(size.left_out_bytes)) +
                               " would be left out"));
    _exclude_count->setVisible(size.left_out_files > 0);
}

std::vector<std::string> SetEditDialog::exclude_patterns() const {
    std::vector<std::string> lines;
    for (const QString& line : _exclude->toPlainText().split('\n')) {
        lines.push_back(line.toStdString());
    }
    while (!lines.empty() && trimmed(qs(lines.back())).empty()) {
        lines.pop_back();
    }
    return lines;
}

void SetEditDialog::_on_exclude_edited() {
    if (const auto fault = ExcludePatterns::check(exclude_patterns())) {
        _exclude_error->setText(qs(fault->text()));
        _exclude_error->show();
    } else {
        _exclude_error->hide();
    }
    _exclude_settle->start();
}

Result<void> store_edited_set(ConfigManager& config, const BackupSet& edited,
                              bool next_run_computed) {
    Result<void> stored = config.modify_set(edited.id, [&](BackupSet& set) {
        set.name = edited.name;
        set.sources = edited.sources;
        set.destination = edited.destination;
        set.mode = edited.mode;
        set.quit_on_complete = edited.quit_on_complete;
        set.background_run = edited.background_run;
        set.sync_deletions = edited.sync_deletions;
        set.timestamp_mode = edited.timestamp_mode;
        set.timestamp_dest = edited.timestamp_dest;
        set.schedule = edited.schedule;
        set.enabled = edited.enabled;
        set.exclude = edited.exclude;
        if (next_run_computed) {
            set.next_run = edited.next_run;
        }
    });
    // The store took in the file before it looked: a set absent now is new (or was deleted
    // meanwhile) and is added; one present did not save.
    if (!stored && !config.get_set_by_id(edited.id)) {
        return config.add_set(edited);
    }
    return stored;
}

// Asks the work to stop and does not wait for it; the work notices when it next polls the flag.
// Calling it again does no harm. _size_cancel must point to a flag from the start, because a new
// set's dialog can be closed before an estimate has created one.
void SetEditDialog::_cancel_size_estimate() {
    _size_cancel->store(true);
}

void SetEditDialog::save() {
    const std::string name = trimmed(_name->text());
    const std::string destination = trimmed(_destination->text());
    BackupSet candidate;
    candidate.name = name;
    for (const auto& source : _sources) {
        candidate.sources.push_back(absolute(source));
    }
    candidate.destination = destination;
    candidate.exclude = exclude_patterns();
    for (const SetFinding& finding : check_set(candidate)) {
        if (finding.kind == SetFinding::Kind::bad_exclude) {
            // The fault is already shown under the box; saving waits until it is mended.
            _on_exclude_edited();
            _exclude->setFocus();
            return;
        }
        if (finding.refuses()) {
            message_box::warning(this, qs(finding.title), qs(finding.text));
            return;
        }
        if (!message_box::ask_yes_no(this, qs(finding.title), qs(finding.text),
                                     message_box::Default::no)) {
            return;
        }
    }

    const bool enabled = _enable->isChecked();
    const Schedule schedule = _schedule->schedule();
    // A switched-off schedule is stored as it stands, to be finished later; only an interval
    // that is not a number at all has nothing to store.
    if (schedule.type == ScheduleType::interval && !schedule.interval_value) {
        message_box::warning(this, "Invalid Interval",
                             "Interval value must be a positive integer.");
        return;
    }
    if (enabled) {
        if (const auto problem = schedule_problem(schedule)) {
            message_box::warning(this, problem->first, problem->second);
            return;
        }
    }

    // In edit mode the set as the store holds it now: a run that ended while the dialog was
    // open has recorded its last run there, and saving must not undo that.
    BackupSet set = BackupSet::make_new();
    if (_existing) {
        set = _config.get_set_by_id(_existing->id).value_or(*_existing);
    }
    set.name = name;
    set.sources.clear();
    for (const auto& source : _sources) {
        set.sources.push_back(absolute(source));
    }
    set.destination = absolute(destination);
    set.mode = _selected_mode();
    set.quit_on_complete = _quit->isChecked();
    set.background_run = _background->isChecked();
    set.sync_deletions = _remove_missing->isChecked();
    set.timestamp_mode = _timestamp_only->isChecked() ? SnapshotMode::timestamp_only
                         : _standard_and_timestamp->isChecked()
                             ? SnapshotMode::standard_and_timestamp
                         : _versions->isChecked() ? SnapshotMode::versions
                                                  : SnapshotMode::none;
    // Kept as chosen also while versions are off: ticking the box again finds them.
    set.versions_keep = static_cast<VersionsKeep>(_versions_keep->currentIndex());
    set.versions_keep_last = _versions_keep_last->value();
    set.timestamp_dest = absolute(trimmed(_timestamp_dest->text()));
    set.schedule = schedule;
    set.enabled = enabled;
    set.exclude = exclude_patterns();

    _cancel_size_estimate();
    // Only computed here: the caller stores the set, and that is its one save.
    if (enabled && _scheduler != nullptr) {
        write_next_run(set, _scheduler->now());
    }
    if (_on_save) {
        _on_save(set);
    }
    accept();
}

void SetEditDialog::cancel() {
    _discard();
}

// Qt calls this for Escape and for the window's close button. Returning without closing keeps the
// dialog open with its edits, and "no" is the preselected answer.
void SetEditDialog::reject() {
    if (changed() && !message_box::ask_yes_no(this, "Discard Changes",
                                              "This backup set has unsaved changes.\nDiscard them?",
                                              message_box::Default::no)) {
        return;
    }
    _discard();
}

void SetEditDialog::_discard() {
    _cancel_size_estimate();
    // Named with its class on purpose: a plain reject() would call the override above, which asks
    // its question and comes back here.
    QDialog::reject();
}

// Compares contents and does not track edits, so typing a change and undoing it counts as
// unchanged.
bool SetEditDialog::changed() const {
    return _form_state() != _opened_state;
}

QString SetEditDialog::_form_state() const {
    QStringList parts;
    auto flag = [](const QAbstractButton* button) {
        return button->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
    };
    parts << _name->text() << qs(std::string(to_text(_selected_mode()))) << flag(_remove_missing);
    for (const auto& source : _sources) {
        parts << qs(source);
    }
    parts << _destination->text() << flag(_timestamp_only) << flag(_standard_and_timestamp)
          << flag(_versions) << QString::number(_versions_keep->currentIndex())
          << QString::number(_versions_keep_last->value()) << _timestamp_dest->text()
          << _exclude->toPlainText() << flag(_background) << flag(_quit) << flag(_enable)
          << _schedule->state();
    // A separator no control can hold, so that two different forms never read the same.
    return parts.join(QChar(0x1f));
}

}  // namespace trovalen::ui
