// The main window: navigation, the running flag, triggers, the focus guard and the sidebar.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <algorithm>

#include "core/config/config.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "ui/shell/app.h"
#include "ui/shell/tray.h"
#include "ui/style/theme.h"
#include "ui/views/run_view.h"
#include "ui/views/sets_view.h"
#include "ui_test_support.h"

using namespace trovalen;
using namespace trovalen::ui;

namespace {

// Drives the main window through its public accessors, with a newly built window and temporary
// folder for each test. The fixture supplies the window, its config store and the log path, and
// can add a set whose source holds a real file. Some tests start real runs and wait for the
// completion to be handled. Others just switch the running flag on, which gives a steady busy
// state with no engine behind it. Waiting has to let the event loop run, because run completions
// and reloaded cards arrive through it.
struct Fixture : trovalen::test::WindowFixture {
    Fixture() : WindowFixture("log/backup_errors.log") {}
    // This body runs before the base class is torn down, so the window is still there to wait on.
    ~Fixture() {
        // A run still going ends before its window goes.
        if (app->run_view()->engine() != nullptr) {
            // An engine that exists may already have finished, in which case this returns at once.
            // The result is not checked, so a time-out here does not fail the test.
            trovalen::test::wait_until([this] { return !app->run_view()->run_active(); });
        }
    }
    // A set whose source is a real folder with one small file.
    BackupSet add_set(const std::string& name, bool silent = false) {
        // The source lies under a folder named after the set, so sets with different names in one
        // test do not share files. The name therefore has to be valid as a folder name.
        trovalen::test::write_file(dir.path() / name / "src" / "a.txt", "hello");
        BackupSet set =
            trovalen::test::make_set(name, dir.str(name + "/src"), dir.str(name + "/dst"));
        // Set before the set is handed to the config, so that the stored set carries the flag.
        set.background_run = silent;
        config.add_set(set);
        // Callers need the returned set mainly for its id, which is how triggers and cards refer
        // to it.
        return set;
    }
};

}  // namespace

class AppTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this once, before the first test, so both settings hold for the whole program.
    void initTestCase() {
        apply_appearance("dark");
        // A modal box would otherwise wait for an answer that nobody gives.
        message_box::set_headless(true);
    }

    void builds_the_window_as_laid_out() {
        Fixture f;
        QCOMPARE(f.app->windowTitle(), QStringLiteral("Trovalen — File Backup Manager"));
        QCOMPARE(f.app->minimumSize(), QSize(900, 600));
        QCOMPARE(f.app->current_view(), std::string("sets"));
        // The texts stand in the order of NAV_ITEMS and are matched by position. A new navigation
        // item needs its text added here at the same place.
        const QStringList expected{QStringLiteral("  ⌂   Backup Sets"),
                                   QStringLiteral("  ▶   Run Backup"),
                                   QStringLiteral("  ⏰   Schedule"), QStringLiteral("  ☰   Logs"),
                                   QStringLiteral("  ⚙   Settings")};
        int i = 0;
        for (const auto& item : App::NAV_ITEMS()) {
            QPushButton* button = f.app->nav_button(item.key);
            QVERIFY(button != nullptr);
            QCOMPARE(button->text(), expected[i++]);
            QCOMPARE(button->height(), 42);
        }
        // The label is found by its object name, not by its text, so renaming the object breaks
        // this lookup even if the window looks the same.
        auto* version = f.app->findChild<QLabel*>(QStringLiteral("version"));
        QVERIFY(version != nullptr);
        QCOMPARE(version->text(), QStringLiteral("v1.85"));
        auto* sidebar = f.app->findChild<QWidget*>(QStringLiteral("sidebar"));
        QCOMPARE(sidebar->width(), 210);
        // Run from the build tree, the window finds the source tree's icon files.
        QVERIFY(f.app->logo() != nullptr);
        QCOMPARE(f.app->logo()->pixmap().size(), QSize(46, 46));
        QVERIFY(!f.app->windowIcon().isNull());
    }

    // Goes through real clicks, so the wiring from button to view is covered as well as the switch
    // itself. After each click the inner loop looks at every item, which also catches a previous
    // view or button that was left selected.
    void navigation_shows_one_view_and_highlights_its_button() {
        Fixture f;
        for (const auto& item : App::NAV_ITEMS()) {
            QTest::mouseClick(f.app->nav_button(item.key), Qt::LeftButton);
            QCOMPARE(f.app->current_view(), std::string(item.key));
            for (const auto& other : App::NAV_ITEMS()) {
                const bool same = std::string(other.key) == item.key;
                QCOMPARE(f.app->view(other.key)->isVisible(), same);
                QCOMPARE(f.app->nav_button(other.key)->property("selected").toBool(), same);
                // The property and the style sheet are checked separately: the property could
                // change without the button being restyled.
                QCOMPARE(f.app->nav_button(other.key)->styleSheet().contains(
                             css(colours::NAV_HIGHLIGHT)),
                         same);
            }
        }
    }

    void an_unknown_view_key_changes_nothing() {
        Fixture f;
        // Starts from a view other than the initial one. If an unknown key fell back to "sets",
        // that would show up as a change.
        f.app->show_view("logs");
        f.app->show_view("nonsense");
        f.app->show_view("");
        QCOMPARE(f.app->current_view(), std::string("logs"));
        QVERIFY(f.app->view("logs")->isVisible());
        QVERIFY(f.app->nav_button("logs")->property("selected").toBool());
    }

    void the_running_indicator_shows_exactly_while_the_flag_is_on() {
        Fixture f;
        auto* indicator = f.app->running_indicator();
        QCOMPARE(indicator->text(), QStringLiteral("● Backup running"));
        // Visibility is tested in a window that is itself shown, since isVisible() is false for
        // any child of a hidden window.
        QVERIFY(!indicator->isVisible());
        f.app->set_engine_running(true);
        QVERIFY(indicator->isVisible());
        QVERIFY(f.app->engine_running());
        f.app->set_engine_running(false);
        QVERIFY(!indicator->isVisible());
        // A real run turns it on at its start and off when its completion is handled.
        const BackupSet set = f.add_set("Docs");
        // The flag must already be on when this call returns, as the next line checks it without
        // waiting.
        f.app->navigate_to_run(set.id, BackupMode::full, false);
        QVERIFY(indicator->isVisible());
        // Waits on the run view, then expects the indicator and the flag to be off with no further
        // wait: by the time the run counts as inactive, both must have been cleared.
        QVERIFY(trovalen::test::wait_until([&] { return !f.app->run_view()->run_active(); }));
        QVERIFY(!indicator->isVisible());
        QVERIFY(!f.app->engine_running());
    }

    void a_trigger_during_a_run_is_dropped_and_logged() {
        Fixture f;
        const BackupSet set = f.add_set("Photos");
        f.app->show_view("logs");
        f.app->set_engine_running(true);
        f.app->on_scheduler_trigger(set.id);
        QCOMPARE(f.app->current_view(), std::string("logs"));
        QVERIFY(f.app->run_view()->engine() == nullptr);
        QVERIFY(f.app->isVisible());
        // The entry is written off the UI thread.
        std::string log;
        QVERIFY(trovalen::test::wait_until(
            [&] { return !platform::read_file(f.log_path, log) && !log.empty(); }));
        const QString text = QString::fromStdString(log);
        const QRegularExpression entry(
            QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] \\[Photos\\] "
                           "Scheduled run skipped: another backup was running\\r\\n\\r\\n$"));
        QVERIFY2(entry.match(text).hasMatch(), qPrintable(text));

        // The start-up pass passes over its later sets by design, without an entry.
        f.app->on_scheduler_trigger(set.id, false);
        QTest::qWait(200);
        std::string after;
        platform::read_file(f.log_path, after);
        QCOMPARE(after, log);

        // A line break in a set's name is written escaped: the name cannot end the entry early
        // and forge another.
        // (Its folders are named apart: no file system takes a line break, and Windows no colon.)
        BackupSet forged =
            trovalen::test::make_set("Pho\n[2020-01-01 00:00:00] [Photos] Completed",
                                     f.dir.str("forged/src"), f.dir.str("forged/dst"));
        f.config.add_set(forged);
        f.app->on_scheduler_trigger(forged.id);
        std::string both;
        QVERIFY(trovalen::test::wait_until(
            [&] { return !platform::read_file(f.log_path, both) && both.size() > log.size(); }));
        const std::string added = both.substr(log.size());
        QCOMPARE(std::count(added.begin(), added.end(), '\n'), std::ptrdiff_t(2));
        // On Windows the escapes hold no backslash, which would read as a separator in a path.
        const std::string line_break =
            platform::NATIVE_PATH_STYLE == platform::PathStyle::windows ? "<U+000A>" : "\\n";
        QVERIFY2(added.find("] [Pho" + line_break +
                            "[2020-01-01 00:00:00] [Photos] Completed] Scheduled run skipped") !=
                     std::string::npos,
                 added.c_str());
        f.app->set_engine_running(false);
    }

    void changes_another_process_saved_reach_the_views() {
        Fixture f;
        const BackupSet own = f.add_set("Own");
        // trovalen-cli (here: a second store on the same file) adds a set and deletes one.
        BackupSet other = BackupSet::make_new();
        other.name = "From the command line";
        {
            // The second store lives in its own block and is gone before the window's store makes
            // its next change.
            ConfigManager cli(f.dir.str("backup_config.json"));
            cli.load();
            cli.add_set(other);
        }
        // The outside change is not picked up by itself: until something prompts the window, it
        // has no card for the new set.
        QVERIFY(f.app->sets_view()->card(other.id) == nullptr);
        // The window's own next change takes the other's in first, and the cards follow.
        f.config.modify_set(own.id, [](BackupSet& set) { set.name = "Own, renamed"; });
        QVERIFY(trovalen::test::wait_until(
            [&] { return f.app->sets_view()->card(other.id) != nullptr; }));
        // Both sets must be there. A save that wrote the window's older list over the file would
        // have lost the other one.
        QCOMPARE(f.config.get_sets().size(), std::size_t(2));
        {
            ConfigManager cli(f.dir.str("backup_config.json"));
            cli.load();
            // A store loaded anew from the file shows that the rename reached the disk, not just
            // the window's memory.
            QCOMPARE(cli.get_set_by_id(own.id)->name, std::string("Own, renamed"));
            cli.delete_set(other.id);
        }
        // Coming back to the window is enough to see the next outside change.
        QEvent activate(QEvent::WindowActivate);
        // The event is sent directly, so the test does not depend on a window manager really
        // changing the active window.
        QApplication::sendEvent(f.app.get(), &activate);
        QVERIFY(trovalen::test::wait_until(
            [&] { return f.app->sets_view()->card(other.id) == nullptr; }));
    }

    void a_trigger_for_a_missing_set_is_ignored() {
        Fixture f;
        // The id matches no stored set, so there is nothing to run: the view stays where it was
        // and the flag stays off.
        f.app->on_scheduler_trigger("no-such-id");
        QCOMPARE(f.app->current_view(), std::string("sets"));
        QVERIFY(!f.app->engine_running());
    }

    void a_silent_trigger_hides_the_window_and_runs() {
        Fixture f;
        // Hidden only with an icon in the notification area to come back from.
        TrayManager::set_available_override(true);
        TrayManager tray(*f.app, [] {});
        tray.start();
        f.app->set_tray(&tray);
        // Cleared as soon as the tray is handed over, because the override is static and would
        // carry over into later tests.
        TrayManager::set_available_override(std::nullopt);
        const BackupSet set = f.add_set("Quiet", true);
        QVERIFY(f.app->isVisible());
        f.app->on_scheduler_trigger(set.id);
        // Checked without waiting: the window must be hidden by the time the trigger returns.
        QVERIFY(!f.app->isVisible());
        QCOMPARE(f.app->current_view(), std::string("run"));
        QVERIFY(f.app->engine_running());
        QVERIFY(trovalen::test::wait_until([&] { return !f.app->run_view()->run_active(); }));
        // Completion must not bring the window back either.
        QVERIFY(!f.app->isVisible());
        // The file lands directly under the destination, without a folder named after the source.
        // It also shows that the hidden run really copied something.
        QVERIFY(trovalen::test::fs::exists(f.dir.path() / "Quiet" / "dst" / "a.txt"));
        // The tray is declared after the fixture and so is destroyed before it. The window must
        // let go of the pointer first.
        f.app->set_tray(nullptr);
    }

    void a_visible_trigger_brings_the_hidden_window_back_on_the_run_view() {
        Fixture f;
        const BackupSet set = f.add_set("Loud");
        // Hidden by the test itself, so that being visible afterwards can only come from the
        // trigger.
        f.app->hide();
        f.app->on_scheduler_trigger(set.id);
        QVERIFY(f.app->isVisible());
        QCOMPARE(f.app->current_view(), std::string("run"));
        QVERIFY(f.app->run_view()->run_active());
        QVERIFY(trovalen::test::wait_until([&] { return !f.app->run_view()->run_active(); }));
        // Scheduled runs never close the program, whatever the set says.
        QCOMPARE(f.app->run_view()->completion_detail()->text().contains(
                     QStringLiteral("Closing in 3 seconds")),
                 false);
    }

    void quit_and_hide_do_nothing_until_the_routines_are_handed_over() {
        Fixture f;
        // With no routine bound, both calls must return quietly and leave the window as it is.
        f.app->quit_app();
        f.app->hide_to_tray();
        QVERIFY(f.app->isVisible());
        int quits = 0;
        int hides = 0;
        f.app->set_quit_callback([&] { ++quits; });
        f.app->set_hide_callback([&] { ++hides; });
        // The buttons are clicked, while the calls above were made directly, so the link from
        // button to routine is covered too. Exact counts also catch a routine that runs twice.
        QTest::mouseClick(f.app->quit_button(), Qt::LeftButton);
        QTest::mouseClick(f.app->hide_button(), Qt::LeftButton);
        QCOMPARE(quits, 1);
        QCOMPARE(hides, 1);
    }

    void the_close_button_runs_the_bound_routine() {
        Fixture f;
        int closes = 0;
        f.app->set_close_callback([&] { ++closes; });
        f.app->close();
        // Waits because the routine need not have run by the time close() returns.
        QVERIFY(trovalen::test::wait_until([&] { return closes == 1; }, 2000));
        // The routine decides what becomes of the window; the close itself does not hide it.
        QVERIFY(f.app->isVisible());
    }

    void the_focus_guard_moves_focus_off_the_navigation_only_during_a_run() {
        Fixture f;
        f.app->activateWindow();
        // A widget gets the application's focus only while its window is active, so without this
        // wait the focusWidget() checks below would prove nothing.
        QVERIFY(QTest::qWaitForWindowActive(f.app.get()));
        QPushButton* nav = f.app->nav_button("logs");
        nav->setFocusPolicy(Qt::StrongFocus);

        // No run: focus changes never move the focus.
        nav->setFocus();
        // One synthetic event serves for the three cases; what differs is the flag and which
        // widget holds the focus.
        QEvent activate(QEvent::WindowActivate);
        QApplication::sendEvent(f.app.get(), &activate);
        // Gives a focus change that is put off to the event loop time to happen, so a pass means
        // the focus really stayed.
        QTest::qWait(30);
        QCOMPARE(QApplication::focusWidget(), nav);

        // A run going: the window regaining the focus sends it to the content area.
        f.app->set_engine_running(true);
        nav->setFocus();
        QApplication::sendEvent(f.app.get(), &activate);
        QTest::qWait(30);
        QCOMPARE(QApplication::focusWidget(), f.app->content_area());

        // Focus elsewhere is left alone.
        f.app->hide_button()->setFocusPolicy(Qt::StrongFocus);
        f.app->hide_button()->setFocus();
        QApplication::sendEvent(f.app.get(), &activate);
        QTest::qWait(30);
        QCOMPARE(QApplication::focusWidget(), f.app->hide_button());
        f.app->set_engine_running(false);
    }

    void colours_follow_the_appearance() {
        Fixture f;
        // Applied after the window is built: existing widgets have to be restyled, not just those
        // created later.
        apply_appearance("light");
        QVERIFY(f.app->running_indicator()->styleSheet().contains(QStringLiteral("#146635")));
        QVERIFY(f.app->nav_button("sets")->styleSheet().contains(QStringLiteral("#bfbfbf")));
        apply_appearance("dark");
        QVERIFY(f.app->running_indicator()->styleSheet().contains(QStringLiteral("#27ae60")));
        QVERIFY(f.app->nav_button("sets")->styleSheet().contains(QStringLiteral("#404040")));
        // An unknown name leaves dark in force here.
        apply_appearance("nonsense");
        QCOMPARE(appearance_mode(), std::string("dark"));
    }
};

// Supplies the QApplication that widgets need. The moc include below is required because the test
// class is declared in a source file.
QTEST_MAIN(AppTest)
#include "app_test.moc"
