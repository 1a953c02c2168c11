/*
 * Builds the form for one schedule, fills it from a stored Schedule and reads it back, and tells
 * why a schedule could not run. Values pass through the controls' shown texts: load picks menu
 * entries and labels by text, and schedule() turns the same texts back into a type, a unit and a
 * time. Loading corrects without a word what the controls cannot show, while schedule() does not
 * judge what was chosen; schedule_problem does that separately, on any Schedule. Both the type
 * signal and load end in _show_rows_of_type, which only changes visibility.
 */
#include "ui/widgets/schedule_editor.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>
#include <algorithm>

#include "core/common/whole_number.h"
#include "core/schedule/next_run.h"
#include "core/schedule/schedule_text.h"
#include "ui/qt_text.h"
#include "ui/widgets/segmented_choice.h"

namespace trovalen::ui {

namespace {

// The hour and minute must be spelled exactly as HOURS and MINUTES spell them: setCurrentText on a
// menu that cannot be edited ignores a text it does not hold.
constexpr const char* DEFAULT_HOUR = "02";
constexpr const char* DEFAULT_MINUTE = "00";
constexpr const char* DEFAULT_INTERVAL = "24";

// The menu shows to_text's own spelling because schedule() hands the shown text to parse_choice; a
// differently worded caption would be read back as hours.
QString unit_text(IntervalUnit unit) {
    return qs(std::string(to_text(unit)));
}

// The layout of a row of controls that shows and hides as one, its caption first; the row is
// the layout's widget.
QBoxLayout* control_row(QBoxLayout::Direction direction, const QString& caption) {
    // The new QWidget has no parent yet; it gets one when the constructor adds it to the editor's
    // layout.
    auto* layout = new QBoxLayout(direction, new QWidget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(caption));
    return layout;
}

}  // namespace

std::optional<ScheduleWarning> schedule_problem(const Schedule& schedule) {
    const std::string type = schedule.type.text();
    if (type == "weekly") {
        // An absent list counts as an empty one, and one usable number is enough: {9, 2} passes,
        // {9} does not.
        const auto& days = schedule.days.value_or(std::vector<int>{});
        if (std::none_of(days.begin(), days.end(), [](int day) { return day >= 0 && day <= 6; })) {
            return ScheduleWarning{"No Days", "Select at least one day for a weekly schedule."};
        }
    }
    if (type == "monthly") {
        const auto& dates = schedule.monthly_dates.value_or(std::vector<int>{});
        if (std::none_of(dates.begin(), dates.end(),
                         [](int date) { return date >= 1 && date <= 31; })) {
            return ScheduleWarning{"No Dates", "Select at least one date for a monthly schedule."};
        }
    }
    if (type == "interval") {
        // An interval entry that schedule() could not read arrives here as an absent value and
        // gets the same warning as zero.
        if (!schedule.interval_value || *schedule.interval_value <= 0) {
            return ScheduleWarning{"Invalid Interval",
                                   "Interval value must be a positive integer."};
        }
        if (!schedule.interval_unit || !schedule.interval_unit->known()) {
            return ScheduleWarning{"Invalid Interval",
                                   "Interval unit must be minutes, hours or days."};
        }
        // Leaves before the time check, since an interval schedule carries no time.
        return std::nullopt;
    }
    // The scheduler reads the time the same way; a time outside the clock never comes.
    const auto [hour, minute] = parse_time_of_day(schedule.time);
    // Daily, weekly and monthly schedules all reach this check, and so does a type whose text
    // matched none of the above.
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) {
        return ScheduleWarning{"Invalid Time", "Choose a time of day between 00:00 and 23:59."};
    }
    return std::nullopt;
}

ScheduleEditor::ScheduleEditor(const QString& type_caption, int date_gap, QWidget* parent)
    : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* type_row = new QHBoxLayout;
    type_row->addWidget(new QLabel(type_caption));
    QStringList type_labels;
    for (const ScheduleType type : all_choices<ScheduleType>()) {
        type_labels << qs(schedule_type_label(type));
    }
    _type = new SegmentedChoice(type_labels);
    _type->setObjectName("type_choice");
    _type->set_value(qs(schedule_type_label(ScheduleType::daily)));
    // Connected after the first set_value, because the slot uses row widgets that are still null
    // at this point.
    connect(_type, &SegmentedChoice::value_changed, this, [this] { _show_rows_of_type(); });
    type_row->addWidget(_type);
    type_row->addStretch(1);
    layout->addLayout(type_row);

    QBoxLayout* row = control_row(QBoxLayout::LeftToRight, "Time:");
    _time_row = row->parentWidget();
    _hour = new QComboBox;
    _hour->setObjectName("hour_menu");
    for (const char* hour : HOURS) {
        _hour->addItem(hour);
    }
    _minute = new QComboBox;
    _minute->setObjectName("minute_menu");
    for (const char* minute : MINUTES) {
        _minute->addItem(minute);
    }
    _hour->setCurrentText(DEFAULT_HOUR);
    _minute->setCurrentText(DEFAULT_MINUTE);
    row->addWidget(_hour);
    row->addWidget(new QLabel(":"));
    row->addWidget(_minute);
    row->addStretch(1);
    layout->addWidget(_time_row);

    row = control_row(QBoxLayout::LeftToRight, "Days:");
    _days_row = row->parentWidget();
    // A box's position in _days is the day number that load and schedule() use, so the order of
    // DAY_NAMES fixes what gets stored.
    for (const char* day : DAY_NAMES) {
        auto* box = new QCheckBox(day);
        _days.push_back(box);
        row->addWidget(box);
    }
    row->addStretch(1);
    layout->addWidget(_days_row);

    row = control_row(QBoxLayout::TopToBottom, "Dates (1\u201331):");
    _dates_block = row->parentWidget();
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(date_gap);
    for (int date = 1; date <= 31; ++date) {
        auto* box = new QCheckBox(QString::number(date));
        _dates.push_back(box);
        // Seven dates to a line: 1 lands in row 0, column 0, 8 in row 1, column 0, and 31 in row
        // 4, column 2.
        grid->addWidget(box, (date - 1) / 7, (date - 1) % 7);
    }
    // Column 7 holds no box; it takes the spare width so that the dates stay together on the left.
    grid->setColumnStretch(7, 1);
    row->addLayout(grid);
    layout->addWidget(_dates_block);

    row = control_row(QBoxLayout::LeftToRight, "Every:");
    _interval_row = row->parentWidget();
    _interval = new QLineEdit(DEFAULT_INTERVAL);
    _interval->setObjectName("interval_entry");
    _interval->setFixedWidth(70);
    _unit = new QComboBox;
    _unit->setObjectName("unit_menu");
    for (const IntervalUnit unit : all_choices<IntervalUnit>()) {
        _unit->addItem(unit_text(unit));
    }
    _unit->setCurrentText(unit_text(IntervalUnit::hours));
    row->addWidget(_interval);
    row->addWidget(_unit);
    row->addStretch(1);
    layout->addWidget(_interval_row);

    _show_rows_of_type();
}

void ScheduleEditor::load(const Schedule& schedule, UnshownHour unshown_hour) {
    _type->set_value(qs(schedule_type_label(schedule.type.known().value_or(ScheduleType::daily))));
    // Called directly, so the right rows show even if set_value did not signal a change.
    _show_rows_of_type();
    _load_time(schedule.time, unshown_hour);

    // Boxes are cleared first, or ticks from the schedule loaded before would be saved with this
    // one.
    for (QCheckBox* box : _days) {
        box->setChecked(false);
    }
    for (const int day : schedule.days.value_or(std::vector<int>{})) {
        if (day >= 0 && day <= 6) {
            _days[static_cast<std::size_t>(day)]->setChecked(true);
        }
    }
    for (QCheckBox* box : _dates) {
        box->setChecked(false);
    }
    for (const int date : schedule.monthly_dates.value_or(std::vector<int>{})) {
        if (date >= 1 && date <= 31) {
            _dates[static_cast<std::size_t>(date - 1)]->setChecked(true);
        }
    }
    const int value = schedule.interval_value.value_or(0);
    // Zero and an absent value both show 24; a negative value is shown as stored.
    _interval->setText(value == 0 ? QString(DEFAULT_INTERVAL) : QString::number(value));
    _unit->setCurrentText(unit_text(interval_unit_as_read(schedule)));
}

void ScheduleEditor::_load_time(const std::optional<std::string>& time, UnshownHour unshown_hour) {
    // Set in full every time: the menus of the schedule loaded before must not stay, or a save
    // would store them for this one.
    QString hour_text = DEFAULT_HOUR;
    QString minute_text = DEFAULT_MINUTE;
    // An absent time and one without a colon both give npos, which leaves both menus at 02:00.
    const auto colon = time ? time->find(':') : std::string::npos;
    if (colon != std::string::npos) {
        // The menu lookup is by exact text, so a short hour is padded: "7:45" looks for "07".
        std::string hours = time->substr(0, colon);
        if (hours.size() < 2) {
            hours.insert(0, 2 - hours.size(), '0');
        }
        const bool hour_shown = _hour->findText(qs(hours)) >= 0;
        if (hour_shown) {
            hour_text = qs(hours);
        }
        const auto minutes = parse_whole_number(time->substr(colon + 1), OutOfRange::refuse);
        // With "25:10", default_hour gives 02:10 and default_time gives 02:00. A minute that is
        // unreadable or outside 0 to 59 becomes 00, while a shown hour is kept.
        if ((hour_shown || unshown_hour == UnshownHour::default_hour) && minutes && *minutes >= 0 &&
            *minutes <= 59) {
            // Whole-number division rounds down to the step of five: 47 gives 45, and 7 gives
            // "05".
            minute_text = QString("%1").arg(*minutes / 5 * 5, 2, 10, QChar('0'));
        }
    }
    _hour->setCurrentText(hour_text);
    _minute->setCurrentText(minute_text);
}

ScheduleType ScheduleEditor::type() const {
    return schedule_type_of_label(ss(_type->value())).value_or(ScheduleType::daily);
}

Schedule ScheduleEditor::schedule() const {
    const ScheduleType type = this->type();
    Schedule schedule;
    schedule.type = type;
    schedule.time = std::nullopt;
    switch (type) {
        case ScheduleType::interval:
            schedule.interval_value = parse_whole_number(ss(_interval->text()), OutOfRange::refuse);
            schedule.interval_unit =
                parse_choice<IntervalUnit>(ss(_unit->currentText())).value_or(IntervalUnit::hours);
            // Returns before the time is set below, so an interval schedule leaves with none.
            return schedule;
        case ScheduleType::weekly: {
            std::vector<int> days;
            for (int day = 0; day < 7; ++day) {
                if (_days[static_cast<std::size_t>(day)]->isChecked()) {
                    days.push_back(day);
                }
            }
            // Stored even when no box is ticked: the list is then empty, not absent, and
            // schedule_problem refuses it.
            schedule.days = days;
            break;
        }
        case ScheduleType::monthly: {
            std::vector<int> dates;
            for (int date = 1; date <= 31; ++date) {
                if (_dates[static_cast<std::size_t>(date - 1)]->isChecked()) {
                    dates.push_back(date);
                }
            }
            schedule.monthly_dates = dates;
            break;
        }
        case ScheduleType::daily:
            break;
    }
    // Built from the menus, so a stored 07:47 that was loaded and never touched comes back as
    // 07:45.
    schedule.time = ss(_hour->currentText() + ":" + _minute->currentText());
    return schedule;
}

// Hidden rows are included, so a change made under another type still counts as a change. A form
// should be compared with a state taken after load, which may already have corrected the stored
// values.
QStringList ScheduleEditor::state() const {
    auto flag = [](const QCheckBox* box) {
        return box->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
    };
    QStringList parts;
    parts << _type->value() << _hour->currentText() << _minute->currentText();
    for (const QCheckBox* box : _days) {
        parts << flag(box);
    }
    for (const QCheckBox* box : _dates) {
        parts << flag(box);
    }
    parts << _interval->text() << _unit->currentText();
    return parts;
}

void ScheduleEditor::_show_rows_of_type() {
    const ScheduleType type = this->type();
    _time_row->setVisible(type != ScheduleType::interval);
    _days_row->setVisible(type == ScheduleType::weekly);
    _dates_block->setVisible(type == ScheduleType::monthly);
    _interval_row->setVisible(type == ScheduleType::interval);
}

}  // namespace trovalen::ui
