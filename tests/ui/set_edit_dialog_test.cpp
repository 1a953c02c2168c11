// The set editor driven as a user would: its controls, the validation order, loading a stored
// set and the size estimate on its background thread.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>
#include <optional>

#include "core/config/config.h"
#include "core/schedule/scheduler_manager.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "ui/shell/message_box.h"
#include "ui/views/set_edit_dialog.h"
#include "ui/widgets/segmented_choice.h"
#include "ui/widgets/switch_widget.h"
#include "ui_test_support.h"

using namespace trovalen;
using namespace trovalen::ui;
namespace mb = trovalen::ui::message_box;

namespace {

// Gives an expected path the form the dialog stores, so the comparisons hold on systems with
// another separator.
std::string native(const QString& path) {
    return platform::normalize_path(path.toStdString());
}

// Creates the missing parent folders first. The QFile closes when it goes out of scope, so the
// bytes are written out before the function returns and a size estimate started afterwards can
// count them.
void write_bytes(const QString& path, qsizetype size) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(size, 'x'));
}

}  // namespace

// Each test builds a dialog on a fresh store, works its controls and then looks at two records:
// _saved, which holds the sets the dialog handed over, and the message box calls, which hold what
// it asked or warned about. No test waits for a person, because the answers to questions and
// pickers are set beforehand.
class SetEditDialogTest : public QObject {
    Q_OBJECT

private:
    // Declared before _config, so on destruction the store goes first and its folder afterwards.
    std::unique_ptr<QTemporaryDir> _dir;
    // The dialogs are given a reference to this store, so it must outlive them. cleanup() deletes
    // the remaining dialogs before the next init() replaces it.
    std::unique_ptr<ConfigManager> _config;
    // What the save callback received, in order. The callback does not write to _config, so a test
    // that needs a set in the store has to add it itself.
    std::vector<BackupSet> _saved;

    // The dialog has no parent and no show() is called here, yet tests expect isVisible() to be
    // true, so the constructor has to show the window. Without an existing set the form starts in
    // create mode. Ownership is left to the dialog's own closing or to cleanup().
    SetEditDialog* open(std::optional<BackupSet> existing = std::nullopt,
                        SchedulerManager* scheduler = nullptr) {
        return new SetEditDialog(
            nullptr, *_config, [this](const BackupSet& set) { _saved.push_back(set); },
            std::move(existing), scheduler);
    }

    // Adds a source through "+ Add Folder" with the picker answered.
    static void add_source(SetEditDialog* dialog, const QString& path) {
        // The answer has to be waiting before the click, because the picker is asked for and
        // answered while click() runs.
        mb::set_next_path(path);
        dialog->add_folder_button()->click();
    }

    // Returns an empty string when no box was shown. Pickers are recorded as calls too, so this
    // may be the title of a folder picker and not of a warning.
    static QString last_title() {
        const auto call = mb::last_call();
        return call ? call->title : QString();
    }

    // A dialog that passes every check so far, for the later ones.
    SetEditDialog* filled_dialog() {
        // The source is only a name under the temporary folder. It is not created here, so a test
        // that wants a size estimate writes files below src/Docs before calling this.
        SetEditDialog* dialog = open();
        dialog->name_entry()->setText("Docs");
        add_source(dialog, _dir->filePath("src/Docs"));
        dialog->destination_entry()->setText(_dir->filePath("dest"));
        return dialog;
    }

private slots:
    void init() {
        // A new folder and store for each test keep one test's sets and files out of the next.
        _dir = std::make_unique<QTemporaryDir>();
        _config = trovalen::test::open_store(*_dir);
        _saved.clear();
        trovalen::test::headless_message_boxes();
    }
    void cleanup() {
        // topLevelWidgets() returns a list of its own, so deleting widgets does not disturb the
        // loop. Deleting sends no close event to the dialog, so a changed form does not ask its
        // question about discarding here.
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (qobject_cast<SetEditDialog*>(widget) != nullptr) {
                delete widget;
            }
        }
    }

    void create_mode_starts_with_the_documented_values() {
        SetEditDialog* dialog = open();
        QCOMPARE(dialog->windowTitle(), QString("New Backup Set"));
        QCOMPARE(dialog->minimumSize(), QSize(560, 640));
        QVERIFY(dialog->isModal());
        QVERIFY(dialog->name_entry()->text().isEmpty());
        QCOMPARE(dialog->name_entry()->placeholderText(), QString("e.g. My Documents Backup"));
        QVERIFY(dialog->mode_button(BackupMode::incremental)->isChecked());
        // The rows are checked with isHidden(), which tells whether the row itself was hidden.
        // isVisible() would also depend on the windows and widgets around it.
        QVERIFY(dialog->sync_options()->isHidden());
        QVERIFY(dialog->keep_deletions_button()->isChecked());
        QCOMPARE(dialog->size_label()->text(), QString("Estimated size: \u2014"));
        QVERIFY(!dialog->timestamp_only_box()->isChecked());
        QVERIFY(!dialog->standard_and_timestamp_box()->isChecked());
        // The caption as shown: a single "&" would be taken for a keyboard mnemonic.
        QCOMPARE(dialog->standard_and_timestamp_box()->text().replace("&&", "&"),
                 QString("Create Standard & Timestamped Backup"));
        // Taking out the doubled pairs must leave no ampersand behind, which shows that the
        // caption's "&" is escaped and does not merely look right after the replacement above.
        QVERIFY(!dialog->standard_and_timestamp_box()->text().remove("&&").contains('&'));
        QVERIFY(!dialog->enable_switch()->isChecked());
        QCOMPARE(dialog->type_choice()->value(), QString("Daily"));
        QCOMPARE(dialog->hour_menu()->currentText(), QString("02"));
        QCOMPARE(dialog->minute_menu()->currentText(), QString("00"));
        QCOMPARE(dialog->hour_menu()->count(), 24);
        // The minutes go in steps of five: 12 entries from 00, so the entry at index 11 is 11 x 5
        // = 55.
        QCOMPARE(dialog->minute_menu()->count(), 12);
        QCOMPARE(dialog->minute_menu()->itemText(11), QString("55"));
        QCOMPARE(dialog->interval_entry()->text(), QString("24"));
        QCOMPARE(dialog->unit_menu()->currentText(), QString("hours"));
        QVERIFY(!dialog->time_row()->isHidden());
        QVERIFY(dialog->days_row()->isHidden());
        QVERIFY(dialog->dates_block()->isHidden());
        QVERIFY(dialog->interval_row()->isHidden());
    }

    // The checks run in a fixed order and stop at the first one that fails. Starting from an empty
    // form, each mended field therefore brings up the next complaint.
    void validation_reports_in_order_from_everything_empty() {
        SetEditDialog* dialog = open();
        // The steps build on one another and cannot be reordered: each keeps what the earlier ones
        // filled in. The two steps with only spaces check that such a field counts as empty.
        const struct {
            std::function<void()> fix;
            QString title;
            QString text;
        } steps[] = {
            {[] {}, "Missing Name", "Please enter a set name."},
            {[&] { dialog->name_entry()->setText("   "); }, "Missing Name",
             "Please enter a set name."},
            {[&] { dialog->name_entry()->setText("  Docs  "); }, "No Sources",
             "Add at least one source folder."},
            {[&] { add_source(dialog, _dir->filePath("a/Docs")); }, "No Destination",
             "Please choose a destination folder."},
            {[&] { dialog->destination_entry()->setText("   "); }, "No Destination",
             "Please choose a destination folder."},
        };
        for (const auto& step : steps) {
            step.fix();
            // Cleared after the fix and before the save, because adding a source records a picker
            // call that would spoil the count of one below.
            mb::clear();
            dialog->save_button()->click();
            QCOMPARE(mb::calls().size(), std::size_t(1));
            QCOMPARE(mb::calls()[0].kind, mb::Kind::warning);
            QCOMPARE(mb::calls()[0].title, step.title);
            QCOMPARE(mb::calls()[0].text, step.text);
            QVERIFY(_saved.empty());
            QVERIFY(dialog->isVisible());
        }
        // The spaces around the path are dropped on saving, as are those around "  Docs  " from
        // the earlier step.
        dialog->destination_entry()->setText("  " + _dir->filePath("dest") + " ");
        mb::clear();
        dialog->save_button()->click();
        QVERIFY(mb::calls().empty());
        QCOMPARE(_saved.size(), std::size_t(1));
        QCOMPARE(_saved[0].name, std::string("Docs"));
        QCOMPARE(_saved[0].destination, _dir->filePath("dest").toStdString());
    }

    // A relative path depends on the folder the program runs in at that moment, so the dialog
    // resolves it when saving and stores the result.
    void typed_relative_paths_are_stored_as_the_absolute_paths_they_name() {
        const QString before = QDir::currentPath();
        // The working folder belongs to the whole process, so changing it affects more than this
        // test until it is set back.
        QVERIFY(QDir::setCurrent(_dir->path()));
        const QDir here(QDir::currentPath());  // as the system spells it
        SetEditDialog* dialog = open();
        dialog->name_entry()->setText("Docs");
        add_source(dialog, _dir->filePath("src"));
        dialog->destination_entry()->setText(" bk ");
        dialog->timestamp_only_box()->setChecked(true);
        dialog->timestamp_entry()->setText("../snaps");
        dialog->save_button()->click();
        // Set back before the comparisons, because a failed QCOMPARE returns at once and the
        // following tests would then run in the wrong folder.
        QVERIFY(QDir::setCurrent(before));
        QCOMPARE(_saved.size(), std::size_t(1));
        // With /tmp/t as the working folder, " bk " becomes /tmp/t/bk and "../snaps" becomes
        // /tmp/snaps. cleanPath() removes the ".." from the expected value, as the dialog does
        // from the stored one.
        QCOMPARE(_saved[0].destination, native(QDir::cleanPath(here.filePath("bk"))));
        QCOMPARE(_saved[0].timestamp_dest, native(QDir::cleanPath(here.filePath("../snaps"))));
        QCOMPARE(_saved[0].sources, std::vector<std::string>{native(_dir->filePath("src"))});
    }

    void the_same_folder_twice_is_refused_but_other_letter_case_is_another_source() {
        SetEditDialog* dialog = open();
        add_source(dialog, _dir->filePath("Photos"));
        // The closing slash makes this a different string for the same folder. It is refused
        // because paths are compared in their normalized form, which is also the form quoted in
        // the message.
        add_source(dialog, _dir->filePath("Photos") + "/");
        QCOMPARE(last_title(), QString("Duplicate"));
        QCOMPARE(mb::last_call()->text,
                 QString::fromStdString("'" + native(_dir->filePath("Photos")) +
                                        "' is already in the list."));
        QCOMPARE(dialog->sources().size(), std::size_t(1));
        mb::clear();
        add_source(dialog, _dir->filePath("PHOTOS"));
        // The last call is the picker itself, which shows that no Duplicate warning followed it.
        QCOMPARE(last_title(), QString("Select source folder"));
        QCOMPARE(dialog->sources(), (std::vector<std::string>{native(_dir->filePath("Photos")),
                                                              native(_dir->filePath("PHOTOS"))}));
        // A cancelled picker adds nothing.
        mb::set_next_path(QString());
        dialog->add_folder_button()->click();
        QCOMPARE(dialog->sources().size(), std::size_t(2));
    }

    void shared_folder_names_ask_and_no_keeps_the_dialog() {
        SetEditDialog* dialog = open();
        dialog->name_entry()->setText("Two");
        // Neither folder exists on disk, so the question rests on the names alone: both paths end
        // in "Docs", though their parents differ.
        add_source(dialog, _dir->filePath("Work/Docs"));
        add_source(dialog, _dir->filePath("Other/Docs"));
        dialog->destination_entry()->setText(_dir->filePath("dest"));
        mb::set_next_answer(false);
        dialog->save_button()->click();
        QCOMPARE(mb::last_call()->kind, mb::Kind::question);
        QCOMPARE(last_title(), QString("Duplicate Folder Names"));
        QCOMPARE(mb::last_call()->text,
                 QString("Two or more source folders share the same name.\nTheir contents may "
                         "overwrite each other in the destination.\n\nContinue anyway?"));
        // Answering no ends the save but loses nothing: the dialog stays open with both sources,
        // and the next click on Save asks again.
        QVERIFY(_saved.empty());
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->sources().size(), std::size_t(2));
        mb::set_next_answer(true);
        dialog->save_button()->click();
        QCOMPARE(_saved.size(), std::size_t(1));
        QCOMPARE(_saved[0].sources.size(), std::size_t(2));
    }

    // Sources whose contents hold one name at their top may hold one path twice, which a run
    // refuses: saving asks first.
    void sources_sharing_a_path_ask_before_saving() {
        // The folders have different names, so the question about duplicate folder names does not
        // come up. What they share is notes.txt at the top of each, and the empty files suffice
        // because names are compared and not contents.
        for (const char* folder : {"Mine", "Theirs"}) {
            QVERIFY(QDir().mkpath(_dir->filePath(folder)));
            QFile file(_dir->filePath(QString(folder) + "/notes.txt"));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        SetEditDialog* dialog = open();
        dialog->name_entry()->setText("Shared");
        add_source(dialog, _dir->filePath("Mine"));
        add_source(dialog, _dir->filePath("Theirs"));
        dialog->destination_entry()->setText(_dir->filePath("dest"));
        mb::set_next_answer(false);
        dialog->save_button()->click();
        QCOMPARE(mb::last_call()->kind, mb::Kind::question);
        QCOMPARE(last_title(), QString("Sources Share Paths"));
        // The question has to name both the shared entry and a source that holds it, so that the
        // user can tell what would collide.
        QVERIFY(mb::last_call()->text.contains("'notes.txt'"));
        QVERIFY(mb::last_call()->text.contains(
            QString::fromStdString(native(_dir->filePath("Theirs")))));
        QVERIFY(_saved.empty());
        mb::set_next_answer(true);
        dialog->save_button()->click();
        QCOMPARE(_saved.size(), std::size_t(1));
    }

    void schedule_checks_depend_on_enable_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("interval");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("warning");
        // An empty warning means that the save goes through. A missing day or date, or an interval
        // of 0 or -3, matters only when the schedule is on. Text that is no int is refused either
        // way, as there would be no number to store: 99999999999 is above the int limit of
        // 2147483647, while " +5 " is read as 5.
        const struct {
            const char* row;
            const char* type;
            const char* interval;
            bool enabled;
            const char* warning;
        } rows[] = {
            {"weekly, no day, off", "Weekly", "24", false, ""},
            {"weekly, no day, on", "Weekly", "24", true, "No Days"},
            {"monthly, no date, off", "Monthly", "24", false, ""},
            {"monthly, no date, on", "Monthly", "24", true, "No Dates"},
            {"interval 0, off", "Interval", "0", false, ""},
            {"interval 0, on", "Interval", "0", true, "Invalid Interval"},
            {"interval -3, off", "Interval", "-3", false, ""},
            {"interval -3, on", "Interval", "-3", true, "Invalid Interval"},
            {"interval abc, off", "Interval", "abc", false, "Invalid Interval"},
            {"interval abc, on", "Interval", "abc", true, "Invalid Interval"},
            {"interval 1.5, off", "Interval", "1.5", false, "Invalid Interval"},
            {"interval blank, off", "Interval", "  ", false, "Invalid Interval"},
            {"interval huge, off", "Interval", "99999999999", false, "Invalid Interval"},
            {"interval ' +5 ', on", "Interval", " +5 ", true, ""},
        };
        for (const auto& r : rows) {
            // QtTest turns a const char pointer streamed into a row into a QString, which is why
            // these columns are declared as QString.
            QTest::newRow(r.row) << r.type << r.interval << r.enabled << r.warning;
        }
    }
    void schedule_checks_depend_on_enable() {
        QFETCH(QString, type);
        QFETCH(QString, interval);
        QFETCH(bool, enabled);
        QFETCH(QString, warning);
        SetEditDialog* dialog = filled_dialog();
        // The segment is found by its caption, which is also the type's stored name apart from the
        // capital letter: "Weekly" is saved as "weekly".
        dialog->type_choice()->segment(type)->click();
        dialog->interval_entry()->setText(interval);
        dialog->enable_switch()->setChecked(enabled);
        // filled_dialog() went through the folder picker, which left a recorded call that has to
        // go before the save is judged.
        mb::clear();
        dialog->save_button()->click();
        if (warning.isEmpty()) {
            QVERIFY(mb::calls().empty());
            QCOMPARE(_saved.size(), std::size_t(1));
            const Schedule& s = _saved[0].schedule;
            QCOMPARE(QString::fromStdString(s.type.text()), type.toLower());
            QCOMPARE(_saved[0].enabled, enabled);
            if (type == "Weekly") {
                // The chosen type stores its list even when nothing is ticked, as an empty vector
                // and not as an absent value. Fields of the other types are absent.
                QCOMPARE(s.days, std::optional<std::vector<int>>(std::vector<int>{}));
            }
            if (type == "Monthly") {
                QCOMPARE(s.monthly_dates, std::optional<std::vector<int>>(std::vector<int>{}));
            }
            if (type == "Interval") {
                // The expected number is worked out from the typed text, so the row with " +5 "
                // expects 5.
                QCOMPARE(s.interval_value, std::optional<int>(interval.trimmed().toInt()));
                QCOMPARE(s.interval_unit, std::optional<Choice<IntervalUnit>>(IntervalUnit::hours));
                // An interval schedule has no time of day, so none is stored even though the hour
                // and minute menus still hold values.
                QVERIFY(!s.time);
            }
        } else {
            QCOMPARE(last_title(), warning);
            QVERIFY(_saved.empty());
            QVERIFY(dialog->isVisible());
        }
    }

    // Days and dates are ticked on the way through the types, and Daily is chosen last. The ticks
    // must not reach the saved set, where they would look like part of a daily schedule.
    void saved_schedule_keeps_only_the_rows_of_its_type() {
        SetEditDialog* dialog = filled_dialog();
        dialog->type_choice()->segment("Weekly")->click();
        QVERIFY(!dialog->days_row()->isHidden());
        QVERIFY(!dialog->time_row()->isHidden());
        // These ticks stay in the form when the type changes. Only the saved schedule is checked
        // to be free of them.
        dialog->day_box(0)->setChecked(true);
        dialog->day_box(4)->setChecked(true);
        dialog->type_choice()->segment("Monthly")->click();
        QVERIFY(dialog->days_row()->isHidden());
        QVERIFY(!dialog->dates_block()->isHidden());
        dialog->date_box(31)->setChecked(true);
        dialog->type_choice()->segment("Interval")->click();
        QVERIFY(dialog->time_row()->isHidden());
        QVERIFY(!dialog->interval_row()->isHidden());
        dialog->type_choice()->segment("Daily")->click();
        dialog->hour_menu()->setCurrentText("23");
        dialog->minute_menu()->setCurrentText("55");
        dialog->save_button()->click();
        QCOMPARE(_saved.size(), std::size_t(1));
        const Schedule& s = _saved[0].schedule;
        QCOMPARE(s.type.text(), std::string("daily"));
        // The time is joined from the two menus as hours and minutes with two digits each.
        QCOMPARE(s.time, std::optional<std::string>("23:55"));
        QVERIFY(!s.days);
        QVERIFY(!s.monthly_dates);
        QVERIFY(!s.interval_value);
        QVERIFY(!s.interval_unit);
    }

    void weekly_days_are_saved_in_ascending_order() {
        SetEditDialog* dialog = filled_dialog();
        dialog->type_choice()->segment("Weekly")->click();
        // Ticked out of order on purpose: 6, 2, 0 has to be saved as 0, 2, 6, so the list follows
        // the boxes and not the order of the clicks.
        for (int day : {6, 2, 0}) {
            dialog->day_box(day)->setChecked(true);
        }
        dialog->enable_switch()->setChecked(true);
        dialog->save_button()->click();
        QCOMPARE(_saved.size(), std::size_t(1));
        QCOMPARE(_saved[0].schedule.days, std::optional<std::vector<int>>({0, 2, 6}));
        QVERIFY(!_saved[0].schedule.monthly_dates);
    }

    // Ticking one of the boxes unticks the other, and ticking also fills an empty folder entry
    // with the parent of the destination. The steps build on one another, so the state left by one
    // is the start of the next.
    void timestamp_boxes_exclude_each_other_and_autofill_once() {
        SetEditDialog* dialog = open();
        QCheckBox* first = dialog->timestamp_only_box();
        QCheckBox* second = dialog->standard_and_timestamp_box();
        QLineEdit* folder = dialog->timestamp_entry();

        // No destination: nothing to fill from.
        first->click();
        QVERIFY(folder->text().isEmpty());
        // The second box unticks the first; the destination's parent fills the empty entry.
        dialog->destination_entry()->setText(" /backups/docs ");
        // The spaces around the destination are ignored when its parent is worked out, so "
        // /backups/docs " gives /backups.
        second->click();
        QVERIFY(second->isChecked());
        QVERIFY(!first->isChecked());
        // The parent is named in the system's own form (backslashes on Windows).
        QCOMPARE(folder->text(), QString::fromStdString(platform::normalize_path("/backups")));
        // A filled entry is never overwritten.
        folder->setText("/elsewhere");
        first->click();
        QVERIFY(first->isChecked());
        QVERIFY(!second->isChecked());
        QCOMPARE(folder->text(), QString("/elsewhere"));
        // Unticking does nothing else; both may be off.
        first->click();
        QVERIFY(!first->isChecked() && !second->isChecked());
        // A root is its own parent.
        folder->clear();
        // The entry was emptied just before, because a filled one would keep "/elsewhere" and the
        // case of the root would not be reached.
        dialog->destination_entry()->setText("/");
        first->click();
        QCOMPARE(folder->text(), QString::fromStdString(platform::normalize_path("/")));
    }

    void timestamp_choice_is_stored_as_its_mode() {
        SetEditDialog* dialog = filled_dialog();
        dialog->standard_and_timestamp_box()->click();
        // The entry is trimmed on saving like the destination, so the spaces do not become part of
        // the path.
        dialog->timestamp_entry()->setText("  /snapshots  ");
        dialog->save_button()->click();
        QCOMPARE(_saved.size(), std::size_t(1));
        QCOMPARE(_saved[0].timestamp_mode.text(), std::string("standard_and_timestamp"));
        // (Absolute where it is written: Windows reads it on the current folder's drive.)
        QCOMPARE(_saved[0].timestamp_dest, platform::absolute_path("/snapshots"));
    }

    // The third box follows the same rules as the other two and adds a row beneath for how many
    // versions to keep. The row is shown only while this box is ticked, and the number in it only
    // while "the last" is chosen.
    void keep_versions_is_a_third_exclusive_box_with_its_retention_beneath() {
        SetEditDialog* dialog = open();
        QCheckBox* versions = dialog->versions_box();
        QCOMPARE(versions->text(), QString("Keep versions"));
        QVERIFY(dialog->retention_row()->isHidden());
        dialog->destination_entry()->setText("/backups/docs");
        dialog->timestamp_only_box()->click();
        versions->click();
        QVERIFY(versions->isChecked());
        QVERIFY(!dialog->timestamp_only_box()->isChecked());
        // Versions are written under the same timestamp folder, filled in as for the others.
        QCOMPARE(dialog->timestamp_entry()->text(),
                 QString::fromStdString(platform::normalize_path("/backups")));
        QVERIFY(!dialog->retention_row()->isHidden());
        QCOMPARE(dialog->versions_keep_choice()->currentText(), QString("All versions"));
        // The number belongs to "the last" alone.
        QVERIFY(dialog->versions_keep_last_box()->isHidden());
        // The enum value is used as the index, so the entries of the menu have to stand in the
        // order of the VersionsKeep enumerators. A new value put between them moves both.
        dialog->versions_keep_choice()->setCurrentIndex(static_cast<int>(VersionsKeep::last));
        QVERIFY(!dialog->versions_keep_last_box()->isHidden());
        QCOMPARE(dialog->versions_keep_last_box()->value(), DEFAULT_VERSIONS_KEEP_LAST);
        dialog->standard_and_timestamp_box()->click();
        // The exclusion works in this direction as well, and unticking by way of another box hides
        // the retention row just as a direct click would.
        QVERIFY(!versions->isChecked());
        QVERIFY(dialog->retention_row()->isHidden());
    }

    // Each way of keeping versions goes through the whole circle: chosen in one dialog, saved,
    // loaded into a second one and compared with what was chosen.
    void versions_and_their_retention_are_stored_and_read_back() {
        struct Case {
            // The number is part of each case, since it is stored whatever the choice: with "all"
            // and "smart" the 30 is saved although its box is hidden.
            VersionsKeep keep;
            int last;
            const char* stored;
        };
        const std::vector<Case> cases = {
            {VersionsKeep::all, 30, "all"},
            {VersionsKeep::smart, 30, "smart"},
            {VersionsKeep::last, 7, "last"},
        };
        for (const Case& c : cases) {
            // Emptied in each round, so that index 0 is the set this round has saved.
            _saved.clear();
            SetEditDialog* dialog = filled_dialog();
            dialog->versions_box()->click();
            dialog->versions_keep_choice()->setCurrentIndex(static_cast<int>(c.keep));
            dialog->versions_keep_last_box()->setValue(c.last);
            dialog->save_button()->click();
            QCOMPARE(_saved.size(), std::size_t(1));
            const BackupSet saved = _saved[0];
            QCOMPARE(saved.timestamp_mode.text(), std::string("versions"));
            QCOMPARE(saved.versions_keep.text(), std::string(c.stored));
            QCOMPARE(saved.versions_keep_last, c.last);

            SetEditDialog* again = open(saved);
            QVERIFY(again->versions_box()->isChecked());
            QVERIFY(!again->timestamp_only_box()->isChecked());
            QVERIFY(!again->retention_row()->isHidden());
            QCOMPARE(again->versions_keep_choice()->currentIndex(), static_cast<int>(c.keep));
            QCOMPARE(again->versions_keep_last_box()->value(), c.last);
            // The number's box is hidden for "all" and "smart" and shown for "last", also when the
            // choice comes from a loaded set and not from a click.
            QCOMPARE(again->versions_keep_last_box()->isHidden(), c.keep != VersionsKeep::last);
            // Read back as it was stored: nothing to ask about on closing.
            QVERIFY(!again->changed());
            // One more than the loaded number, such as 8 for 7, has to count as a change. This
            // holds even for the cases in which the number's box is hidden.
            again->versions_keep_last_box()->setValue(c.last + 1);
            QVERIFY(again->changed());
        }
    }

    void sync_mode_shows_the_hint_and_keeps_the_deletion_choice() {
        SetEditDialog* dialog = filled_dialog();
        dialog->mode_button(BackupMode::sync)->click();
        QVERIFY(!dialog->sync_options()->isHidden());
        QLabel* hint = nullptr;
        // The hint has no accessor of its own, so it is looked up by its text among the labels of
        // the sync options.
        for (QLabel* label : dialog->sync_options()->findChildren<QLabel*>()) {
            if (label->text() == SetEditDialog::SYNC_HINT) {
                hint = label;
            }
        }
        QVERIFY(hint != nullptr);
        // Chosen while sync mode is on, before the switch to full hides the buttons. Hiding them
        // must not reset the choice, so the set is saved as full with sync_deletions still true.
        dialog->remove_deletions_button()->click();
        dialog->mode_button(BackupMode::full)->click();
        QVERIFY(dialog->sync_options()->isHidden());
        dialog->save_button()->click();
        QCOMPARE(_saved.size(), std::size_t(1));
        QCOMPARE(_saved[0].mode.text(), std::string("full"));
        QVERIFY(_saved[0].sync_deletions);
    }

    void loading_a_set_corrects_what_the_menus_cannot_show_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("hour");
        QTest::addColumn<QString>("minute");
        QTest::addColumn<QString>("saved");
        // The hour menu has whole hours and the minute menu steps of five, so a stored time may
        // have no matching entry. Minutes are rounded down: 58 becomes 55 and 3 becomes 00. Each
        // half is judged by itself, so "25:10" falls back to hour 02 but keeps minute 10, and
        // "12:xx" keeps 12 with minute 00. Without a colon both halves take the default, 02:00.
        const struct {
            const char* row;
            const char* stored;
            const char* hour;
            const char* minute;
            const char* saved;
        } rows[] = {
            {"07:58", "07:58", "07", "55", "07:55"},
            {"7:3", "7:3", "07", "00", "07:00"},
            {"23:59", "23:59", "23", "55", "23:55"},
            {"minutes not a number", "12:xx", "12", "00", "12:00"},
            {"no colon", "0730", "02", "00", "02:00"},
            {"hour out of range", "25:10", "02", "10", "02:10"},
        };
        for (const auto& r : rows) {
            QTest::newRow(r.row) << r.stored << r.hour << r.minute << r.saved;
        }
    }
    void loading_a_set_corrects_what_the_menus_cannot_show() {
        QFETCH(QString, stored);
        QFETCH(QString, hour);
        QFETCH(QString, minute);
        QFETCH(QString, saved);
        BackupSet set = BackupSet::make_new();
        set.name = "Stored";
        set.sources = {"/data/a"};
        set.destination = "/backup";
        // Written straight into the schedule, so a time that the menus could not have produced
        // gets into the set.
        set.schedule.time = stored.toStdString();
        QVERIFY(_config->add_set(set));
        SetEditDialog* dialog = open(set);
        QCOMPARE(dialog->windowTitle(), QString("Edit Backup Set"));
        QCOMPARE(dialog->hour_menu()->currentText(), hour);
        QCOMPARE(dialog->minute_menu()->currentText(), minute);
        // Saved without touching a control, so what is stored afterwards is the corrected time
        // shown in the menus.
        dialog->save_button()->click();
        QCOMPARE(_saved.size(), std::size_t(1));
        QCOMPARE(_saved[0].schedule.time, std::optional<std::string>(saved.toStdString()));
        // Editing has to keep the id, as the store finds the set to replace by it.
        QCOMPARE(_saved[0].id, set.id);
    }

    // The set is filled with values unlike those of a new form, so a control that was not loaded
    // would still show its default and fail here. Some schedule values lie outside what the form
    // can show and have to be dropped.
    void loading_a_set_fills_every_control() {
        BackupSet set = BackupSet::make_new();
        set.name = "Photos";
        set.mode = BackupMode::sync;
        set.sources = {"/data/b", "/data/a"};
        set.destination = "/backup/photos";
        set.quit_on_complete = true;
        set.background_run = true;
        set.sync_deletions = true;
        set.timestamp_mode = SnapshotMode::timestamp_only;
        set.timestamp_dest = "/snap";
        set.enabled = true;
        set.schedule.type = ScheduleType::monthly;
        // Day boxes exist for 0 to 6, so of -1, 3 and 7 only 3 can be ticked.
        set.schedule.days = std::vector<int>{-1, 3, 7};
        // Date boxes exist for 1 to 31, so 0 and 32 are dropped while the two ends of the range, 1
        // and 31, are ticked.
        set.schedule.monthly_dates = std::vector<int>{0, 1, 31, 32};
        // Zero is no usable interval, so the entry shows its default of 24 instead.
        set.schedule.interval_value = 0;
        set.schedule.interval_unit = Choice<IntervalUnit>::from_text("");
        // The set was not added to the store, so the controls are filled from the copy handed to
        // the dialog.
        SetEditDialog* dialog = open(set);
        QCOMPARE(dialog->name_entry()->text(), QString("Photos"));
        QVERIFY(dialog->mode_button(BackupMode::sync)->isChecked());
        QVERIFY(!dialog->sync_options()->isHidden());
        QVERIFY(dialog->remove_deletions_button()->isChecked());
        // The sources keep the order they were stored in, here /data/b before /data/a, and are not
        // sorted.
        QCOMPARE(dialog->sources(), set.sources);
        QCOMPARE(dialog->destination_entry()->text(), QString("/backup/photos"));
        QVERIFY(dialog->quit_box()->isChecked());
        QVERIFY(dialog->background_box()->isChecked());
        QVERIFY(dialog->timestamp_only_box()->isChecked());
        QVERIFY(!dialog->standard_and_timestamp_box()->isChecked());
        QCOMPARE(dialog->timestamp_entry()->text(), QString("/snap"));
        QVERIFY(dialog->enable_switch()->isChecked());
        QCOMPARE(dialog->type_choice()->value(), QString("Monthly"));
        QVERIFY(!dialog->dates_block()->isHidden());
        // Goes through the seven boxes and not only the ticked one, so a wrongly ticked neighbour
        // would be noticed.
        for (int day = 0; day < 7; ++day) {
            QCOMPARE(dialog->day_box(day)->isChecked(), day == 3);
        }
        for (int date = 1; date <= 31; ++date) {
            QCOMPARE(dialog->date_box(date)->isChecked(), date == 1 || date == 31);
        }
        QCOMPARE(dialog->interval_entry()->text(), QString("24"));
        QCOMPARE(dialog->unit_menu()->currentText(), QString("hours"));
    }

    void unknown_schedule_type_shows_daily() {
        BackupSet set = BackupSet::make_new();
        // A text that names no known type, as a config file edited by hand might hold. The form
        // has to show one of its four types, and it shows Daily with that type's rows.
        set.schedule.type = Choice<ScheduleType>::from_text("fortnightly");
        SetEditDialog* dialog = open(set);
        QCOMPARE(dialog->type_choice()->value(), QString("Daily"));
        QVERIFY(!dialog->time_row()->isHidden());
        QVERIFY(dialog->days_row()->isHidden());
        QVERIFY(dialog->interval_row()->isHidden());
    }

    void cancel_changes_nothing() {
        BackupSet set = BackupSet::make_new();
        set.name = "Keep";
        set.sources = {"/data/a"};
        set.destination = "/backup";
        QVERIFY(_config->add_set(set));
        // The stored set as JSON text. Comparing the whole text later covers each field it writes,
        // including those this test does not touch.
        const std::string before = _config->get_set_by_id(set.id)->to_dict().dump();
        // A closed dialog deletes itself, and a QPointer then becomes null where a plain pointer
        // would dangle.
        QPointer<SetEditDialog> dialog = open(set);
        dialog->name_entry()->setText("Changed");
        dialog->mode_button(BackupMode::full)->click();
        // The button is looked up by the path of the source it removes.
        dialog->remove_button("/data/a")->click();
        dialog->enable_switch()->setChecked(true);
        dialog->cancel_button()->click();
        QVERIFY(_saved.empty());
        QCOMPARE(_config->get_set_by_id(set.id)->to_dict().dump(), before);
        // The window's close button is Cancel too.
        QPointer<SetEditDialog> second = open(set);
        second->name_entry()->setText("Changed again");
        second->close();
        QVERIFY(_saved.empty());
        QCOMPARE(_config->get_set_by_id(set.id)->to_dict().dump(), before);
    }

    // Escape and the close button ask before throwing changes away; an unchanged form, and the
    // Cancel button, close at once.
    void escape_and_close_ask_before_discarding_changes_data() {
        // The column "way" is how the dialog is closed, "change" whether the form was altered
        // first, and "asked" whether a question is expected.
        QTest::addColumn<QString>("way");
        QTest::addColumn<bool>("change");
        QTest::addColumn<bool>("asked");
        QTest::newRow("escape, unchanged") << "escape" << false << false;
        QTest::newRow("escape, changed") << "escape" << true << true;
        QTest::newRow("close, changed") << "close" << true << true;
        QTest::newRow("close, unchanged") << "close" << false << false;
        QTest::newRow("cancel, changed") << "cancel" << true << false;
    }
    void escape_and_close_ask_before_discarding_changes() {
        QFETCH(QString, way);
        QFETCH(bool, change);
        QFETCH(bool, asked);
        BackupSet set = BackupSet::make_new();
        set.name = "Keep";
        set.sources = {"/data/a"};
        set.destination = "/backup";
        QVERIFY(_config->add_set(set));
        const std::string before = _config->get_set_by_id(set.id)->to_dict().dump();
        // Each row is run with both answers, on a new dialog each time, because the first round
        // may have closed and deleted its own.
        for (const bool answer : {false, true}) {
            QPointer<SetEditDialog> dialog = open(set);
            // Loading a set must not count as a change in itself, or an untouched form would ask
            // on closing.
            QVERIFY(!dialog->changed());
            if (change) {
                dialog->day_box(3)->click();
                QVERIFY(dialog->changed());
            }
            mb::clear();
            mb::set_next_answer(answer);
            if (way == "escape") {
                QTest::keyClick(dialog, Qt::Key_Escape);
            } else if (way == "close") {
                dialog->close();
            } else {
                dialog->cancel_button()->click();
            }
            // The dialog stays open in one case only: it asked and the answer was no. With asked
            // true and answer true it closes, and with asked false the prepared answer plays no
            // part.
            const bool stays = asked && !answer;
            if (asked) {
                QCOMPARE(mb::calls().size(), std::size_t(1));
                QCOMPARE(mb::last_call()->title, QString("Discard Changes"));
                // No is the default button, so pressing Enter without reading the question keeps
                // the changes.
                QVERIFY(mb::last_call()->default_button == mb::Default::no);
            } else {
                QVERIFY(mb::calls().empty());
            }
            // A dialog that is already deleted and one that is only hidden both count as closed.
            // The null test comes first, since a deleted dialog cannot be asked whether it is
            // visible.
            QCOMPARE(!dialog.isNull() && dialog->isVisible(), stays);
            if (dialog) {
                // Closes a dialog that stayed open. cancel() discards the changes without a
                // question, so no further answer is needed.
                dialog->cancel();
            }
            QVERIFY(_saved.empty());
            QCOMPARE(_config->get_set_by_id(set.id)->to_dict().dump(), before);
        }
    }

    // The pickers open in the user's home folder, or at the folder the field names (or the
    // nearest existing folder above it), never in the working folder.
    void folder_pickers_start_at_home_or_at_the_fields_folder() {
        // The picker is given its start folder with the system's separators, so both expected
        // values are converted to match.
        const QString home = QDir::toNativeSeparators(QDir::homePath());
        const QString existing = QDir::toNativeSeparators(_dir->path());
        SetEditDialog* dialog = open();
        struct Case {
            QString field;
            QString start;
        };
        // A field naming an existing folder starts there. For "/not/yet/made" below it the search
        // goes up past three missing folders to the existing one. An empty field or a relative
        // path names no starting point, so the picker opens at home.
        for (const Case& c : {Case{"", home}, Case{existing, existing},
                              Case{existing + "/not/yet/made", existing}, Case{"relative", home}}) {
            // Both entries with a browse button have to follow the same rule, so each case is
            // tried on the destination and on the timestamp folder.
            for (QLineEdit* entry : {dialog->destination_entry(), dialog->timestamp_entry()}) {
                entry->setText(c.field);
                mb::clear();
                mb::set_next_path("");
                (entry == dialog->destination_entry() ? dialog->destination_browse()
                                                      : dialog->timestamp_browse())
                    ->click();
                QCOMPARE(mb::last_call()->kind, mb::Kind::choose_folder);
                // For a folder picker the recorded text is the folder it was opened at.
                QCOMPARE(mb::last_call()->text, c.start);
            }
        }
        mb::clear();
        mb::set_next_path("");
        // Adding a source has no entry to take a folder from, so this picker starts at home even
        // though the other two fields are filled by now.
        dialog->add_folder_button()->click();
        QCOMPARE(mb::last_call()->text, home);
        // The fields were altered, so close() would ask about them; cancel() does not.
        dialog->cancel();
    }

    void save_keeps_what_a_run_recorded_while_the_dialog_was_open() {
        BackupSet set = BackupSet::make_new();
        set.name = "Running";
        set.sources = {"/data/a"};
        set.destination = "/backup";
        QVERIFY(_config->add_set(set));
        SetEditDialog* dialog = open(set);
        // Stands for a run that ends while the editor is open. The dialog has loaded its copy by
        // now, so that copy knows nothing of this last run.
        QVERIFY(
            _config->modify_set(set.id, [](BackupSet& s) { s.last_run = "2025-03-05T14:07:00"; }));
        dialog->name_entry()->setText("Renamed");
        dialog->save_button()->click();
        QCOMPARE(_saved.size(), std::size_t(1));
        QCOMPARE(_saved[0].name, std::string("Renamed"));
        // Saving takes the recorded fields from the store as it is now and only the edited ones
        // from the form. If it saved the loaded copy as it was, the newer last run would be lost.
        QCOMPARE(_saved[0].last_run, std::optional<std::string>("2025-03-05T14:07:00"));
    }

    void enabled_schedule_gets_its_next_run_on_save() {
        // The callback does nothing and the scheduler is not started here; the dialog needs it
        // only to work out the next run.
        SchedulerManager scheduler(*_config, [](const std::string&) {});
        SetEditDialog* dialog = open(std::nullopt, &scheduler);
        dialog->name_entry()->setText("Nightly");
        add_source(dialog, _dir->filePath("src"));
        dialog->destination_entry()->setText(_dir->filePath("dest"));
        dialog->enable_switch()->setChecked(true);
        dialog->save_button()->click();
        QCOMPARE(_saved.size(), std::size_t(1));
        // The next run is optional and stored as text, so it has to be parsed before its parts can
        // be compared.
        const auto next = parse_iso(_saved[0].next_run);
        QVERIFY(next.has_value());
        // The menus were left alone, so the run falls on the default time of 02:00.
        QCOMPARE(next->hour, 2);
        QCOMPARE(next->minute, 0);
        // The next run has to lie ahead: once 02:00 has passed today, it is the one of a later
        // day.
        QVERIFY(*next > local_now());
        // Off: the stored next run is left alone.
        _saved.clear();
        BackupSet off = BackupSet::make_new();
        off.sources = {"/x"};
        off.destination = "/y";
        off.next_run = "2030-01-01T02:00:00";
        // The scheduler is passed here as well, so it is the switch being off, and not a missing
        // scheduler, that leaves the stored value alone.
        SetEditDialog* second = open(off, &scheduler);
        second->save_button()->click();
        QCOMPARE(_saved.size(), std::size_t(1));
        QCOMPARE(_saved[0].next_run, std::optional<std::string>("2030-01-01T02:00:00"));
    }

    void size_estimate_follows_the_source_list() {
        // The files add up to values that can be checked by hand: 1000 + 2000 = 3000 bytes, and
        // 3000 / 1024 is 2.9 KB. With the single file it is 3500 / 1024 = 3.4 KB.
        write_bytes(_dir->filePath("tree/a.bin"), 1000);
        write_bytes(_dir->filePath("tree/sub/b.bin"), 2000);
        write_bytes(_dir->filePath("single.bin"), 500);
        SetEditDialog* dialog = open();
        add_source(dialog, _dir->filePath("tree"));
        // The estimate is worked out on a background thread, so the label is polled until it shows
        // the value or the time runs out.
        QTRY_COMPARE(dialog->size_label()->text(), QString("Estimated size: 2.9 KB"));
        // This path is a file and not a folder; the estimate counts a source of either kind.
        add_source(dialog, _dir->filePath("single.bin"));
        QTRY_COMPARE(dialog->size_label()->text(), QString("Estimated size: 3.4 KB"));
        dialog->remove_button(native(_dir->filePath("tree")))->click();
        QTRY_COMPARE(dialog->size_label()->text(), QString("Estimated size: 500.0 B"));
        QCOMPARE(dialog->sources(), std::vector<std::string>{native(_dir->filePath("single.bin"))});
        dialog->remove_button(native(_dir->filePath("single.bin")))->click();
        // With no sources left there is nothing to walk, so the dash has to be there at once and
        // no polling is needed.
        QCOMPARE(dialog->size_label()->text(), QString("Estimated size: \u2014"));
        // A path that is no longer in the list has no button, and the lookup returns null.
        QVERIFY(dialog->remove_button(native(_dir->filePath("single.bin"))) == nullptr);
    }

    void exclude_box_counts_what_is_left_out_and_holds_an_invalid_pattern_back() {
        // In total 3110 bytes, which is 3.0 KB. The patterns below leave out a.tmp with 10 bytes
        // and the two files under cache with 3000, so 3010 bytes or 2.9 KB in 3 files, and 100
        // bytes remain.
        write_bytes(_dir->filePath("src/Docs/keep.txt"), 100);
        write_bytes(_dir->filePath("src/Docs/a.tmp"), 10);
        write_bytes(_dir->filePath("src/Docs/cache/x.bin"), 1000);
        write_bytes(_dir->filePath("src/Docs/cache/deep/y.bin"), 2000);
        SetEditDialog* dialog = filled_dialog();
        QCOMPARE(dialog->exclude_box()->placeholderText(),
                 QString("node_modules/\n*.tmp\n/build/"));
        QTRY_COMPARE(dialog->size_label()->text(), QString("Estimated size: 3.0 KB"));
        QVERIFY(dialog->exclude_count_label()->isHidden());
        QVERIFY(dialog->exclude_error_label()->isHidden());

        // The comment line and the blank line match no files and are not reported as faults, so
        // only the two patterns count.
        dialog->exclude_box()->setPlainText("# junk\n*.tmp\ncache/\n\n");
        QTRY_COMPARE(dialog->exclude_count_label()->text(),
                     QString("3 files, 2.9 KB would be left out"));
        QVERIFY(!dialog->exclude_count_label()->isHidden());
        // Compared without polling, as the count and the size come from the same walk and have to
        // be shown together.
        QCOMPARE(dialog->size_label()->text(), QString("Estimated size: 100.0 B"));
        QVERIFY(dialog->changed());

        // The fault shows in place as it is typed, and saving waits for it to be mended.
        dialog->exclude_box()->setPlainText("*.tmp\ncache/[x");
        // Checked straight after the text is set, without waiting: the patterns are examined on
        // the spot, unlike the count, which needs a walk through the files.
        QVERIFY(!dialog->exclude_error_label()->isHidden());
        // Lines and columns are counted from 1. In "cache/[x" the six characters of "cache/" come
        // first, so the bracket stands in column 7.
        QCOMPARE(dialog->exclude_error_label()->text(),
                 QString("Exclude pattern on line 2, column 7: '[' is never closed"));
        dialog->save_button()->click();
        QVERIFY(_saved.empty());
        QVERIFY(dialog->isVisible());

        dialog->exclude_box()->setPlainText("# junk\n*.tmp\ncache/\n\n");
        QVERIFY(dialog->exclude_error_label()->isHidden());
        dialog->save_button()->click();
        QCOMPARE(_saved.size(), std::size_t(1));
        // The comment is kept, as it is the user's own text, while the blank lines at the end are
        // dropped.
        QCOMPARE(_saved[0].exclude, (std::vector<std::string>{"# junk", "*.tmp", "cache/"}));

        // Opened again, the box holds them as saved and the form counts as unchanged.
        SetEditDialog* again = open(_saved[0]);
        QCOMPARE(again->exclude_box()->toPlainText(), QString("# junk\n*.tmp\ncache/"));
        QVERIFY(!again->changed());
        // Loading the patterns starts a count as typing them does, and it arrives from the
        // background thread, hence the polling.
        QTRY_VERIFY(!again->exclude_count_label()->isHidden());

        // What the editor hands over reaches the store with the other fields it edits.
        QVERIFY(_config->add_set(_saved[0]));
        again->exclude_box()->setPlainText("*.bak");
        again->save_button()->click();
        // Index 0 is still the set as first saved and index 1 the edited one. Both carry the same
        // id, because the second dialog was opened on the first set.
        QCOMPARE(_saved.size(), std::size_t(2));
        QVERIFY(store_edited_set(*_config, _saved[1], false));
        // Looked up by the first set's id, so this also shows that the edit replaced the stored
        // set and did not add another.
        QCOMPARE(_config->get_set_by_id(_saved[0].id)->exclude, std::vector<std::string>{"*.bak"});
    }

    void a_late_estimate_never_overwrites_a_newer_one() {
        // A tree large enough that its walk is still going when the source is removed again.
        for (int folder = 0; folder < 200; ++folder) {
            // 200 folders with 50 files each make 10,000 small files. What counts is how long they
            // take to walk, not their size.
            for (int file = 0; file < 50; ++file) {
                write_bytes(_dir->filePath(QString("big/%1/%2").arg(folder).arg(file)), 10);
            }
        }
        SetEditDialog* dialog = open();
        add_source(dialog, _dir->filePath("big"));
        // The label changes as part of the click itself, so it can be compared before the event
        // loop has run and before a result could be shown.
        QCOMPARE(dialog->size_label()->text(), QString("Estimated size: Calculating\u2026"));
        dialog->remove_button(native(_dir->filePath("big")))->click();
        QCOMPARE(dialog->size_label()->text(), QString("Estimated size: \u2014"));
        // Give the abandoned walk every chance to deliver; its result must be dropped.
        QTest::qWait(1500);
        // The wait above ran the event loop, so a result sent by the abandoned walk would have
        // been handled by now and would show in place of the dash.
        QCOMPARE(dialog->size_label()->text(), QString("Estimated size: \u2014"));
    }

    void a_result_after_the_dialog_closed_is_dropped() {
        // Enough files that the walk is likely to be still going when Cancel is clicked right
        // after it starts.
        for (int file = 0; file < 2000; ++file) {
            write_bytes(_dir->filePath(QString("many/%1").arg(file)), 1);
        }
        QPointer<SetEditDialog> dialog = open();
        add_source(dialog, _dir->filePath("many"));
        // A source was added, so the form has changed, but the Cancel button closes without asking
        // and no answer has to be prepared.
        dialog->cancel_button()->click();
        QTRY_VERIFY(dialog.isNull());  // deleted on close
        QTest::qWait(500);             // a late result finds no dialog and no crash follows
    }
};

// Creates the QApplication that the widgets need and runs the tests. The slots whose names end in
// _data are not run as tests; they supply the rows for the test of the same name.
QTEST_MAIN(SetEditDialogTest)
#include "set_edit_dialog_test.moc"
