// The controls of one schedule, as the set editor and the schedule page both show them: the
// type, the time menus, the day and date boxes and the interval. Only the rows of the chosen type
// are shown; the hidden ones keep their values, so that trying another type loses nothing.
//
// The editor knows nothing of sets or the store: its owner loads a schedule into it, reads the
// chosen one back, and decides what a save needs.
#pragma once

#include <QString>
#include <QStringList>
#include <QWidget>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config/config.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace trovalen::ui {

class SegmentedChoice;

// A warning's title and text.
using ScheduleWarning = std::pair<QString, QString>;
// Why a schedule cannot run, with the warning the editors show for it; none when it can. Only
// the fields of the schedule's own type are looked at.
std::optional<ScheduleWarning> schedule_problem(const Schedule& schedule);

class ScheduleEditor : public QWidget {
    Q_OBJECT
public:
    // What load does with a stored time whose hour the menu does not offer ("25:10").
    enum class UnshownHour {
        // The whole time starts again from 02:00, as when none is stored.
        default_time,
        // Only the hour starts again from 02; the minute is loaded as stored.
        default_hour,
    };

    // type_caption stands before the type choice; date_gap is the space between the columns of
    // date boxes. The layout has no margins, and the owner may set its spacing.
    ScheduleEditor(const QString& type_caption, int date_gap, QWidget* parent = nullptr);

    // Shows the schedule, corrected to what the controls can show: a type this version does not
    // know shows Daily, a minute is rounded down to the menu's step of five, day and date numbers
    // outside their range are left out, and an absent, empty or unknown unit shows hours.
    void load(const Schedule& schedule, UnshownHour unshown_hour);
    // The chosen schedule with only its type's fields; an interval entry that holds no whole
    // number gives no interval value.
    Schedule schedule() const;
    ScheduleType type() const;
    // Every control's value, in a fixed order, to tell a changed form from the one opened.
    QStringList state() const;

    // The controls, for the owners' tests.
    SegmentedChoice* type_choice() const { return _type; }
    QComboBox* hour_menu() const { return _hour; }
    QComboBox* minute_menu() const { return _minute; }
    QCheckBox* day_box(int day) const { return _days.at(static_cast<std::size_t>(day)); }
    QCheckBox* date_box(int date) const { return _dates.at(static_cast<std::size_t>(date - 1)); }
    QLineEdit* interval_entry() const { return _interval; }
    QComboBox* unit_menu() const { return _unit; }
    QWidget* time_row() const { return _time_row; }
    QWidget* days_row() const { return _days_row; }
    QWidget* dates_block() const { return _dates_block; }
    QWidget* interval_row() const { return _interval_row; }

private:
    void _show_rows_of_type();
    void _load_time(const std::optional<std::string>& time, UnshownHour unshown_hour);

    SegmentedChoice* _type = nullptr;
    QWidget* _time_row = nullptr;
    QComboBox* _hour = nullptr;
    QComboBox* _minute = nullptr;
    QWidget* _days_row = nullptr;
    std::vector<QCheckBox*> _days;
    QWidget* _dates_block = nullptr;
    std::vector<QCheckBox*> _dates;
    QWidget* _interval_row = nullptr;
    QLineEdit* _interval = nullptr;
    QComboBox* _unit = nullptr;
};

// A page or dialog that shows a schedule editor: it hands out the editor's controls, for the
// tests that drive it through its owner.
class ScheduleEditorOwner {
public:
    ScheduleEditor* schedule_editor() const { return _schedule; }
    SegmentedChoice* type_choice() const { return _schedule->type_choice(); }
    QComboBox* hour_menu() const { return _schedule->hour_menu(); }
    QComboBox* minute_menu() const { return _schedule->minute_menu(); }
    QCheckBox* day_box(int day) const { return _schedule->day_box(day); }
    QCheckBox* date_box(int date) const { return _schedule->date_box(date); }
    QLineEdit* interval_entry() const { return _schedule->interval_entry(); }
    QComboBox* unit_menu() const { return _schedule->unit_menu(); }
    QWidget* time_row() const { return _schedule->time_row(); }
    QWidget* days_row() const { return _schedule->days_row(); }
    QWidget* dates_block() const { return _schedule->dates_block(); }
    QWidget* interval_row() const { return _schedule->interval_row(); }

protected:
    ~ScheduleEditorOwner() = default;

    // Made by the owner with its look; a child widget of the owner's.
    ScheduleEditor* _schedule = nullptr;
};

}  // namespace trovalen::ui
