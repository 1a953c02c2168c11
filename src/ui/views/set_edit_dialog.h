// The modal editor in which a backup set is created or changed.
//
// The dialog shows itself on construction and deletes itself when it closes; its only output is
// the on_save call with the finished set. The sources' size is estimated on a background thread
// whose result is dropped once a newer estimate starts or the dialog closes.
#pragma once

#include <QDialog>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/engine/size_calc.h"
#include "ui/widgets/schedule_editor.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QTimer;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QVBoxLayout;

namespace trovalen {
class SchedulerManager;
}

namespace trovalen::ui {

class SwitchWidget;

// Stores what the editor hands over. A new set goes in whole; for a set already stored only the
// fields the form edits change (and next_run when the form computed one), in one store
// operation, so that what a run of trovalen-cli or the scheduler recorded while the form was
// open (last_run, next_run) stays.
Result<void> store_edited_set(ConfigManager& config, const BackupSet& edited,
                              bool next_run_computed);

class SetEditDialog : public QDialog, public ScheduleEditorOwner {
    Q_OBJECT
public:
    using SaveCallback = std::function<void(const BackupSet&)>;

    static constexpr const char* SYNC_HINT =
        "Sync: first source folder \u2194 destination, newest file wins.\n"
        "Both-modified conflicts: older copy renamed with -conflicted.";

    // existing absent: create mode. scheduler may be null.
    SetEditDialog(QWidget* parent, ConfigManager& config, SaveCallback on_save,
                  std::optional<BackupSet> existing, SchedulerManager* scheduler);
    ~SetEditDialog() override;

    // Escape and the window's close button end here: when the form was changed, the user is
    // asked first whether to throw the changes away (No is the default). "Cancel" does not ask.
    void reject() override;
    // Whether any control differs from what the dialog opened with.
    bool changed() const;

    // The source list in displayed order.
    const std::vector<std::string>& sources() const { return _sources; }
    bool edit_mode() const { return _existing.has_value(); }

    // Controls, for the tests that drive the dialog.
    QLineEdit* name_entry() const { return _name; }
    QRadioButton* mode_button(BackupMode mode) const;
    QWidget* sync_options() const { return _sync_box; }
    QRadioButton* keep_deletions_button() const { return _keep_missing; }
    QRadioButton* remove_deletions_button() const { return _remove_missing; }
    QPushButton* add_folder_button() const { return _add_folder; }
    // The "✕" of the row of this path, or null.
    QPushButton* remove_button(const std::string& path) const;
    QLabel* size_label() const { return _size_label; }
    QPlainTextEdit* exclude_box() const { return _exclude; }
    // "N files, X would be left out" while the patterns leave something out; hidden otherwise.
    QLabel* exclude_count_label() const { return _exclude_count; }
    // The first invalid pattern's fault, shown under the box; hidden while every one is valid.
    QLabel* exclude_error_label() const { return _exclude_error; }
    // The patterns as they would be saved: one a line, trailing blank lines dropped.
    std::vector<std::string> exclude_patterns() const;
    QLineEdit* destination_entry() const { return _destination; }
    QPushButton* destination_browse() const { return _destination_browse; }
    QCheckBox* timestamp_only_box() const { return _timestamp_only; }
    QCheckBox* standard_and_timestamp_box() const { return _standard_and_timestamp; }
    QCheckBox* versions_box() const { return _versions; }
    // Which versions are kept, shown while "Keep versions" is ticked: in the order of
    // VersionsKeep, and the number "the last" keeps.
    QWidget* retention_row() const { return _retention; }
    QComboBox* versions_keep_choice() const { return _versions_keep; }
    QSpinBox* versions_keep_last_box() const { return _versions_keep_last; }
    QLineEdit* timestamp_entry() const { return _timestamp_dest; }
    QPushButton* timestamp_browse() const { return _timestamp_browse; }
    QCheckBox* background_box() const { return _background; }
    QCheckBox* quit_box() const { return _quit; }
    SwitchWidget* enable_switch() const { return _enable; }
    QPushButton* save_button() const { return _save_button; }
    QPushButton* cancel_button() const { return _cancel_button; }

    // The actions behind the buttons.
    void add_source();
    void remove_source(const std::string& path);
    void save();
    void cancel();

private:
    // The scrolling body's sections and, outside it, the button bar.
    void _build();
    void _build_name(QVBoxLayout* form);
    void _build_mode(QVBoxLayout* form);
    void _build_sources(QVBoxLayout* form);
    void _build_exclude(QVBoxLayout* form);
    void _build_destination(QVBoxLayout* form);
    void _build_options(QVBoxLayout* form);
    void _build_schedule(QVBoxLayout* form);
    void _build_buttons(QVBoxLayout* outer);
    // Every control's value in one text, to tell a changed form from the one opened.
    QString _form_state() const;
    void _discard();
    void _load(const BackupSet& set);
    void _add_source_row(const std::string& path);
    void _on_mode_changed();
    // One timestamp box was ticked: the others are unticked and the folder filled in.
    void _on_timestamp_box(QCheckBox* ticked);
    // The retention choice under "Keep versions", and its number shown for "the last" alone.
    QWidget* _build_retention();
    void _on_retention_changed();
    void _autofill_timestamp_dest();
    BackupMode _selected_mode() const;
    void _start_size_estimate();
    void _cancel_size_estimate();
    // Checks the patterns at once, and estimates again shortly after typing stops.
    void _on_exclude_edited();
    void _show_size(const SourcesSize& size, const std::shared_ptr<std::atomic<bool>>& flag);

    ConfigManager& _config;
    SaveCallback _on_save;
    std::optional<BackupSet> _existing;
    SchedulerManager* _scheduler;
    // Raised from the start, so that cancelling "the current calculation" is always safe.
    std::shared_ptr<std::atomic<bool>> _size_cancel = std::make_shared<std::atomic<bool>>(true);

    std::vector<std::string> _sources;
    std::vector<QWidget*> _source_rows;
    QString _opened_state;

    QLineEdit* _name = nullptr;
    QRadioButton* _incremental = nullptr;
    QRadioButton* _full = nullptr;
    QRadioButton* _sync = nullptr;
    QWidget* _sync_box = nullptr;
    QRadioButton* _keep_missing = nullptr;
    QRadioButton* _remove_missing = nullptr;
    QPushButton* _add_folder = nullptr;
    QVBoxLayout* _source_list = nullptr;
    QLabel* _size_label = nullptr;
    QPlainTextEdit* _exclude = nullptr;
    QLabel* _exclude_count = nullptr;
    QLabel* _exclude_error = nullptr;
    QTimer* _exclude_settle = nullptr;
    QLineEdit* _destination = nullptr;
    QPushButton* _destination_browse = nullptr;
    QCheckBox* _timestamp_only = nullptr;
    QCheckBox* _standard_and_timestamp = nullptr;
    QCheckBox* _versions = nullptr;
    QWidget* _retention = nullptr;
    QComboBox* _versions_keep = nullptr;
    QSpinBox* _versions_keep_last = nullptr;
    QLineEdit* _timestamp_dest = nullptr;
    QPushButton* _timestamp_browse = nullptr;
    QCheckBox* _background = nullptr;
    QCheckBox* _quit = nullptr;
    SwitchWidget* _enable = nullptr;
    QPushButton* _save_button = nullptr;
    QPushButton* _cancel_button = nullptr;
};

}  // namespace trovalen::ui
