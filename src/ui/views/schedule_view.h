// The overview of when sets run by themselves: one row per set with its schedule type, its next
// run and its schedule switch, and below the table an editor for one set's schedule.
//
// The view keeps no copies of sets. The editor remembers only which set it shows and the
// schedule it loaded, so that a refresh can tell whether the store changed under it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/common/date_time.h"
#include "core/config/config.h"
#include "ui/views/view.h"
#include "ui/widgets/schedule_editor.h"

class QFrame;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace trovalen {
class SchedulerManager;
}

namespace trovalen::ui {

class VirtualColumn;

// "Daily", "Weekly", "Monthly", "Interval"; another type with its first letter in capitals.
std::string type_label(const std::string& type);
// The next run as the table shows it, against now: "—", "Overdue", "In 12 min", "Today 14:00",
// "Tomorrow 02:00" or "Fri 14 Mar  02:00"; for a set that is not active, that it will not run
// by itself (the card says the same).
std::string next_run_cell(const BackupSet& set, const LocalDateTime& now);

class ScheduleView : public View, public ScheduleEditorOwner {
    Q_OBJECT
public:
    using Clock = std::function<LocalDateTime()>;

    static constexpr const char* NO_SETS_TEXT =
        "No backup sets. Create one in 'Backup Sets' first.";

    ScheduleView(QWidget* content_area, ConfigManager& config);
    ~ScheduleView() override;

    void set_scheduler(SchedulerManager* scheduler) override { _scheduler = scheduler; }
    // The clock the next-run texts are worked out against; the local wall clock by default.
    void set_clock(Clock clock) { _clock = std::move(clock); }

    // Builds the table anew and brings the editor in line with the store: reloaded when its
    // set's schedule changed elsewhere, hidden when its set is gone.
    void refresh() override;
    void on_show() override { refresh(); }

    // The row controls and the editor's actions.
    void toggle_enabled(const std::string& set_id);
    void select_set(const std::string& set_id);
    void save_schedule();

    // For the tests.
    QWidget* table() const { return _table; }
    // A set's row in the table, or null.
    QWidget* row(const std::string& set_id) const;
    QFrame* editor_panel() const { return _editor; }
    const std::optional<std::string>& selected_id() const { return _selected_id; }
    QLabel* editor_title() const { return _editor_title; }
    QLabel* next_run_line() const { return _next_line; }
    QPushButton* save_button() const { return _save_button; }

private:
    void _build_table();
    QWidget* _build_row(const BackupSet& set, int index);
    void _build_editor(QVBoxLayout* column);
    void _populate_editor(const BackupSet& set);
    LocalDateTime _now() const;

    ConfigManager& _config;
    SchedulerManager* _scheduler = nullptr;
    Clock _clock;
    std::optional<std::string> _selected_id;
    // The schedule last loaded into the editor, as the store held it then.
    std::optional<Schedule> _loaded_schedule;

    QWidget* _table = nullptr;
    QVBoxLayout* _table_layout = nullptr;
    VirtualColumn* _rows = nullptr;
    // The sets of the last refresh, and where each id stands.
    std::vector<BackupSet> _sets;
    std::map<std::string, int> _index;
    QFrame* _editor = nullptr;
    QLabel* _editor_title = nullptr;
    QLabel* _next_line = nullptr;
    QPushButton* _save_button = nullptr;
};

}  // namespace trovalen::ui
