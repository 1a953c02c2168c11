// Not a check: with TROVALEN_SCREENSHOT_DIR set, and run under Xvfb for real window drawing,
// saves the README's pictures of the window with real-world data: long set names and paths at
// the window's minimum width, the editor with a long source, the keyboard focus, the Schedule,
// Settings and Run pages with the sidebar at the window's smallest, and the whole screen (for
// runs with QT_SCALE_FACTOR=2). Without the variable every case is skipped.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

#include "core/config/config.h"
#include "ui/shell/app.h"
#include "ui/style/theme.h"
#include "ui/views/run_view.h"
#include "ui/views/schedule_view.h"
#include "ui/views/set_edit_dialog.h"
#include "ui/views/sets_view.h"
#include "ui_test_support.h"

using namespace trovalen;
using namespace trovalen::ui;

namespace {

// This name is wider than a set card has room for at the window's minimum width, so the pictures
// show what the page does with text that does not fit.
const QString LONG_NAME = "Family photos and scanned documents from the old laptop";
// The two literals join into one path without a break. It is the first set's destination here, and
// with "/Originals" added it becomes a source in the editor picture.
const std::string LONG_PATH =
    "/media/ana/EXTERNAL-BACKUP-DRIVE-4TB/Archives/2026/Family/Scanned_Documents_and_Photos_"
    "from_the_old_Windows_laptop_before_it_was_retired";

// The order matters to the callers. The editor and focus pictures take the front set, which has
// the long name, two sources and a next run, and the Schedule picture uses the set at index 1. The
// third set has no last or next run given here.
std::vector<BackupSet> long_sets() {
    BackupSet first =
        test::make_set(LONG_NAME.toStdString(), "/home/ana/Pictures", LONG_PATH, "incremental");
    first.sources.push_back("/home/ana/Documents/Scans/Receipts_and_Tax_Papers_2019-2026");
    first.active = true;
    first.background_run = true;
    first.enabled = true;
    first.next_run = "2026-12-21T02:00:00";
    first.last_run = "2026-12-20T02:00:41";
    BackupSet second =
        test::make_set("Work projects, client deliverables and the shared design assets folder",
                       "/home/ana/src", "/mnt/nas/backups/work", "sync");
    second.active = true;
    second.last_run = "2026-12-19T18:12:00";
    BackupSet third = test::make_set("Music", "/home/ana/Music", "/mnt/nas/music", "full");
    return {first, second, third};
}

}  // namespace

// Each picture is taken in the same way: set the appearance, open a window on sample sets, bring
// it to the wanted state, let the event loop run, then save what is drawn.
class ScreenshotsTest : public QObject {
    Q_OBJECT

private:
    // The folder the pictures go to, read again before each test function.
    QString _out;
    // Owns the window together with the config it shows, so a pointer to the app or one of its
    // views is valid only until this is reset.
    std::unique_ptr<test::WindowFixture> _window;

    // The optional prefix lets several runs share one folder. With the folder /tmp/shots, the
    // prefix "x2_" and the name "focus_ring_dark", the result is
    // /tmp/shots/x2_focus_ring_dark.png. An unset prefix adds nothing.
    QString file(const QString& name) const {
        const QString prefix = qEnvironmentVariable("TROVALEN_SCREENSHOT_PREFIX");
        return _out + "/" + prefix + name + ".png";
    }

    // The sets are added before the page is shown, so it is asked for with them already in the
    // config. A failed QVERIFY leaves this helper only: the test is marked as failed, but its
    // caller carries on.
    void open_window(const std::vector<BackupSet>& sets) {
        _window = std::make_unique<test::WindowFixture>("log.txt");
        for (const BackupSet& set : sets) {
            QVERIFY(_window->config.add_set(set));
        }
        _window->app->show_view("sets");
    }

private slots:
    // QtTest calls this before each test function, and a QSKIP here skips that function's body, so
    // the test functions need no check of their own.
    void init() {
        _out = qEnvironmentVariable("TROVALEN_SCREENSHOT_DIR");
        if (_out.isEmpty()) {
            QSKIP("TROVALEN_SCREENSHOT_DIR is not set");
        }
        test::headless_message_boxes();
    }
    // A failed QVERIFY returns from a test before its own reset. This closes the window that would
    // then be left open.
    void cleanup() { _window.reset(); }

    void long_names_at_minimum_width() {
        for (const char* mode : {"dark", "light"}) {
            // The appearance is applied before the window is built, so its widgets are created
            // under the mode being pictured.
            apply_appearance(mode);
            open_window(long_sets());
            App& app = *_window->app;
            app.resize(app.minimumSize());
            app.move(0, 0);
            // Runs the event loop for a while, so that the pending resize, layout and paint events
            // are handled before the window is grabbed.
            QTest::qWait(300);
            QVERIFY(app.grab().save(file(QString("sets_long_names_") + mode)));
            // Closed before the next round because open_window() builds the new fixture before the
            // assignment releases the old one. Without this, two windows would exist for a moment.
            _window.reset();
        }
    }

    void editor_with_long_source() {
        for (const char* mode : {"dark", "light"}) {
            apply_appearance(mode);
            open_window(long_sets());
            const BackupSet set = _window->config.get_sets().front();
            BackupSet edited = set;
            // Put in front of the two sources the set already has, so the long path is the first
            // entry of the list.
            edited.sources.insert(edited.sources.begin(), LONG_PATH + "/Originals");
            // The change has to be in the config first, because the editor is then opened by id
            // and not with this copy.
            QVERIFY(_window->config.update_set(edited));
            _window->app->sets_view()->edit_set(set.id);
            SetEditDialog* editor = _window->app->sets_view()->editor();
            QVERIFY(editor != nullptr);
            QTest::qWait(300);
            QVERIFY(editor->grab().save(file(QString("editor_long_source_") + mode)));
            // The editor belongs to the window's sets view, so it is closed while that view still
            // exists.
            editor->close();
            _window.reset();
        }
    }

    void focus_ring() {
        for (const char* mode : {"dark", "light"}) {
            apply_appearance(mode);
            open_window(long_sets());
            App& app = *_window->app;
            app.resize(1150, 720);
            app.activateWindow();
            // Qt gives keyboard focus only to a widget in the active window, so the window is
            // activated before the button is asked to take focus.
            QApplication::setActiveWindow(&app);
            QTest::qWait(200);
            QWidget* card = app.sets_view()->card(_window->config.get_sets().front().id);
            QVERIFY(card != nullptr);
            auto* edit = card->findChild<QPushButton*>("edit_button");
            QVERIFY(edit != nullptr);
            // The Tab reason makes this count as focus reached from the keyboard and not by a
            // mouse click, which is the case the picture is meant to show.
            edit->setFocus(Qt::TabFocusReason);
            QTest::qWait(300);
            QVERIFY(app.grab().save(file(QString("focus_ring_") + mode)));
            _window.reset();
        }
    }

    // Last runs that went well, with errors and wrong, sets that will not run by themselves,
    // and a copy of a set with a long name: the sets page and the schedule page. The sets are
    // written into the file as a user's would be, so that any version of the window reads them.
    void outcomes_and_not_active() {
        // Builds a stored set with only its basic fields; the callers add schedule and result
        // fields as they need them. For example, the id "a1" and the name "Documents" give the
        // source /home/ana/Documents and the destination /media/backup/a1.
        const auto set = [](const char* id, const char* name, const char* mode, bool active) {
            Json object = Json::object();
            object["id"] = id;
            object["name"] = name;
            object["sources"] = Json::array({std::string("/home/ana/") + name});
            object["destination"] = std::string("/media/backup/") + id;
            object["mode"] = mode;
            object["active"] = active;
            return object;
        };
        const auto result = [](const char* at, const char* outcome, int errors) {
            return Json{{"at", at}, {"outcome", outcome}, {"errors", errors}};
        };
        Json sets = Json::array();
        Json documents = set("a1", "Documents", "incremental", true);
        documents["enabled"] = true;
        documents["next_run"] = "2030-12-21T02:00:00";
        documents["last_run"] = "2026-12-20T02:00:41";
        documents["last_result"] = result("2026-12-20T02:00:41", "completed", 0);
        sets.push_back(documents);
        Json photos = set("a2", "Photos", "sync", true);
        photos["last_run"] = "2026-12-19T21:30:05";
        photos["last_result"] = result("2026-12-20T21:30:12", "with_errors", 3);
        sets.push_back(photos);
        Json projects = set("a3", "Projects archive", "full", true);
        projects["enabled"] = true;
        projects["schedule"] = Json{{"type", "weekly"}, {"time", "18:00"}, {"days", {4}}};
        projects["next_run"] = "2030-12-25T18:00:00";
        projects["last_run"] = "2026-11-30T18:12:00";
        projects["last_result"] = result("2026-12-18T18:00:03", "failed", 20);
        sets.push_back(projects);
        // This set is enabled and has a next run but is not active, so it shows how the pages
        // present a schedule that will not start by itself.
        Json music = set("a4", "Music", "full", false);
        music["enabled"] = true;
        music["next_run"] = "2026-12-20T02:00:00";
        sets.push_back(music);
        const std::string long_name =
            "Family photos and scanned documents from the old laptop, sorted by year and by the "
            "people in them";
        sets.push_back(set("a5", long_name.c_str(), "full", false));
        // The joined string is a temporary that lives until the end of this statement. That is
        // long enough, because the lambda copies the characters into the Json object.
        sets.push_back(set("a6", (long_name + " 2026-12-20 14:07").c_str(), "full", false));
        // An unset variable, or one that is not a whole number, reads as 0 and counts as not
        // scaled. Thus "2" gives true, while "1" and "1.5" give false.
        const bool scaled = qEnvironmentVariableIntValue("QT_SCALE_FACTOR") > 1;
        for (const char* mode : {"dark", "light"}) {
            apply_appearance(mode);
            // The window starts without sets. They arrive through the config file written below.
            open_window({});
            App& app = *_window->app;
            const std::string path = _window->config.file_path();
            Json stored = Json::object();
            stored["version"] = 1;
            // The stored theme names the mode applied above, so the file read back by the window
            // asks for the look being pictured.
            stored["settings"] =
                Json{{"theme", mode}, {"log_file_path", "/tmp/trovalen-shots.log"}};
            stored["backup_sets"] = sets;
            test::write_file(test::from_utf8(path), stored.dump(2));
            // The config has to read the new file before the views are refreshed, since they would
            // otherwise redraw the empty list.
            _window->config.reload_if_changed();
            app.refresh_all_views();
            const QSize screen = app.screen()->availableSize();
            app.move(0, 0);
            // Fills the available screen but does not go below the window's minimum. With a
            // minimum width of 1100 on a screen 1000 wide, the window is asked to be 1100 wide.
            app.resize(std::max(app.minimumWidth(), screen.width()),
                       std::max(app.minimumHeight(), screen.height()));
            // The top of the sets page, its bottom (the copy of a long name), the schedule.
            for (const char* shot : {"outcomes_", "duplicate_", "schedule_not_active_"}) {
                // As a std::string the name is compared by its characters below; two const char
                // pointers would be compared by address.
                const std::string name = shot;
                app.show_view(name == "schedule_not_active_" ? "schedule" : "sets");
                QTest::qWait(200);
                if (name == "duplicate_") {
                    QScrollBar* bar =
                        app.sets_view()->findChild<QScrollArea*>()->verticalScrollBar();
                    // The scroll bar knows its maximum only after the page has been laid out, so
                    // this comes after the first wait. The second wait lets the scrolled page be
                    // drawn.
                    bar->setValue(bar->maximum());
                }
                QTest::qWait(300);
                const QString path = file(QString::fromStdString(name) + mode);
                // In a scaled run the whole screen is captured as shown, while otherwise the
                // window alone is rendered into the picture.
                QVERIFY(scaled ? app.screen()->grabWindow(0).save(path) : app.grab().save(path));
            }
            _window.reset();
        }
    }

    // The Schedule page with a long name in its table and editor, Settings, and a run's tiles
    // with their longest values beside the sidebar's running indicator, each at the window's
    // smallest size on this screen.
    void pages_at_the_smallest_window() {
        for (const char* mode : {"dark", "light"}) {
            apply_appearance(mode);
            std::vector<BackupSet> sets = long_sets();
            // In long_sets() this set is active but has no schedule turned on. Enabling it gives
            // the schedule editor a set with a next run to show.
            sets[1].enabled = true;
            sets[1].next_run = "2026-12-22T02:00:00";
            open_window(sets);
            App& app = *_window->app;
            app.resize(app.minimumSize());
            app.move(0, 0);
            app.show_view("schedule");
            app.schedule_view()->select_set(sets[1].id);
            QTest::qWait(300);
            QVERIFY(app.grab().save(file(QString("pages_schedule_") + mode)));
            app.show_view("settings");
            QTest::qWait(300);
            QVERIFY(app.grab().save(file(QString("pages_settings_") + mode)));
            app.show_view("run");
            app.set_engine_running(true);
            RunView* run = app.run_view();
            // The texts are set by hand, so the tiles hold wide values without a backup having to
            // reach such numbers.
            run->files_tile()->setText("1,234,567 / 9,876,543");
            run->size_tile()->setText("268.1 KB / 1023.9 GB");
            run->speed_tile()->setText("112.4 MB/s");
            run->eta_tile()->setText("2:41:07");
            QTest::qWait(300);
            QVERIFY(app.grab().save(file(QString("pages_run_") + mode)));
            // Set back before the window is reset, so that it is not closed while marked as
            // running.
            app.set_engine_running(false);
            _window.reset();
        }
    }

    // The whole screen, so that a window larger than the screen shows as cut off.
    void whole_screen() {
        // The loop has one entry but keeps the shape of the other tests, so the mode still ends
        // the file name and a second one can be added here.
        for (const char* mode : {"dark"}) {
            apply_appearance(mode);
            open_window(long_sets());
            App& app = *_window->app;
            QTest::qWait(300);
            QScreen* screen = app.screen();
            // Window 0 stands for the whole screen, so what surrounds the window is captured too.
            QVERIFY(screen->grabWindow(0).save(file(QString("screen_") + mode)));
            _window->app->sets_view()->new_set();
            QTest::qWait(300);
            QVERIFY(screen->grabWindow(0).save(file(QString("screen_editor_") + mode)));
            _window->app->sets_view()->editor()->close();
            _window.reset();
        }
    }
};

// Supplies main(), which creates the QApplication and runs the private slots as tests, with init()
// and cleanup() around each.
QTEST_MAIN(ScreenshotsTest)
#include "screenshots_test.moc"
