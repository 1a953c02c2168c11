// The backup sets view built from a real store inside the real main window: cards, badges,
// texts, the buttons and what each does, and a set's whole life through the window.
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "core/common/date_time.h"
#include "core/config/config.h"
#include "core/schedule/scheduler_manager.h"
#include "platform/desktop.h"
#include "platform/paths.h"
#include "ui/qt_text.h"
#include "ui/shell/app.h"
#include "ui/shell/message_box.h"
#include "ui/style/theme.h"
#include "ui/views/set_card.h"
#include "ui/views/set_edit_dialog.h"
#include "ui/views/sets_view.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/segmented_choice.h"
#include "ui/widgets/switch_widget.h"
#include "ui_test_support.h"

using namespace trovalen;
using namespace trovalen::ui;
namespace mb = trovalen::ui::message_box;

namespace {

// mode as a file holds it: an unknown one stays as written.
BackupSet make(const std::string& name, const std::string& mode = "full") {
    // The paths are built from the name, so make("Sync") reads from /data/Sync and writes to
    // /backup/Sync. Nothing is created on disk for them. Fields not set here keep the defaults of
    // make_new(), and several tests below lean on these, such as the schedule shown as "Daily at
    // 02:00".
    BackupSet set = BackupSet::make_new();
    set.name = name;
    set.mode = Choice<BackupMode>::from_text(mode);
    set.sources = {"/data/" + name};
    set.destination = "/backup/" + name;
    return set;
}

// Looks a control up by its object name. A null card gives a null result, so a test may ask about
// a card that is not there. A test that uses the result directly relies on both the card and the
// control existing.
template <class T>
T* child(QWidget* card, const char* name) {
    return card == nullptr ? nullptr : card->findChild<T*>(name);
}

QString label_text(QWidget* card, const char* name) {
    QLabel* label = child<QLabel>(card, name);
    return label == nullptr ? QString("<none>") : label->text();
}

// The badges of a card as they stand in its title row, left to right.
QStringList badges(QWidget* card) {
    QStringList texts;
    auto* title = child<QLabel>(card, "title_label");
    // The badges are read from the layout and not from findChildren<QLabel>(), because only the
    // layout gives their order on screen. The title row is found as the horizontal layout that
    // holds title_label itself; indexOf() returns -1 for the others.
    for (auto* layout : card->findChildren<QHBoxLayout*>()) {
        if (layout->indexOf(title) < 0) {
            continue;
        }
        for (int i = 0; i < layout->count(); ++i) {
            // Spacers and nested layouts have no widget, and qobject_cast of null gives null, so
            // they are passed over. The "_badge" ending then leaves out the title and other labels
            // in the same row.
            auto* label = qobject_cast<QLabel*>(layout->itemAt(i)->widget());
            if (label != nullptr && label->objectName().endsWith("_badge")) {
                texts << label->text();
            }
        }
    }
    return texts;
}

}  // namespace

// Fixture shared by the tests. Qt Test calls init() and cleanup() around each test slot, and
// around each row of a data-driven one, so every test gets a fresh folder and store. A test makes
// its sets, calls start() with them, and then finds cards by set id; start() must come before
// view() or card(), since both go through _app.
class SetsViewTest : public QObject {
    Q_OBJECT

private:
    // Members are destroyed from last to first, so the window goes before the store it works on,
    // and the store before the folder that holds its file.
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<ConfigManager> _config;
    std::unique_ptr<App> _app;
    // Paths handed to the folder opener, in the order they came. init() empties it, so a test sees
    // its own clicks alone.
    std::vector<std::string> _opened;

    SetsView* view() { return _app->sets_view(); }
    // Looked up by id, so a copy of a set finds the same card even after a rename. The result is
    // null while the view has no card for that set. Ask again after anything that rebuilds the
    // cards, because a pointer kept from before then no longer belongs to the list.
    QWidget* card(const BackupSet& set) { return view()->card(set.id); }
    int card_count() { return view()->list_widget()->findChildren<QWidget*>("set_card").size(); }
    std::string path(const QString& relative) {
        // Normalized so that these paths compare equal, as text, to the ones the editor stores in
        // a set.
        return platform::normalize_path(_dir->filePath(relative).toStdString());
    }

    // A store on disk holding these sets, and the window built on it.
    void start(const std::vector<BackupSet>& sets) {
        // The sets go into the store first, so the window is built on a filled store. A test that
        // adds a set to the store later has to call view()->refresh() to see its card.
        for (const auto& set : sets) {
            QVERIFY(_config->add_set(set));
        }
        _app = std::make_unique<App>(*_config);
    }

    // What the file says, read by a store of its own.
    std::optional<BackupSet> on_disk(const std::string& id) {
        // A second store on the same file sees only what was really written. A change held in
        // memory alone would pass a check on _config but fail here. The result is empty when the
        // file has no set with that id.
        ConfigManager fresh(_config->file_path());
        fresh.load();
        return fresh.get_set_by_id(id);
    }

private slots:
    void init() {
        // The folder comes first, because the store is opened inside it.
        _dir = std::make_unique<QTemporaryDir>();
        _config = trovalen::test::open_store(*_dir);
        // With headless boxes, questions and messages are recorded and answered by the test; a
        // real modal box would wait for a user.
        trovalen::test::headless_message_boxes();
        _opened.clear();
        // Clicks on paths are recorded here instead of opening a file manager. The opener is
        // static and this one captures the fixture, so cleanup() takes it out again.
        SetsView::set_folder_opener([this](const std::string& p) { _opened.push_back(p); });
    }
    void cleanup() {
        // The window is closed while its store still exists; init() replaces the store for the
        // next test.
        _app.reset();
        SetsView::set_folder_opener({});
    }

    void empty_store_shows_only_the_invitation_until_a_set_is_saved() {
        start({});
        auto* empty = view()->list_widget()->findChild<QLabel*>("empty_label");
        QVERIFY(empty != nullptr);
        QCOMPARE(empty->text(), QString("No backup sets yet.\nClick '+ New Set' to get started."));
        QCOMPARE(card_count(), 0);
        // This set was never added to the store by the test, so on_saved() has to bring it in and
        // rebuild the list, which swaps the invitation for a card.
        view()->on_saved(make("First"));
        QCOMPARE(card_count(), 1);
        QVERIFY(view()->list_widget()->findChild<QLabel*>("empty_label") == nullptr);
    }

    void cards_follow_the_store_order() {
        const BackupSet a = make("A"), b = make("B"), c = make("C");
        start({a, b, c});
        QCOMPARE(card_count(), 3);
        // Top to bottom in store order, none over another.
        QVERIFY(card(a)->geometry().bottom() < card(b)->y());
        // QRect::bottom() is y + height - 1, so cards that just touch still pass: one at y 0 with
        // height 100 has bottom 99, and the next may start at 100. A single shared pixel row
        // fails.
        QVERIFY(card(b)->geometry().bottom() < card(c)->y());
    }

    void sources_text_is_cut_after_80_characters_data() {
        QTest::addColumn<QStringList>("sources");
        QTest::addColumn<QString>("shown");
        // One slash and 79 letters make exactly 80 characters, the longest text that is still
        // shown whole.
        const QString eighty = "/" + QString(79, 'a');
        QTest::newRow("none") << QStringList{} << "Sources: (no sources)";
        QTest::newRow("80 characters") << QStringList{eighty} << "Sources: " + eighty;
        // One character over the limit: the text is cut to its first 77 characters plus an
        // ellipsis, 78 in all. The cut text is therefore shorter than the limit, not equal to it.
        QTest::newRow("81 characters")
            << QStringList{eighty + "b"} << "Sources: " + eighty.left(77) + "\u2026";
        QTest::newRow("joined") << QStringList{"/a", "/b"} << "Sources: /a; /b";
        // Characters, not bytes: 80 accented letters stay whole.
        const QString accented = "/" + QString(79, QChar(0xE9));
        // Each accented letter takes two bytes in UTF-8, so this source is 1 + 2 * 79 = 159 bytes
        // in the set but 80 characters on the card. A limit counted in bytes would cut it, perhaps
        // in the middle of a letter.
        QTest::newRow("80 accented") << QStringList{accented} << "Sources: " + accented;
        QTest::newRow("81 accented")
            << QStringList{accented + QChar(0xE9)} << "Sources: " + accented.left(77) + "\u2026";
    }
    void sources_text_is_cut_after_80_characters() {
        QFETCH(QStringList, sources);
        QFETCH(QString, shown);
        BackupSet set = make("S");
        // make() puts one source in; without clearing it the "none" row would show /data/S and the
        // other rows would begin with it.
        set.sources.clear();
        for (const auto& source : sources) {
            set.sources.push_back(source.toStdString());
        }
        start({set});
        QCOMPARE(label_text(card(set), "sources_label"), shown);
    }

    void destination_is_shown_whole_or_as_missing() {
        BackupSet long_dest = make("L");
        // 151 characters, well past the limit that applies to sources, and still expected in full:
        // the destination label's text is not cut.
        long_dest.destination = "/" + std::string(150, 'd');
        BackupSet none = make("N");
        none.destination.clear();
        start({long_dest, none});
        QCOMPARE(label_text(card(long_dest), "destination_label"),
                 qs("Destination: " + long_dest.destination));
        QCOMPARE(label_text(card(none), "destination_label"),
                 QString("Destination: (no destination)"));
    }

    void run_buttons_and_badges_follow_the_mode() {
        BackupSet sync = make("Sync", "sync");
        BackupSet full = make("Full", "full");
        BackupSet incremental = make("Inc", "incremental");
        // "mirror" is not a known mode. The card keeps its text for the badge, in capitals, and
        // otherwise treats the set like a full one: both the Full and Incremental buttons, no Sync
        // button.
        BackupSet odd = make("Odd", "mirror");
        start({sync, full, incremental, odd});
        QVERIFY(child<QPushButton>(card(sync), "run_sync_button") != nullptr);
        QCOMPARE(child<QPushButton>(card(sync), "run_sync_button")->text(), QString("\u25B6 Sync"));
        QVERIFY(child<QPushButton>(card(sync), "run_full_button") == nullptr);
        QVERIFY(child<QPushButton>(card(sync), "run_incremental_button") == nullptr);
        // The braces copy the sets, which does no harm because card() looks only at the id.
        for (const auto& set : {full, incremental, odd}) {
            QVERIFY(child<QPushButton>(card(set), "run_sync_button") == nullptr);
            QCOMPARE(child<QPushButton>(card(set), "run_full_button")->text(),
                     QString("\u25B6 Full"));
            QCOMPARE(child<QPushButton>(card(set), "run_incremental_button")->text(),
                     QString("\u25B6 Incremental"));
        }
        QCOMPARE(badges(card(sync)), QStringList{"SYNC"});
        QCOMPARE(badges(card(full)), QStringList{"FULL"});
        QCOMPARE(badges(card(incremental)), QStringList{"INCREMENTAL"});
        QCOMPARE(badges(card(odd)), QStringList{"MIRROR"});
        // FULL and any other mode are grey; the two others have their own colours.
        auto colour_of = [&](const BackupSet& set) {
            // The colour is read from the badge's style sheet text, so the check needs no
            // painting.
            return child<QLabel>(card(set), "mode_badge")->styleSheet();
        };
        QVERIFY(colour_of(full).contains(css(colours::BADGE_FULL)));
        QVERIFY(colour_of(odd).contains(css(colours::BADGE_FULL)));
        QVERIFY(colour_of(sync).contains(css(colours::BADGE_SYNC)));
        QVERIFY(colour_of(incremental).contains(css(colours::BADGE_INCREMENTAL)));
    }

    void badges_stand_in_the_order_mode_active_silent() {
        BackupSet all = make("All", "incremental");
        all.active = true;
        all.background_run = true;
        BackupSet silent = make("Silent");
        // Active stays off here, so the second card shows that a badge left out does not disturb
        // the order of the rest: SILENT follows FULL directly.
        silent.background_run = true;
        start({all, silent});
        QCOMPARE(badges(card(all)), (QStringList{"INCREMENTAL", "ACTIVE", "SILENT"}));
        QCOMPARE(badges(card(silent)), (QStringList{"FULL", "SILENT"}));
    }

    void schedule_summary_table_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("expected");
        // The 02:00 in these rows is the default time of a new set; the test sets every other
        // schedule field it needs but not the time.
        QTest::newRow("daily") << "daily"
                               << "Daily at 02:00";
        QTest::newRow("weekly") << "weekly"
                                << "Weekly: Mon, Wed, Fri at 02:00";
        QTest::newRow("monthly") << "monthly"
                                 << "Monthly on 1, 15 at 02:00";
        QTest::newRow("interval") << "interval"
                                  << "Every 24 hours";
        // A type the program does not know still counts as a schedule, so the summary falls back
        // to a general word and not to "No schedule".
        QTest::newRow("other") << "yearly"
                               << "Scheduled";
    }
    void schedule_summary_table() {
        QFETCH(QString, type);
        QFETCH(QString, expected);
        BackupSet set = make("S");
        set.enabled = true;
        set.schedule.type = Choice<ScheduleType>::from_text(type.toStdString());
        // Days count from Monday as 0. The list is unsorted and holds two values outside 0 to 6: 9
        // and -1 are dropped, and 4, 0, 2 are sorted to 0, 2, 4, which gives "Mon, Wed, Fri".
        set.schedule.days = std::vector<int>{4, 0, 9, 2, -1};
        // Also out of order on purpose: the summary has to read "1, 15", not "15, 1".
        set.schedule.monthly_dates = std::vector<int>{15, 1};
        // The one set carries the fields of all the types at once, so each row also proves that
        // the summary reads just those of its own type.
        set.schedule.interval_value = 24;
        set.schedule.interval_unit = IntervalUnit::hours;
        QCOMPARE(qs(schedule_summary(set)), expected);
        // The enabled flag is looked at before the type: with it off, every row gives the same
        // text, the unknown type included.
        set.enabled = false;
        QCOMPARE(qs(schedule_summary(set)), QString("No schedule"));
    }

    void schedule_line_and_last_run() {
        BackupSet scheduled = make("Next");
        // The one set here that has everything the "Next:" part needs: Active on, the schedule on
        // and a time that can be read.
        scheduled.active = true;
        scheduled.enabled = true;
        scheduled.next_run = "2025-12-16T02:00:00";  // a Tuesday
        // Seconds and the fraction are parsed but not shown: 14:07:09.123456 becomes 14:07 on the
        // card.
        scheduled.last_run = "2025-03-05T14:07:09.123456";
        BackupSet no_next = make("NoNext");
        no_next.enabled = true;
        BackupSet off = make("Off");
        // A next run is stored but the schedule is off, and the switched-off schedule wins: the
        // line says "No schedule" and gives no time.
        off.next_run = "2025-12-16T02:00:00";
        BackupSet unreadable = make("Bad");
        unreadable.enabled = true;
        unreadable.next_run = "tomorrow";
        // Shaped like a date, but month 13, day 45 and hour 99 do not exist. The card leaves the
        // last run line out altogether, the same as for a set that has never run.
        unreadable.last_run = "2025-13-45T99:00:00";
        start({scheduled, no_next, off, unreadable});
        QCOMPARE(label_text(card(scheduled), "schedule_label"),
                 QString("Daily at 02:00   Next: Tue 16 Dec  02:00"));
        QCOMPARE(label_text(card(scheduled), "last_run_label"),
                 QString("Last run: 05 Mar 2025 14:07"));
        QCOMPARE(label_text(card(no_next), "schedule_label"), QString("Daily at 02:00"));
        QCOMPARE(label_text(card(off), "schedule_label"), QString("No schedule"));
        QCOMPARE(label_text(card(unreadable), "schedule_label"), QString("Daily at 02:00"));
        QCOMPARE(label_text(card(unreadable), "last_run_label"), QString("<none>"));
        QCOMPARE(label_text(card(no_next), "last_run_label"), QString("<none>"));
    }

    void controls_are_disabled_while_a_run_goes_but_paths_still_open() {
        BackupSet set = make("Busy");
        set.sources = {"/data/one", "/data/two"};
        start({set});
        // This only sets the window's running state; no backup starts, so the test decides when
        // the "run" ends.
        _app->set_engine_running(true);
        QVERIFY(!view()->new_set_button()->isEnabled());
        const char* controls[] = {"active_switch",    "edit_button",     "alias_button",
                                  "duplicate_button", "run_full_button", "run_incremental_button",
                                  "delete_button"};
        for (const char* name : controls) {
            // The card is looked up again each time because a change of state may rebuild it. The
            // name is passed as the message so that a failure says which control it was.
            QVERIFY2(!child<QWidget>(card(set), name)->isEnabled(), name);
        }
        // One click opens all the sources, in the order the set lists them. The labels have to
        // stay enabled for this, since a disabled widget gets no mouse clicks.
        QTest::mouseClick(child<QLabel>(card(set), "sources_label"), Qt::LeftButton);
        QCOMPARE(_opened, (std::vector<std::string>{"/data/one", "/data/two"}));
        QTest::mouseClick(child<QLabel>(card(set), "destination_label"), Qt::LeftButton);
        QCOMPARE(_opened.back(), std::string("/backup/Busy"));
        _app->set_engine_running(false);
        QVERIFY(view()->new_set_button()->isEnabled());
        for (const char* name : controls) {
            QVERIFY2(child<QWidget>(card(set), name)->isEnabled(), name);
        }
    }

    void paths_without_a_value_are_not_clickable() {
        BackupSet set = make("Empty");
        set.sources.clear();
        set.destination.clear();
        start({set});
        // With no source there is nothing to open. The label still shows "(no sources)", so the
        // arrow cursor is what tells the user that it is not a link.
        auto* sources = child<QLabel>(card(set), "sources_label");
        QCOMPARE(sources->cursor().shape(), Qt::ArrowCursor);
        QTest::mouseClick(sources, Qt::LeftButton);
        QTest::mouseClick(child<QLabel>(card(set), "destination_label"), Qt::LeftButton);
        QVERIFY(_opened.empty());
        BackupSet other = make("Full");
        QVERIFY(_config->add_set(other));
        // The set went straight into the store, which the view has not read again yet. The second
        // card gives the contrast: with a path, the same label has the hand cursor.
        view()->refresh();
        QCOMPARE(child<QLabel>(card(other), "sources_label")->cursor().shape(),
                 Qt::PointingHandCursor);
    }

    void clickable_paths_turn_blue_under_the_pointer() {
        BackupSet set = make("Hover");
        set.destination.clear();
        start({set});
        auto* sources = child<QLabel>(card(set), "sources_label");
        auto* destination = child<QLabel>(card(set), "destination_label");
        QCOMPARE(sources->cursor().shape(), Qt::PointingHandCursor);
        QVERIFY(sources->styleSheet().contains(css(colours::PATH_GREY)));
        // The enter event is made by hand, so the result does not depend on where the real pointer
        // is. sendEvent() delivers it before returning, and the style can be read on the next
        // line.
        QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(sources, &enter);
        QVERIFY(sources->styleSheet().contains(css(colours::LINK_BLUE)));
        QApplication::sendEvent(sources, &leave);
        QVERIFY(sources->styleSheet().contains(css(colours::PATH_GREY)));
        // Not clickable: stays grey under the pointer, with the ordinary arrow.
        QApplication::sendEvent(destination, &enter);
        QVERIFY(destination->styleSheet().contains(css(colours::PATH_GREY)));
        QCOMPARE(destination->cursor().shape(), Qt::ArrowCursor);
    }

    void duplicate_adds_an_inactive_copy_with_its_own_id() {
        BackupSet photos = make("Photos", "incremental");
        photos.active = true;
        photos.enabled = true;
        photos.background_run = true;
        photos.quit_on_complete = true;
        photos.sync_deletions = true;
        photos.timestamp_mode = SnapshotMode::timestamp_only;
        photos.timestamp_dest = "/snaps";
        photos.sources = {"/p/1", "/p/2"};
        photos.schedule.type = ScheduleType::weekly;
        photos.schedule.days = std::vector<int>{1, 3};
        photos.last_run = "2025-03-05T14:07:00";
        photos.next_run = "2025-03-06T02:00:00";
        start({photos});
        // The copy's name carries the minute it was made, and the minute may turn during the
        // click. Taken at both ends, one of the two must match: for a click that runs from
        // 14:07:59 into 14:08, the name ends in either 14:07 or 14:08.
        const std::string before = format_local(local_now(), "%Y-%m-%d %H:%M");
        child<QPushButton>(card(photos), "duplicate_button")->click();
        const std::string after = format_local(local_now(), "%Y-%m-%d %H:%M");
        const auto sets = _config->get_sets();
        QCOMPARE(sets.size(), std::size_t(2));
        BackupSet copy = sets[1];
        QVERIFY(copy.name == "Photos " + before || copy.name == "Photos " + after);
        QVERIFY(copy.id != photos.id);
        QCOMPARE(copy.id.size(), std::size_t(36));
        // A copy starts with both Active and the schedule off, so that it does not begin to run
        // beside its original before the user has looked at it.
        QVERIFY(!copy.active);
        QVERIFY(!copy.enabled);
        // Everything else as in the original.
        BackupSet expected = photos;
        // Only these four fields may differ. Starting from the original and changing just them
        // lets one comparison cover the rest, including the schedule, the snapshot options and
        // even the last and next run times.
        expected.id = copy.id;
        expected.name = copy.name;
        expected.active = false;
        expected.enabled = false;
        QVERIFY(copy == expected);
        // The copy is already in the file; the user does not have to open and save it first.
        QVERIFY(on_disk(copy.id).has_value());
        QCOMPARE(card_count(), 2);
        QVERIFY(card(photos)->geometry().bottom() < card(copy)->y());
        QCOMPARE(label_text(card(copy), "title_label"), qs(copy.name));
        QCOMPARE(label_text(card(copy), "schedule_label"), QString("No schedule"));
    }

    void active_switch_is_saved_before_the_cards_are_rebuilt() {
        BackupSet set = make("Toggle");
        set.next_run = "2025-03-06T02:00:00";
        start({set});
        // Kept for its address alone. The click below replaces the card, so this pointer must not
        // be used to reach its controls afterwards.
        QWidget* old_card = card(set);
        // A real click: the cards are rebuilt while the switch is still handling it.
        QTest::mouseClick(child<SwitchWidget>(old_card, "active_switch"), Qt::LeftButton);
        QVERIFY(on_disk(set.id)->active);
        // No scheduler is attached in this test, and switching Active then leaves the stored next
        // run as it was.
        QCOMPARE(on_disk(set.id)->next_run, set.next_run);
        QVERIFY(card(set) != old_card);
        QCOMPARE(badges(card(set)), (QStringList{"FULL", "ACTIVE"}));
        // The rebuilt switch takes its position from the store, not from the old switch, so it
        // agrees with the badge beside it.
        QVERIFY(child<SwitchWidget>(card(set), "active_switch")->isChecked());
        child<SwitchWidget>(card(set), "active_switch")->click();
        QVERIFY(!on_disk(set.id)->active);
        QCOMPARE(badges(card(set)), QStringList{"FULL"});
    }

    void delete_asks_and_no_changes_nothing() {
        BackupSet set = make("Precious");
        start({set});
        // The answer is given before the click because the question is asked, and answered, inside
        // click().
        mb::set_next_answer(false);
        child<QPushButton>(card(set), "delete_button")->click();
        QCOMPARE(mb::last_call()->kind, mb::Kind::question);
        QCOMPARE(mb::last_call()->title, QString("Delete Set"));
        QCOMPARE(mb::last_call()->text, QString("Delete 'Precious'?\nThis cannot be undone."));
        // After a No, the file is checked as well as the page: a card that is still shown would
        // not prove that the set is still stored.
        QVERIFY(on_disk(set.id).has_value());
        QCOMPARE(card_count(), 1);
        mb::set_next_answer(true);
        child<QPushButton>(card(set), "delete_button")->click();
        QVERIFY(!on_disk(set.id).has_value());
        QCOMPARE(card_count(), 0);
        // Deleting the last set brings the invitation back, so the page is never blank.
        QVERIFY(view()->list_widget()->findChild<QLabel*>("empty_label") != nullptr);
    }

    // The real question box: Enter presses its default button, No, and the set stays.
    void enter_in_the_delete_question_keeps_the_set() {
        BackupSet set = make("Precious");
        start({set});
        mb::set_headless(false);
        // Made before the click: the real box is modal and click() does not return until it is
        // closed, so the key press has to be prepared by then.
        test::NextBoxKey enter(Qt::Key_Return);
        child<QPushButton>(card(set), "delete_button")->click();
        mb::set_headless(true);
        // Proves that a box really opened and took the key. Without this check the test would also
        // pass if the delete button did nothing at all.
        QVERIFY(enter.pressed);
        QCOMPARE(enter.default_button, QString("No"));
        QVERIFY(on_disk(set.id).has_value());
        QCOMPARE(card_count(), 1);
    }

    void actions_on_a_vanished_set_change_nothing() {
        BackupSet set = make("Gone");
        start({set});
        QWidget* stale = card(set);
        // Deleted behind the view's back: the card and its buttons are still there, but the id
        // they act on is gone from the store.
        QVERIFY(_config->delete_set(set.id));
        child<QPushButton>(stale, "duplicate_button")->click();
        QVERIFY(_config->get_sets().empty());
        view()->edit_set(set.id);
        QVERIFY(view()->editor() == nullptr);
        view()->toggle_active(set.id, true);
        QVERIFY(_config->get_sets().empty());
        mb::set_next_answer(true);
        view()->delete_set(set.id);
        // The question normally names the set. The name cannot be looked up any more, so the id
        // takes its place in the text, and answering Yes changes nothing.
        QCOMPARE(mb::last_call()->text, qs("Delete '" + set.id + "'?\nThis cannot be undone."));
    }

    void shortcut_says_where_it_was_made_and_the_failure_otherwise() {
        if (platform::running_on_windows()) {
            QSKIP("Windows shortcuts need PowerShell");
        }
        BackupSet set = make("Docs: Q3");
        start({set});
        const std::string desktop = platform::desktop_dir();
        // Without a desktop folder the shortcut file cannot be written, which leads to the error
        // message.
        QDir(qs(desktop)).removeRecursively();
        mb::clear();
        child<QPushButton>(card(set), "alias_button")->click();
        QCOMPARE(mb::calls().size(), std::size_t(1));
        QCOMPARE(mb::last_call()->kind, mb::Kind::error);
        QCOMPARE(mb::last_call()->title, QString("Shortcut Failed"));
        QVERIFY(mb::last_call()->text.startsWith("Could not create desktop shortcut:\n"));
        // Longer than its fixed first line means that a reason follows it. The reason itself
        // differs between systems, so its words are not compared.
        QVERIFY(mb::last_call()->text.size() >
                QString("Could not create desktop shortcut:\n").size());

        QVERIFY(QDir().mkpath(qs(desktop)));
        // The recorded calls are emptied so that the count below belongs to this click and not to
        // the failed one before it.
        mb::clear();
        child<QPushButton>(card(set), "alias_button")->click();
        // The colon of "Docs: Q3" is dropped because it is not usable in file names everywhere;
        // the shortcut becomes "Backup - Docs Q3.desktop".
        const std::string made = platform::join_path(desktop, "Backup - Docs Q3.desktop");
        QVERIFY(QFile::exists(qs(made)));
        QCOMPARE(mb::calls().size(), std::size_t(1));
        QCOMPARE(mb::last_call()->kind, mb::Kind::info);
        QCOMPARE(mb::last_call()->title, QString("Shortcut Created"));
        QCOMPARE(mb::last_call()->text,
                 "Desktop shortcut created:\n" + qs(platform::normalize_path(made)));
        QDir(qs(desktop)).removeRecursively();
    }

    void editor_save_shows_the_new_next_run_on_the_card() {
        // The empty callback means that a set coming due would start nothing. The scheduler is
        // here to work out next run times.
        SchedulerManager scheduler(*_config, [](const std::string&) {});
        start({});
        _app->set_scheduler(&scheduler);
        view()->new_set_button()->click();
        SetEditDialog* editor = view()->editor();
        QVERIFY(editor != nullptr);
        QVERIFY(!editor->edit_mode());
        editor->name_entry()->setText("Nightly");
        // Answers the folder picker that the next click opens; like the answers to questions, it
        // has to be set beforehand.
        mb::set_next_path(qs(path("src")));
        editor->add_folder_button()->click();
        editor->destination_entry()->setText(qs(path("dest")));
        editor->enable_switch()->setChecked(true);
        editor->save_button()->click();
        // A copy of the sets as they were saved, with Active still off. It does not follow the
        // switch below; only its id and its next run are used afterwards.
        const auto sets = _config->get_sets();
        QCOMPARE(sets.size(), std::size_t(1));
        const auto next = parse_iso(sets[0].next_run);
        QVERIFY(next.has_value());
        // A new set is not active yet: it keeps no time, so it shows none until switched on.
        QCOMPARE(label_text(card(sets[0]), "schedule_label"), QString("Daily at 02:00"));
        child<SwitchWidget>(card(sets[0]), "active_switch")->click();
        // The time on the card after switching on is the one worked out at saving, since the
        // expected text comes from the earlier copy.
        QCOMPARE(label_text(card(sets[0]), "schedule_label"),
                 qs("Daily at 02:00   " + next_run_text(sets[0])));
        // next_run_text() gives a text even for this copy, whose Active is off. Holding the time
        // back for an inactive set is therefore the card's doing, and other callers of
        // next_run_text() have to check Active themselves.
        QVERIFY(qs(next_run_text(sets[0])).startsWith("Next: "));
    }

    // Only an active set runs by itself: one whose schedule is on but whose Active switch is
    // off promises no next run. The switch and Alias say what they do; the running set's card
    // says that it runs, while it runs.
    void active_tooltips_and_the_running_card() {
        BackupSet scheduled = make("Inactive");
        scheduled.enabled = true;
        scheduled.next_run = "2025-12-16T02:00:00";
        // The second set is really run below, so its source needs a file to back up.
        test::write_file(test::from_utf8(path("src/a.txt")), "alpha");
        BackupSet running = make("Running");
        running.sources = {path("src")};
        running.destination = path("dest");
        start({scheduled, running});
        QCOMPARE(label_text(card(scheduled), "schedule_label"), QString("Daily at 02:00"));
        QVERIFY(child<SwitchWidget>(card(scheduled), "active_switch")
                    ->toolTip()
                    .contains("program start"));
        QVERIFY(child<QPushButton>(card(scheduled), "alias_button")
                    ->toolTip()
                    .contains("desktop shortcut"));
        QVERIFY(child<QLabel>(card(running), "running_label") == nullptr);

        // Starting a run takes the window to the run page, so the sets page is called back to look
        // at its cards.
        child<QPushButton>(card(running), "run_full_button")->click();
        _app->show_view("sets");
        // The completion comes through the event queue: the run is still going here.
        QVERIFY(_app->engine_running());
        QCOMPARE(label_text(card(running), "running_label"), QString("\u25CF Running"));
        QVERIFY(child<QLabel>(card(scheduled), "running_label") == nullptr);
        // Waiting lets the event loop deliver the completion. The mark then goes away by itself,
        // with no call to refresh the view here.
        QVERIFY(test::wait_until([&] { return !_app->engine_running(); }));
        QVERIFY(child<QLabel>(card(running), "running_label") == nullptr);
    }

    // A set created, edited, run and deleted through the window alone.
    void a_set_lives_its_whole_life_through_the_window() {
        test::write_file(test::from_utf8(path("src/a.txt")), "alpha");
        test::write_file(test::from_utf8(path("src/sub/b.txt")), "beta");
        start({});

        view()->new_set_button()->click();
        SetEditDialog* editor = view()->editor();
        QVERIFY(editor != nullptr);
        editor->name_entry()->setText("Life");
        // The picker's answer is set again before each browse click, first for the source and then
        // for the destination.
        mb::set_next_path(qs(path("src")));
        editor->add_folder_button()->click();
        mb::set_next_path(qs(path("dest")));
        editor->destination_browse()->click();
        QCOMPARE(editor->destination_entry()->text(), qs(path("dest")));
        editor->mode_button(BackupMode::full)->click();
        editor->save_button()->click();
        QCOMPARE(_config->get_sets().size(), std::size_t(1));
        // A copy from before the edit. Its name goes out of date below, but its id does not, so it
        // keeps finding the card to the end of the test.
        const BackupSet created = _config->get_sets()[0];
        QCOMPARE(created.mode.text(), std::string("full"));
        QCOMPARE(created.sources, std::vector<std::string>{path("src")});

        child<QPushButton>(card(created), "edit_button")->click();
        // The editor has to be fetched again: the pointer from the creation belongs to a dialog
        // that has already been saved and finished with.
        editor = view()->editor();
        QVERIFY(editor != nullptr && editor->edit_mode());
        QCOMPARE(editor->name_entry()->text(), QString("Life"));
        editor->name_entry()->setText("Life, edited");
        editor->save_button()->click();
        QCOMPARE(_config->get_sets().size(), std::size_t(1));
        QCOMPARE(_config->get_sets()[0].name, std::string("Life, edited"));
        // Still one set, with the same id: saving from edit mode changes the set in place and does
        // not add a second one.
        QCOMPARE(_config->get_sets()[0].id, created.id);
        QCOMPARE(label_text(card(created), "title_label"), QString("Life, edited"));

        child<QPushButton>(card(created), "run_full_button")->click();
        QCOMPARE(_app->current_view(), std::string("run"));
        // Both conditions are needed, because the checks below use the finished files and also the
        // last run time that the card reads from the store.
        QVERIFY(test::wait_until([&] {
            return !_app->engine_running() && _config->get_set_by_id(created.id)->last_run;
        }));
        QStringList found;
        for (QDirIterator it(qs(path("dest")), QDir::Files, QDirIterator::Subdirectories);
             it.hasNext();) {
            // Paths relative to the destination show that the contents of the source folder land
            // directly in it, "a.txt" and not "src/a.txt", with subfolders kept.
            found << QDir(qs(path("dest"))).relativeFilePath(it.next());
        }
        // QDirIterator promises no order, so the list is sorted before it is compared.
        found.sort();
        QCOMPARE(found, (QStringList{"a.txt", "sub/b.txt"}));
        _app->show_view("sets");
        QVERIFY(label_text(card(created), "last_run_label").startsWith("Last run: "));

        mb::set_next_answer(true);
        child<QPushButton>(card(created), "delete_button")->click();
        QVERIFY(_config->get_sets().empty());
        QVERIFY(!on_disk(created.id).has_value());
        QCOMPARE(card_count(), 0);
    }

    // Only the cards in or near the viewport exist; scrolling makes the others as they come
    // into view, each where the page laid it out, none over another, every control inside its
    // card.
    void cards_are_made_as_they_scroll_into_view() {
        std::vector<BackupSet> sets;
        for (int i = 0; i < 400; ++i) {
            // Every third set is a sync set (0, 3, 6 and so on) and the rest are full, so the page
            // mixes cards with different button rows.
            sets.push_back(make("Set " + std::to_string(i), i % 3 == 0 ? "sync" : "full"));
        }
        start(sets);
        _app->resize(1150, 720);
        _app->show();
        _app->show_view("sets");
        QTest::qWait(50);
        const int made = card_count();
        // The exact number depends on fonts and style. The limit of 40 is loose, but far enough
        // below 400 to prove that the cards are not all made.
        QVERIFY2(made > 0 && made < 40, qPrintable(QString::number(made)));
        // Nothing else in the page looks like a card (what measures the others is not in it).
        QCOMPARE(view()->findChildren<QWidget*>("set_card").size(), made);
        QVERIFY(card(sets.front()) != nullptr);
        QVERIFY(card(sets.back()) == nullptr);

        QScrollBar* bar = view()->scroll_area()->verticalScrollBar();
        bar->setValue(bar->maximum());
        QTest::qWait(20);
        QVERIFY(card(sets.front()) == nullptr);
        QWidget* last = card(sets.back());
        QVERIFY(last != nullptr);
        QWidget* viewport = view()->scroll_area()->viewport();
        // The card's own position is relative to the list, so it is mapped to the viewport before
        // the two are compared. At the end of the scroll range the last card has to be visible as
        // a whole.
        const QRect shown(last->mapTo(viewport, QPoint()), last->size());
        QVERIFY(viewport->rect().contains(shown));
        QVERIFY(card_count() < 40);

        // The card that holds the keyboard focus stays while the page scrolls away from it.
        QWidget* focused_card = card(sets.back());
        // A widget has focus only while its window is the active one, so hasFocus() would stay
        // false without this.
        QApplication::setActiveWindow(_app.get());
        auto* edit = focused_card->findChild<QPushButton*>("edit_button");
        edit->setFocus(Qt::TabFocusReason);
        QVERIFY(edit->hasFocus());
        bar->setValue(0);
        QTest::qWait(20);
        QVERIFY(card(sets.front()) != nullptr);
        // The same pointer as before the scroll: the card was kept, not dropped and made again,
        // which would have lost the focus.
        QCOMPARE(card(sets.back()), focused_card);
        QVERIFY(edit->hasFocus());
        edit->clearFocus();
        // The bar already stands at 0, and setting the same value again would report no change.
        // Moving to 1 makes the view look again at which cards it needs, and the unfocused one
        // goes.
        bar->setValue(1);
        QTest::qWait(20);
        QVERIFY(card(sets.back()) == nullptr);

        // A card far down, reached by its id as a user reaches it by scrolling.
        QWidget* middle = view()->show_card(sets[201].id);
        QVERIFY(middle != nullptr);
        QVERIFY(
            viewport->rect().contains(QRect(middle->mapTo(viewport, QPoint()), middle->size())));
        QWidget* previous = nullptr;
        for (int i = 0; i < 400; ++i) {
            QWidget* current = card(sets[static_cast<std::size_t>(i)]);
            // A gap in the row of existing cards resets the comparison, so positions are compared
            // between direct neighbours only.
            if (current == nullptr) {
                previous = nullptr;
                continue;
            }
            // The page has to give each card exactly the height it asks for at its width; less
            // would cut off its buttons, and more would leave empty space.
            QCOMPARE(current->height(), current->heightForWidth(current->width()));
            for (const char* name : {"delete_button", "edit_button", "active_switch"}) {
                auto* control = current->findChild<QWidget*>(name);
                QVERIFY(control != nullptr);
                QVERIFY(current->rect().contains(
                    QRect(control->mapTo(current, QPoint()), control->size())));
            }
            if (previous != nullptr) {
                QVERIFY(previous->geometry().bottom() < current->y());
            }
            previous = current;
        }
        // Narrow: the buttons wrap to two lines and the cards grow with them.
        QVERIFY(middle->heightForWidth(380) > middle->heightForWidth(1100));
        _app->resize(_app->minimumSize());
        QTest::qWait(20);
        // One card of each kind: 201 divides by 3 and is a sync set, 202 is a full set with more
        // run buttons to wrap.
        for (const std::size_t index : {std::size_t(201), std::size_t(202)}) {
            QWidget* narrow = view()->show_card(sets[index].id);
            QCOMPARE(narrow->height(), narrow->heightForWidth(narrow->width()));
            auto* remove = narrow->findChild<QWidget*>("delete_button");
            QVERIFY(
                narrow->rect().contains(QRect(remove->mapTo(narrow, QPoint()), remove->size())));
        }
    }

    // Tab goes from a card's last button to the next card's switch, also between cards made
    // in another order than the page's (those above the viewport are made after it).
    void tab_goes_from_card_to_card_in_page_order() {
        std::vector<BackupSet> sets;
        for (int i = 0; i < 200; ++i) {
            sets.push_back(make("Set " + std::to_string(i)));
        }
        start(sets);
        _app->resize(1150, 720);
        _app->show();
        QApplication::setActiveWindow(_app.get());
        // Jumping to the middle makes this card first and the ones above it later, so the order of
        // creation differs from the order on the page. Qt's tab order follows creation unless it
        // is set.
        view()->show_card(sets[100].id);
        QTest::qWait(100);  // the margins are made while the event loop is idle
        QVERIFY(card(sets[97]) != nullptr && card(sets[103]) != nullptr);
        // Cards 97 to 103 are known to exist. The pairs at the two ends, 96 with 97 and 103 with
        // 104, may lack a card and are then passed over.
        for (std::size_t i = 96; i < 104; ++i) {
            QWidget* current = card(sets[i]);
            QWidget* next = card(sets[i + 1]);
            if (current == nullptr || next == nullptr) {
                continue;
            }
            auto* remove = current->findChild<QPushButton*>("delete_button");
            remove->setFocus(Qt::TabFocusReason);
            QVERIFY(remove->hasFocus());
            QTest::keyClick(remove, Qt::Key_Tab);
            QWidget* focused = QApplication::focusWidget();
            // Only for the failure message: the index of the card where the focus really went, or
            // -1 if it is in no card.
            int in = -1;
            for (std::size_t j = 0; j < sets.size(); ++j) {
                QWidget* other = card(sets[j]);
                if (other != nullptr && focused != nullptr && other->isAncestorOf(focused)) {
                    in = static_cast<int>(j);
                }
            }
            QVERIFY2(focused == next->findChild<QWidget*>("active_switch"),
                     qPrintable(QString("after card %1: card %2").arg(i).arg(in)));
        }
    }

    // A name of megabytes costs no more than a short one: what is laid out is capped, the
    // card is built and the rest of the page with it.
    void an_absurdly_long_name_is_capped() {
        BackupSet huge = make(std::string(5'000'000, 'N'));
        BackupSet next = make("Next");
        start({huge, next});
        auto* title = child<ElidedLabel>(card(huge), "title_label");
        QVERIFY(title != nullptr);
        // The text is cut to SHOWN_TEXT_MAX characters and the ellipsis adds one more. This is the
        // label's full text, before it is shortened again to fit the width.
        QCOMPARE(title->text().size(), qsizetype(SHOWN_TEXT_MAX + 1));
        QVERIFY(title->text().endsWith(QChar(0x2026)));
        QCOMPARE(label_text(card(next), "title_label"), QString("Next"));
    }

    // A set that will not run by itself says so on its card, in the same words as the
    // schedule page; an active one does not.
    void a_set_that_is_not_active_says_it_will_not_run_by_itself() {
        BackupSet inactive = make("Manual");
        inactive.enabled = true;
        inactive.next_run = "2030-01-01T02:00:00";
        BackupSet active = make("Auto");
        // This set has no schedule and still shows no warning: the line depends on the Active
        // switch alone.
        active.active = true;
        start({inactive, active});
        QCOMPARE(label_text(card(inactive), "not_active_label"),
                 QString("Not active \u2014 will not run by itself"));
        QCOMPARE(label_text(card(active), "not_active_label"), QString("<none>"));
        child<SwitchWidget>(card(inactive), "active_switch")->click();
        QCOMPARE(label_text(card(inactive), "not_active_label"), QString("<none>"));
        // The next run appears with the same click that removes the warning, as the set now has
        // Active and its schedule both on.
        QVERIFY(label_text(card(inactive), "schedule_label").contains("Next: "));
    }

    // A copy of a set with a long name keeps its date in view: the name is shortened, not
    // what tells the copy from its original.
    void a_long_duplicate_keeps_its_date_in_view() {
        BackupSet original = make(
            "Family photos and scanned documents from the old laptop, "
            "sorted by year and by the people in them");
        start({original});
        child<QPushButton>(card(original), "duplicate_button")->click();
        const BackupSet copy = _config->get_sets()[1];
        // The smallest window leaves too little room for the long name, which forces the title to
        // be shortened.
        _app->resize(_app->minimumSize());
        _app->show();
        _app->show_view("sets");
        QTest::qWait(50);
        auto* copy_title = child<ElidedLabel>(card(copy), "title_label");
        auto* original_title = child<ElidedLabel>(card(original), "title_label");
        QVERIFY(copy_title->elided());
        // The copy's name is the original's with the date added, so what follows the original's
        // length is the added part.
        const QString suffix = qs(copy.name.substr(original.name.size()));
        // A space, 10 characters of date, another space and 5 of time: 1 + 10 + 1 + 5 = 17.
        QCOMPARE(suffix.size(), 17);  // " 2025-03-05 14:07"
        QVERIFY2(copy_title->shown_text().endsWith(suffix), qPrintable(copy_title->shown_text()));
        QVERIFY(copy_title->shown_text().contains(QChar(0x2026)));
        // Shortened at the end as usual, the original and its copy could look the same in the
        // list.
        QVERIFY(copy_title->shown_text() != original_title->shown_text());
        QCOMPARE(copy_title->toolTip(), qs(copy.name));
        // A date that is the whole name has no name and space in front of it, so it does not count
        // as an added suffix. Neither does a date without a time, in the last case below.
        QCOMPARE(duplicate_suffix_length("2025-03-05 14:07"), 0);
        QCOMPARE(duplicate_suffix_length("Photos 2025-03-05 14:07"), 17);
        QCOMPARE(duplicate_suffix_length("Photos 2025-03-05"), 0);
    }

    // Another action joins a card's row in one call: after the run buttons and before Delete,
    // or after the set's own buttons, disabled with the others while a run goes.
    void buttons_added_to_a_card_take_their_place_in_the_row() {
        BackupSet set = make("Extend");
        // Counted over both passes of the loop, so the sum at the end also says something about
        // the disabled card.
        int clicks = 0;
        for (bool enabled : {true, false}) {
            SetCard card(set, enabled, false, SetCard::Actions{});
            QCOMPARE(card.accessibleName(), QString("Extend"));
            QPushButton* compare = card.add_button(SetCard::Group::run, "Compare", "compare_button",
                                                   SetCard::Look::secondary, [&] { ++clicks; });
            QPushButton* own = card.add_button(SetCard::Group::own, "Export\u2026", "export_button",
                                               SetCard::Look::secondary, {});
            // The width is chosen first and the height follows from it. At 1100 the buttons stand
            // in one line, which the comparisons of x below depend on.
            card.resize(1100, card.heightForWidth(1100));
            card.show();
            QTest::qWait(10);
            // Measured from the card's own left edge, so buttons are comparable even if they have
            // different parents.
            auto x = [&](const char* name) {
                auto* widget = card.findChild<QWidget*>(name);
                return widget->mapTo(&card, QPoint()).x();
            };
            // Read as one chain, from left to right: the set's own buttons with the new one last,
            // then the run group with the new one last, then Delete.
            QVERIFY(x("duplicate_button") < x("export_button"));
            QVERIFY(x("export_button") < x("run_full_button"));
            QVERIFY(x("run_incremental_button") < x("verify_button"));
            QVERIFY(x("verify_button") < x("restore_button"));
            QVERIFY(x("restore_button") < x("compare_button"));
            QVERIFY(x("compare_button") < x("delete_button"));
            QCOMPARE(compare->isEnabled(), enabled);
            QCOMPARE(own->isEnabled(), enabled);
            QCOMPARE(card.findChild<QPushButton*>("restore_button")->isEnabled(), enabled);
            // The card's own buttons do nothing without their actions, and break nothing.
            card.findChild<QPushButton*>("edit_button")->click();
            compare->click();
        }
        // Two clicks but one count: QPushButton::click() does nothing on a disabled button, so the
        // second pass adds none.
        QCOMPARE(clicks, 1);
    }

    // Not a check: with TROVALEN_SCREENSHOT_DIR set (run under Xvfb for real window drawing),
    // saves the view and the editor in both appearances.
    void screenshots() {
        const QString out = qEnvironmentVariable("TROVALEN_SCREENSHOT_DIR");
        // Without the variable the test is reported as skipped, so an ordinary run writes no
        // pictures.
        if (out.isEmpty()) {
            QSKIP("TROVALEN_SCREENSHOT_DIR is not set");
        }
        BackupSet documents = make("Documents", "incremental");
        documents.sources = {"/home/ana/Documents", "/home/ana/Desktop/Notes"};
        documents.destination = "/media/backup/Documents";
        documents.active = true;
        documents.enabled = true;
        documents.next_run = "2026-12-21T02:00:00";
        documents.last_run = "2026-12-20T02:00:41";
        BackupSet photos = make("Photos", "sync");
        photos.sources = {"/home/ana/Pictures"};
        photos.destination = "/mnt/nas/photos";
        photos.active = true;
        photos.background_run = true;
        photos.enabled = true;
        photos.schedule.type = ScheduleType::weekly;
        photos.schedule.days = std::vector<int>{0, 2, 4};
        photos.schedule.time = "21:30";
        photos.next_run = "2026-12-21T21:30:00";
        BackupSet projects = make("Projects archive", "full");
        projects.sources = {"/home/ana/src/trovalen", "/home/ana/src/website",
                            "/home/ana/src/experiments/very-long-folder-name"};
        projects.destination = "/media/backup/Projects";
        projects.last_run = "2026-11-30T18:12:00";
        start({documents, photos, projects});
        for (const char* mode : {"dark", "light"}) {
            // The window and the editor are drawn once in each appearance, and the mode goes into
            // the file name, as in sets_view_dark.png.
            apply_appearance(mode);
            _app->resize(1150, 720);
            _app->show();
            _app->show_view("sets");
            QTest::qWait(300);
            QVERIFY(_app->grab().save(out + "/sets_view_" + mode + ".png"));
            child<QPushButton>(card(photos), "edit_button")->click();
            SetEditDialog* editor = view()->editor();
            QVERIFY(editor != nullptr);
            QTest::qWait(300);
            QVERIFY(editor->grab().save(out + "/sets_editor_" + mode + ".png"));
            // The schedule part, at the bottom of the scrolling body.
            auto* body = editor->findChild<QScrollArea*>();
            QVERIFY(body != nullptr);
            body->verticalScrollBar()->setValue(body->verticalScrollBar()->maximum());
            QTest::qWait(200);
            QVERIFY(editor->grab().save(out + "/sets_editor_schedule_" + mode + ".png"));
            // Closed before the next pass, which changes the appearance and opens the editor again
            // from the card.
            editor->close();
            QTest::qWait(100);
        }
    }
};

// Gives the program its main(), with a QApplication, and runs the private slots as tests. The
// class has Q_OBJECT inside a .cpp file, so the generated .moc has to be included after it.
QTEST_MAIN(SetsViewTest)
#include "sets_view_test.moc"
