// The schedule view on a real store: the table's texts against a set clock, the editor's
// loading and saving, the switches, and the editor kept in line with the store.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>
#include <memory>

#include "core/common/date_time.h"
#include "core/config/config.h"
#include "core/schedule/scheduler_manager.h"
#include "ui/qt_text.h"
#include "ui/shell/app.h"
#include "ui/shell/message_box.h"
#include "ui/views/schedule_view.h"
#include "ui/widgets/segmented_choice.h"
#include "ui/widgets/switch_widget.h"
#include "ui_test_support.h"

using namespace trovalen;
using namespace trovalen::ui;
namespace mb = trovalen::ui::message_box;

// Lets a Schedule travel through QVariant, which addColumn<Schedule> and QFETCH need in the test
// that refuses schedules which cannot run.
Q_DECLARE_METATYPE(trovalen::Schedule)

namespace {

// Dereferences the parse result unchecked, so the text has to be a valid ISO date-time. Clock
// texts go through here; the deliberately bad next-run texts do not.
LocalDateTime at(const std::string& iso) {
    return *parse_iso(std::string_view(iso));
}

// Active, so that its schedule is what decides when it runs.
BackupSet make(const std::string& name, const Schedule& schedule, bool enabled = false) {
    // Rows and stored copies are looked up later by the id in this object, so a test keeps the
    // returned set and passes it to the helpers.
    BackupSet set = BackupSet::make_new();
    set.name = name;
    set.schedule = schedule;
    set.enabled = enabled;
    set.active = true;
    return set;
}

Schedule daily(const std::optional<std::string>& time) {
    Schedule s;
    s.type = ScheduleType::daily;
    s.time = time;
    return s;
}

// Clears the time explicitly, so the set has none to show when its editor opens. The unit goes
// through from_text rather than the enum, which lets a test store a text such as "weeks" that the
// schedule check refuses.
Schedule interval(std::optional<int> value, std::optional<std::string> unit = "hours") {
    Schedule s;
    s.type = ScheduleType::interval;
    s.time = std::nullopt;
    s.interval_value = value;
    if (unit) {
        s.interval_unit = Choice<IntervalUnit>::from_text(*unit);
    }
    return s;
}

}  // namespace

// QtTest runs the private slots as tests and pairs a slot with the one of the same name plus
// "_data", running it once per row. The helpers stay in the plain private section so that they are
// not taken for tests.
class ScheduleViewTest : public QObject {
    Q_OBJECT

private:
    // Declared in order of dependence: the store's file lies in the directory, the scheduler works
    // on the store, and the view uses both. Members are destroyed in reverse, so the view goes
    // before what it points to.
    std::unique_ptr<trovalen::test::TempDir> _dir;
    std::unique_ptr<ConfigManager> _config;
    std::unique_ptr<SchedulerManager> _scheduler;
    std::unique_ptr<ScheduleView> _view;
    // Both the view's and the scheduler's clock read this through the captured this pointer on
    // each call, so assigning to it moves the two together.
    LocalDateTime _now = at("2025-03-14T10:00:00");

    // Puts the sets in the store before the view exists, then gives the view its clock and
    // scheduler before the first refresh, so that the first texts are already measured against
    // _now. With with_scheduler false, the view is left to work without one.
    void start(const std::vector<BackupSet>& sets, bool with_scheduler = true) {
        for (const auto& set : sets) {
            QVERIFY(_config->add_set(set));
        }
        _view = std::make_unique<ScheduleView>(nullptr, *_config);
        _view->set_clock([this] { return _now; });
        if (with_scheduler) {
            _scheduler = std::make_unique<SchedulerManager>(
                *_config, [](const std::string&) {}, [this] { return _now; });
            // The view gets a bare pointer while the fixture keeps ownership, which is why
            // cleanup() has an order to respect.
            _view->set_scheduler(_scheduler.get());
        }
        _view->refresh();
        _view->show();
    }

    QString cell(const BackupSet& set, const char* name) {
        QWidget* row = _view->row(set.id);
        auto* label = row == nullptr ? nullptr : row->findChild<QLabel*>(name);
        return label == nullptr ? QString("<none>") : label->text();
    }
    // Needs the row to exist. Rows are made only in or near the viewport, so in a long table the
    // set must be scrolled into view first; the same holds for edit().
    SwitchWidget* toggle(const BackupSet& set) {
        return _view->row(set.id)->findChild<SwitchWidget*>("enabled_switch");
    }
    void edit(const BackupSet& set) {
        _view->row(set.id)->findChild<QPushButton*>("edit_schedule_button")->click();
    }
    void choose_type(const char* label) { _view->type_choice()->segment(label)->click(); }
    // Reads the store in memory; use on_disk() when the test has to show that the change was also
    // written.
    Schedule stored(const BackupSet& set) { return _config->get_set_by_id(set.id)->schedule; }
    // What the file holds, read by a store of its own.
    BackupSet on_disk(const BackupSet& set) {
        // A second store on the same path cannot answer from the memory of _config. Nothing waits
        // here, so a click must have finished writing the file by the time it returns.
        ConfigManager fresh(_config->file_path());
        fresh.load();
        return *fresh.get_set_by_id(set.id);
    }
    // Gives the first recorded warning and skips message boxes of other kinds; empty when there
    // was none. It relies on init() having switched the message boxes to headless.
    std::optional<mb::Call> warning() {
        for (const auto& call : mb::calls()) {
            if (call.kind == mb::Kind::warning) {
                return call;
            }
        }
        return std::nullopt;
    }

private slots:
    // Runs before each test and before each data row, so that no row sees the sets or the file of
    // the one before it.
    void init() {
        _dir = std::make_unique<trovalen::test::TempDir>();
        _config = std::make_unique<ConfigManager>(_dir->str("backup_config.json"));
        _config->load();
        // Set again because the switch test moves the clock to 22:00:30, and later tests count on
        // 10:00.
        _now = at("2025-03-14T10:00:00");
        trovalen::test::headless_message_boxes();
    }
    void cleanup() {
        // The view goes first because it holds a bare pointer to the scheduler. The store outlives
        // both, until the next init() replaces it.
        _view.reset();
        _scheduler.reset();
    }

    void next_run_text_against_the_clock_data() {
        QTest::addColumn<QString>("now");
        QTest::addColumn<QString>("next");
        QTest::addColumn<QString>("shown");
        QTest::newRow("past") << "2025-03-14T10:00:00"
                              << "2025-03-14T09:59:00"
                              << "Overdue";
        // A single microsecond is enough to be overdue, so the comparison must not drop fractions
        // of a second.
        QTest::newRow("one microsecond past") << "2025-03-14T10:00:00.000001"
                                              << "2025-03-14T10:00:00"
                                              << "Overdue";
        // Equal times are not overdue yet; only a next run strictly before the clock is.
        QTest::newRow("now") << "2025-03-14T10:00:00"
                             << "2025-03-14T10:00:00"
                             << "In 0 min";
        // Minutes are rounded down: 30 seconds left give 0, not 1.
        QTest::newRow("30 s") << "2025-03-14T10:00:00"
                              << "2025-03-14T10:00:30"
                              << "In 0 min";
        // 59.5 seconds are left, hence 0 minutes. Cutting the clock to whole seconds first would
        // make it 60 seconds and show "In 1 min".
        QTest::newRow("part way through a second") << "2025-03-14T10:00:00.500000"
                                                   << "2025-03-14T10:01:00"
                                                   << "In 0 min";
        // 3599 seconds are left, the longest whole-second wait that still counts in minutes: 3599
        // / 60 rounds down to 59.
        QTest::newRow("59:59") << "2025-03-14T10:00:01"
                               << "2025-03-14T11:00:00"
                               << "In 59 min";
        // At exactly 3600 seconds the text changes from a countdown to a day and a time.
        QTest::newRow("one hour") << "2025-03-14T10:00:00"
                                  << "2025-03-14T11:00:00"
                                  << "Today 11:00";
        // Also exactly one hour, but the date has changed, so the day word follows the calendar.
        QTest::newRow("one hour, after midnight") << "2025-03-14T23:30:00"
                                                  << "2025-03-15T00:30:00"
                                                  << "Tomorrow 00:30";
        // The countdown is chosen before the day is looked at: 45 minutes is under an hour, so
        // "Tomorrow" does not appear although the date changes.
        QTest::newRow("across midnight, within the hour") << "2025-03-14T23:30:00"
                                                          << "2025-03-15T00:15:00"
                                                          << "In 45 min";
        QTest::newRow("tomorrow morning") << "2025-03-14T22:00:00"
                                          << "2025-03-15T08:00:00"
                                          << "Tomorrow 08:00";
        // 22 hours ahead and still "Today", as the two dates are equal. The row above is only 10
        // hours ahead and reads "Tomorrow".
        QTest::newRow("late the same day") << "2025-03-14T01:00:00"
                                           << "2025-03-14T23:00:00"
                                           << "Today 23:00";
        // 40 hours ahead, two dates on, so neither day word fits and the weekday and date are
        // written out. Two spaces separate the date from the time.
        QTest::newRow("the day after tomorrow") << "2025-03-14T10:00:00"
                                                << "2025-03-16T02:00:00"
                                                << "Sun 16 Mar  02:00";
        // Tomorrow has to be found by adding a day to the date; comparing day numbers alone would
        // fail from 31 to 1.
        QTest::newRow("new year") << "2025-12-31T23:00:00"
                                  << "2026-01-01T02:00:00"
                                  << "Tomorrow 02:00";
        QTest::newRow("next month") << "2025-02-28T10:00:00"
                                    << "2025-03-07T02:05:00"
                                    << "Fri 07 Mar  02:05";
        // The clock is a local time without a zone, so a next run with an offset is not compared
        // with it and shows the dash, as unreadable text does.
        QTest::newRow("with a zone") << "2025-03-14T10:00:00"
                                     << "2025-03-14T12:00:00+01:00"
                                     << "\u2014";
        QTest::newRow("not a date-time") << "2025-03-14T10:00:00"
                                         << "soon"
                                         << "\u2014";
        QTest::newRow("empty") << "2025-03-14T10:00:00"
                               << ""
                               << "\u2014";
    }
    void next_run_text_against_the_clock() {
        QFETCH(QString, now);
        QFETCH(QString, next);
        QFETCH(QString, shown);
        // The schedule says 02:00 while the rows use other times: the text comes from next_run
        // alone and is not worked out from the schedule.
        BackupSet set = make("S", daily("02:00"), true);
        set.next_run = next.toStdString();
        QCOMPARE(qs(next_run_cell(set, at(now.toStdString()))), shown);
        // With the switch off, the same next run must give the dash for each row, the overdue ones
        // included.
        set.enabled = false;
        QCOMPARE(qs(next_run_cell(set, at(now.toStdString()))), QString("\u2014"));
    }

    void type_texts() {
        QCOMPARE(qs(type_label("daily")), QString("Daily"));
        QCOMPARE(qs(type_label("interval")), QString("Interval"));
        // A type text outside the known ones is still shown, with its first letter raised and the
        // rest lowered.
        QCOMPARE(qs(type_label("hOURLY")), QString("Hourly"));
    }

    void table_shows_every_set_in_store_order() {
        BackupSet on = make("Nightly", daily("02:00"), true);
        on.next_run = "2025-03-14T10:20:00";
        BackupSet off = make(
            "Weekly off", Schedule{ScheduleType::weekly, "03:00", std::vector<int>{1}, {}, {}, {}});
        // The same next run as the set that is on, so the dash expected below can only come from
        // the switch being off.
        off.next_run = "2025-03-14T10:20:00";
        start({on, off});
        QCOMPARE(cell(on, "name_label"), QString("Nightly"));
        QCOMPARE(cell(on, "type_label"), QString("Daily"));
        QCOMPARE(cell(on, "next_label"), QString("In 20 min"));
        QVERIFY(toggle(on)->isChecked());
        QCOMPARE(cell(off, "type_label"), QString("Weekly"));
        QCOMPARE(cell(off, "next_label"), QString("\u2014"));
        QVERIFY(!toggle(off)->isChecked());
        // Both positions are mapped to the table's coordinates, which makes them comparable; the
        // smaller y is the higher row.
        QVERIFY(_view->row(on.id)->mapTo(_view->table(), QPoint()).y() <
                _view->row(off.id)->mapTo(_view->table(), QPoint()).y());
        QVERIFY(_view->table()->findChild<QLabel*>("empty_label") == nullptr);
        QVERIFY(_view->editor_panel()->isHidden());
    }

    // Only the rows in or near the viewport exist; scrolling the page makes the others, each
    // below the one before it. A set that is not active says it will not run by itself.
    void rows_are_made_as_they_scroll_into_view() {
        std::vector<BackupSet> sets;
        for (int i = 0; i < 300; ++i) {
            BackupSet set = make("Set " + std::to_string(i), daily("02:00"), true);
            // Even numbers are active, odd ones are not, so sets[0], sets[1] and sets[299] cover
            // both cases. All have the switch on and a next run, so the message cannot be confused
            // with the dash of a set that is off.
            set.active = i % 2 == 0;
            set.next_run = "2025-03-14T10:20:00";
            sets.push_back(set);
        }
        start(sets);
        _view->resize(1000, 700);
        // Rows depend on the viewport's size, so the event loop has to handle the resize before
        // they are counted.
        QTest::qWait(50);
        const auto rows = _view->table()->findChildren<QWidget*>("schedule_row");
        // The limit of 80 is loose on purpose: it allows for rows just outside the viewport but
        // fails if anything near the 300 sets is built.
        QVERIFY2(!rows.isEmpty() && rows.size() < 80, qPrintable(QString::number(rows.size())));
        QVERIFY(_view->row(sets.back().id) == nullptr);
        QCOMPARE(cell(sets[0], "next_label"), QString("In 20 min"));
        QCOMPARE(cell(sets[1], "next_label"), QString("Not active \u2014 will not run by itself"));
        auto* scroll = _view->findChild<QScrollArea*>();
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        QTest::qWait(20);
        QVERIFY(_view->row(sets.back().id) != nullptr);
        // Rows that scroll far out of view are removed again, so a pointer to a row must not be
        // kept across scrolling.
        QVERIFY(_view->row(sets.front().id) == nullptr);
        QVERIFY(_view->row(sets[298].id)->mapTo(_view->table(), QPoint()).y() <
                _view->row(sets[299].id)->mapTo(_view->table(), QPoint()).y());
        // The editor's line says the same for a set that is not active.
        edit(sets[299]);
        QCOMPARE(_view->next_run_line()->text(),
                 QString("Not active \u2014 will not run by itself"));
    }

    void no_sets_shows_the_hint_and_hides_an_open_editor() {
        const BackupSet set = make("Only", daily("02:00"));
        start({set});
        edit(set);
        QVERIFY(!_view->editor_panel()->isHidden());
        // Deletes straight in the store, behind the view's back; the refresh that follows is what
        // has to notice it.
        QVERIFY(_config->delete_set(set.id));
        _view->refresh();
        auto* empty = _view->table()->findChild<QLabel*>("empty_label");
        QVERIFY(empty != nullptr);
        QCOMPARE(empty->text(), QString("No backup sets. Create one in 'Backup Sets' first."));
        QVERIFY(_view->editor_panel()->isHidden());
        QVERIFY(!_view->selected_id());
    }

    void loading_rounds_the_minute_and_pads_the_hour_data() {
        QTest::addColumn<QString>("time");
        QTest::addColumn<QString>("hour");
        QTest::addColumn<QString>("minute");
        // The minute menu goes in steps of five and loading rounds down: 07 becomes 05.
        QTest::newRow("02:07") << "02:07"
                               << "02"
                               << "05";
        // 59 goes down to 55. Rounding up would give 00 and would have to carry into the hour.
        QTest::newRow("59 minutes") << "23:59"
                                    << "23"
                                    << "55";
        QTest::newRow("short hour") << "7:30"
                                    << "07"
                                    << "30";
        // A bad minute falls back to 00 by itself, and the hour that could be read is kept.
        QTest::newRow("minute not a number") << "08:xx"
                                             << "08"
                                             << "00";
        // Times the menus cannot show start again from the default.
        QTest::newRow("hour 25") << "25:10"
                                 << "02"
                                 << "00";
        QTest::newRow("minute 75") << "09:75"
                                   << "09"
                                   << "00";
        QTest::newRow("no colon") << "0930"
                                  << "02"
                                  << "00";
    }
    void loading_rounds_the_minute_and_pads_the_hour() {
        QFETCH(QString, time);
        QFETCH(QString, hour);
        QFETCH(QString, minute);
        // The set loaded before has another time, which must not stay in the menus.
        const BackupSet before = make("Before", daily("05:30"));
        const BackupSet set = make("S", daily(time.toStdString()));
        start({before, set});
        edit(before);
        edit(set);
        QCOMPARE(_view->hour_menu()->currentText(), hour);
        QCOMPARE(_view->minute_menu()->currentText(), minute);
        QCOMPARE(_view->editor_title()->text(), QString("Schedule for: S"));
    }

    void saving_unchanged_stores_the_menus_time() {
        const BackupSet set = make("S", daily("02:07"));
        start({set});
        edit(set);
        // Saving writes what the menus show, not the text that was loaded, so 02:07 turns into
        // 02:05 without any edit.
        _view->save_button()->click();
        QCOMPARE(stored(set).time, std::optional<std::string>("02:05"));
        QCOMPARE(on_disk(set).schedule.time, std::optional<std::string>("02:05"));
    }

    void a_set_without_a_time_does_not_take_the_previous_sets_time() {
        const BackupSet daily_set = make("Daily", daily("05:30"));
        const BackupSet interval_set = make("Interval", interval(6));
        start({daily_set, interval_set});
        edit(daily_set);
        // The interval set has no time, so loading it must put the menus back to 02:00. If it left
        // them alone, saving as Daily below would store the 05:30 of the other set.
        edit(interval_set);
        QVERIFY(_view->time_row()->isHidden());
        QCOMPARE(_view->interval_entry()->text(), QString("6"));
        choose_type("Daily");
        QVERIFY(!_view->time_row()->isHidden());
        _view->save_button()->click();
        const Schedule saved = stored(interval_set);
        QCOMPARE(qs(saved.type.text()), QString("daily"));
        QCOMPARE(saved.time, std::optional<std::string>("02:00"));
        QVERIFY(!saved.interval_value && !saved.interval_unit && !saved.days);
    }

    void rows_follow_the_type_and_hidden_rows_keep_their_values() {
        const BackupSet set =
            make("S", Schedule{ScheduleType::weekly, "04:15", std::vector<int>{2}, {}, {}, {}});
        start({set});
        edit(set);
        QVERIFY(!_view->days_row()->isHidden() && !_view->time_row()->isHidden());
        QVERIFY(_view->dates_block()->isHidden() && _view->interval_row()->isHidden());
        choose_type("Interval");
        QVERIFY(_view->days_row()->isHidden() && _view->time_row()->isHidden());
        QVERIFY(!_view->interval_row()->isHidden());
        choose_type("Monthly");
        QVERIFY(!_view->dates_block()->isHidden() && !_view->time_row()->isHidden());
        choose_type("Weekly");
        // Changing the type only hides rows. Day 2 and minute 15 are still there after passing
        // through Interval and Monthly, so trying out another type loses nothing.
        QVERIFY(_view->day_box(2)->isChecked());
        QCOMPARE(_view->minute_menu()->currentText(), QString("15"));
    }

    void saving_writes_only_the_chosen_types_fields() {
        // Carries values for all types at once, so that each save below has leftovers it must
        // clear.
        BackupSet set =
            make("S", Schedule{ScheduleType::monthly, "04:15", std::vector<int>{6},
                               std::vector<int>{3}, 9, Choice<IntervalUnit>(IntervalUnit::days)});
        start({set});
        edit(set);
        choose_type("Weekly");
        _view->day_box(0)->setChecked(true);
        _view->day_box(4)->setChecked(true);
        // Day 6 came from the stored schedule. Unticking it and ticking 0 and 4 has to give
        // exactly {0, 4}.
        _view->day_box(6)->setChecked(false);
        _view->hour_menu()->setCurrentText("21");
        _view->save_button()->click();
        Schedule saved = stored(set);
        QCOMPARE(qs(saved.type.text()), QString("weekly"));
        QCOMPARE(saved.days, std::optional<std::vector<int>>({0, 4}));
        // Only the hour was chosen; the 15 is the minute loaded from 04:15.
        QCOMPARE(saved.time, std::optional<std::string>("21:15"));
        QVERIFY(!saved.monthly_dates && !saved.interval_value && !saved.interval_unit);

        choose_type("Interval");
        // The spaces around the number are accepted and must not reach the stored value.
        _view->interval_entry()->setText(" 5 ");
        _view->unit_menu()->setCurrentText("minutes");
        _view->save_button()->click();
        saved = on_disk(set).schedule;
        QCOMPARE(qs(saved.type.text()), QString("interval"));
        QCOMPARE(saved.interval_value, std::optional<int>(5));
        QVERIFY(saved.interval_unit);
        QCOMPARE(saved.interval_unit->text(), std::string("minutes"));
        QVERIFY(!saved.time && !saved.days && !saved.monthly_dates);
    }

    void invalid_input_warns_and_stores_nothing_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        const QString interval_text = "Interval value must be a positive integer.";
        // A fraction, zero, a negative number, nothing and a letter: all end in the same warning,
        // since only a whole number above zero is valid.
        for (const char* entry : {"5.5", "0", "-3", "", "x"}) {
            QTest::newRow(qPrintable(QString("interval '%1'").arg(entry)))
                << "Interval" << entry << "Invalid Interval" << interval_text;
        }
        QTest::newRow("weekly without days") << "Weekly"
                                             << ""
                                             << "No Days"
                                             << "Select at least one day for a weekly schedule.";
        QTest::newRow("monthly without dates")
            << "Monthly"
            << ""
            << "No Dates"
            << "Select at least one date for a monthly schedule.";
    }
    void invalid_input_warns_and_stores_nothing() {
        QFETCH(QString, type);
        QFETCH(QString, entry);
        QFETCH(QString, title);
        QFETCH(QString, text);
        const BackupSet set = make("S", daily("02:00"));
        start({set});
        const std::string file_before = trovalen::test::read_file(_config->file_path());
        edit(set);
        choose_type(qPrintable(type));
        // Filled in for each row, but its value matters only for Interval; the weekly and monthly
        // rows fail on their missing days or dates.
        _view->interval_entry()->setText(entry);
        _view->save_button()->click();
        QVERIFY(warning());
        QCOMPARE(warning()->title, title);
        QCOMPARE(warning()->text, text);
        QCOMPARE(stored(set), set.schedule);
        // Comparing the whole file catches any write, even one that leaves this set's schedule as
        // it was.
        QCOMPARE(trovalen::test::read_file(_config->file_path()), file_before);
    }

    void saving_computes_the_next_run_whether_or_not_the_switch_is_on() {
        const BackupSet off = make("Off", daily("02:00"), false);
        start({off});
        edit(off);
        _view->hour_menu()->setCurrentText("12");
        _view->save_button()->click();
        const BackupSet saved = *_config->get_set_by_id(off.id);
        // The clock stands at 10:00, so 12:00 is still ahead and the run falls on the same day. It
        // is stored although the switch is off.
        QCOMPARE(saved.next_run, std::optional<std::string>("2025-03-14T12:00:00"));
        QVERIFY(!saved.enabled);
        QCOMPARE(_view->next_run_line()->text(), QString());  // off: nothing to show

        BackupSet on = make("On", daily("02:00"), true);
        QVERIFY(_config->add_set(on));
        _view->refresh();
        edit(on);
        _view->hour_menu()->setCurrentText("10");
        _view->minute_menu()->setCurrentText("45");
        _view->save_button()->click();
        QCOMPARE(_config->get_set_by_id(on.id)->next_run,
                 std::optional<std::string>("2025-03-14T10:45:00"));
        QCOMPARE(_view->next_run_line()->text(), QString("Next scheduled run: In 45 min"));
        QCOMPARE(cell(on, "next_label"), QString("In 45 min"));
    }

    void switch_off_keeps_the_next_run_and_on_computes_a_fresh_one() {
        BackupSet set = make("S", daily("02:00"), true);
        // Yesterday's run, still in the store: overdue at first, and easy to tell apart from a
        // freshly computed one.
        set.next_run = "2025-03-13T02:00:00";
        start({set});
        QCOMPARE(cell(set, "next_label"), QString("Overdue"));
        toggle(set)->click();
        BackupSet now_off = on_disk(set);
        QVERIFY(!now_off.enabled);
        QCOMPARE(now_off.next_run, std::optional<std::string>("2025-03-13T02:00:00"));
        QVERIFY(!toggle(set)->isChecked());
        QCOMPARE(cell(set, "next_label"), QString("\u2014"));

        // Today's 02:00 is long past at 22:00:30, so the fresh run is on the 15th. Four hours
        // ahead on the next date reads "Tomorrow 02:00".
        _now = at("2025-03-14T22:00:30");
        toggle(set)->click();
        const BackupSet now_on = on_disk(set);
        QVERIFY(now_on.enabled);
        QCOMPARE(now_on.next_run, std::optional<std::string>("2025-03-15T02:00:00"));
        QCOMPARE(cell(set, "next_label"), QString("Tomorrow 02:00"));
    }

    void switch_without_a_scheduler_stores_only_the_flag() {
        BackupSet set = make("S", daily("02:00"), false);
        set.next_run = "2025-03-14T10:30:00";
        start({set}, false);
        toggle(set)->click();
        const BackupSet stored_set = on_disk(set);
        QVERIFY(stored_set.enabled);
        // Computing a next run takes the scheduler; without it the stored 10:30 stays, which is 30
        // minutes from the clock.
        QCOMPARE(stored_set.next_run, set.next_run);
        QCOMPARE(cell(set, "next_label"), QString("In 30 min"));
    }

    void switch_on_refuses_a_schedule_that_cannot_run_data() {
        QTest::addColumn<Schedule>("schedule");
        QTest::addColumn<QString>("title");
        QTest::newRow("interval 0") << interval(0) << "Invalid Interval";
        QTest::newRow("interval -2") << interval(-2) << "Invalid Interval";
        QTest::newRow("interval without a value") << interval(std::nullopt) << "Invalid Interval";
        QTest::newRow("interval in weeks") << interval(2, "weeks") << "Invalid Interval";
        QTest::newRow("weekly without days")
            << Schedule{ScheduleType::weekly, "02:00", std::vector<int>{}, {}, {}, {}} << "No Days";
        // The list is not empty, but 9 is no day of the week, so it counts as no day chosen.
        QTest::newRow("weekly with day 9 only")
            << Schedule{ScheduleType::weekly, "02:00", std::vector<int>{9}, {}, {}, {}}
            << "No Days";
        QTest::newRow("monthly without dates")
            << Schedule{ScheduleType::monthly, "02:00", {}, std::nullopt, {}, {}} << "No Dates";
        QTest::newRow("hour 25") << daily("25:00") << "Invalid Time";
        QTest::newRow("minute 60") << daily("10:60") << "Invalid Time";
    }
    void switch_on_refuses_a_schedule_that_cannot_run() {
        QFETCH(Schedule, schedule);
        QFETCH(QString, title);
        const BackupSet set = make("S", schedule, false);
        start({set});
        const std::string file_before = trovalen::test::read_file(_config->file_path());
        toggle(set)->click();
        QVERIFY(warning());
        QCOMPARE(warning()->title, title);
        QVERIFY(!_config->get_set_by_id(set.id)->enabled);
        // The click has already moved the switch, so the view must put it back when it refuses.
        QVERIFY(!toggle(set)->isChecked());
        QCOMPARE(trovalen::test::read_file(_config->file_path()), file_before);
    }

    void the_editor_follows_changes_made_elsewhere() {
        const BackupSet set = make("S", daily("05:30"));
        const BackupSet other = make("Other", daily("01:00"));
        start({set, other});
        edit(set);
        // Unsaved choices survive a refresh that finds the schedule as it was loaded...
        _view->hour_menu()->setCurrentText("07");
        // Clicking another set's switch is the refresh meant here: it updates the view while this
        // editor holds an unsaved hour.
        toggle(other)->click();
        QCOMPARE(_view->hour_menu()->currentText(), QString("07"));

        // ...but a schedule changed elsewhere (the set editor, an import) is loaded again, so a
        // save cannot write the old values back.
        BackupSet changed = *_config->get_set_by_id(set.id);
        changed.name = "Renamed";
        changed.schedule = Schedule{ScheduleType::weekly, "18:20", std::vector<int>{5}, {}, {}, {}};
        QVERIFY(_config->update_set(changed));
        _view->on_show();
        QCOMPARE(_view->editor_title()->text(), QString("Schedule for: Renamed"));
        QCOMPARE(_view->type_choice()->value(), QString("Weekly"));
        QCOMPARE(_view->hour_menu()->currentText(), QString("18"));
        QVERIFY(_view->day_box(5)->isChecked());
        _view->save_button()->click();
        // 18:20 fits the five-minute steps, so saving the reloaded editor gives back exactly the
        // schedule set elsewhere.
        QCOMPARE(stored(set), changed.schedule);

        // A set deleted elsewhere takes its editor with it.
        QVERIFY(_config->delete_set(set.id));
        _view->refresh();
        QVERIFY(_view->editor_panel()->isHidden());
        QVERIFY(!_view->selected_id());
        QVERIFY(_view->row(other.id) != nullptr);
    }

    void the_window_hands_over_the_scheduler_and_refreshes_the_view() {
        trovalen::test::WindowFixture window("log.txt");
        BackupSet set = make("S", daily("02:00"));
        QVERIFY(window.config.add_set(set));
        // No clock is passed here, unlike in start(), so the test can only check that a next run
        // exists, not which one.
        SchedulerManager scheduler(window.config, [](const std::string&) {});
        window.app->set_scheduler(&scheduler);
        ScheduleView* page = window.app->schedule_view();
        QVERIFY(page != nullptr);
        QCOMPARE(window.app->view("schedule"), page);
        window.app->show_view("schedule");
        QVERIFY(page->row(set.id) != nullptr);
        page->row(set.id)->findChild<SwitchWidget*>("enabled_switch")->click();
        // Without a scheduler the switch stores only the flag, so a next run here shows that the
        // window passed its scheduler on to the view.
        QVERIFY(window.config.get_set_by_id(set.id)->next_run.has_value());

        QVERIFY(window.config.delete_set(set.id));
        window.app->refresh_all_views();
        QVERIFY(page->row(set.id) == nullptr);
    }
};

// Supplies main() with the application object that widgets need. The moc file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(ScheduleViewTest)
#include "schedule_view_test.moc"
