// The settings page inside the real window, on a real store and the real log-on entry (the
// desktop's autostart folder under this test's private XDG_CONFIG_HOME, the current user's Run
// value on Windows): filling, saving with
// its refusals and failures, the log-on switch, and the configuration's export and import.
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>
#include <filesystem>
#include <memory>

#include "autostart_entry.h"
#include "core/config/config.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "ui/shell/app.h"
#include "ui/shell/message_box.h"
#include "ui/style/theme.h"
#include "ui/views/schedule_view.h"
#include "ui/views/sets_view.h"
#include "ui/views/settings_view.h"
#include "ui/widgets/segmented_choice.h"
#include "ui/widgets/switch_widget.h"
#include "ui_test_support.h"

using namespace trovalen;
using namespace trovalen::ui;
namespace mb = trovalen::ui::message_box;
namespace fs = std::filesystem;

namespace {

// Gives the titles of the recorded boxes in the order they came, so a test compares the whole
// sequence: an extra box or an absent one fails just as a wrong title does.
QStringList titles() {
    QStringList out;
    for (const auto& call : mb::calls()) {
        out << call.title;
    }
    return out;
}

}  // namespace

// Qt Test calls init before and cleanup after each test function, and again for each data row, so
// a test never sees the window or store of the one before.
class SettingsViewTest : public QObject {
    Q_OBJECT

private:
    // Rebuilt by init and dropped by cleanup. page() and config() reach through it, so nothing
    // taken from them may be kept from one test to the next.
    std::unique_ptr<trovalen::test::WindowFixture> _window;
    // Title and text of the failures that the store reports. They land here and not among the
    // recorded boxes, because init puts its own reporter in place.
    std::vector<std::pair<std::string, std::string>> _reported;

    SettingsView* page() { return _window->app->settings_view(); }
    ConfigManager& config() { return _window->config; }
    // Clears the recorded boxes once the page is open, so that titles() counts just what the test
    // does afterwards. Prepared answers and paths are set after this call.
    void show() {
        _window->app->show_view("settings");
        mb::clear();
    }
    // Writes through the store instead of the page, which lets a test plant values that the page
    // has no segment for, such as the theme "blue" or 3 turbo threads.
    void set_stored(const std::string& theme, int turbo) {
        Settings settings = config().get_settings();
        settings.theme = theme;
        settings.turbo_threads = turbo;
        QVERIFY(config().update_settings(settings));
    }
    // Reads the file with a second store, so the result shows what was really written and not what
    // the window's own store holds in memory.
    Settings on_disk() {
        ConfigManager fresh(config().file_path());
        fresh.load();
        return fresh.get_settings();
    }

private slots:
    void init() {
        // A log-on entry left by a test that stopped early would show the switch as on, so it is
        // removed before the window is built as well as in cleanup.
        trovalen::test::remove_autostart_entry();
        trovalen::test::headless_message_boxes();
        _window = std::make_unique<trovalen::test::WindowFixture>("backup_errors.log");
        _reported.clear();
        // The callback holds this, which is sound because the test object outlives each fixture it
        // builds.
        config().set_failure_reporter([this](const std::string& title, const std::string& text) {
            _reported.emplace_back(title, text);
        });
        // A fixed clock makes the date in the export's suggested file name the same on whatever
        // day the test runs. One minute before midnight, a time moved forward by an hour would
        // already give 2024-05-18 and fail the comparison.
        page()->set_clock([] { return *parse_iso(std::string_view("2024-05-17T23:59:00")); });
        // The appearance is set for the process and not for one window, so a test that ended in
        // light would otherwise hand that on to the next.
        apply_appearance("dark");
    }
    void cleanup() {
        _window.reset();
        trovalen::test::remove_autostart_entry();
        apply_appearance("dark");
    }

    // Each row gives the stored values, the labels the page shows for them, and the values a save
    // without edits writes back.
    void labels_of_stored_values_data() {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<int>("turbo");
        QTest::addColumn<QString>("theme_shown");
        QTest::addColumn<QString>("turbo_shown");
        QTest::addColumn<QString>("theme_saved");
        QTest::addColumn<int>("turbo_saved");
        QTest::newRow("light, 4") << "light" << 4 << "Light"
                                  << "4 Threads"
                                  << "light" << 4;
        QTest::newRow("system, 8") << "system" << 8 << "System"
                                   << "8 Threads"
                                   << "system" << 8;
        // Neither value is on offer, so the page falls back to Dark and Off, and an untouched save
        // then replaces "blue" and 3 on disk with "dark" and 0.
        QTest::newRow("unknown values") << "blue" << 3 << "Dark"
                                        << "Off"
                                        << "dark" << 0;
    }
    void labels_of_stored_values() {
        QFETCH(QString, theme);
        QFETCH(int, turbo);
        QFETCH(QString, theme_shown);
        QFETCH(QString, turbo_shown);
        QFETCH(QString, theme_saved);
        QFETCH(int, turbo_saved);
        set_stored(theme.toStdString(), turbo);
        show();
        QCOMPARE(page()->theme_choice()->value(), theme_shown);
        QCOMPARE(page()->turbo_choice()->value(), turbo_shown);
        QCOMPARE(page()->log_entry()->text(), QString::fromStdString(_window->log_path));
        // Nothing was edited, so what reaches the disk is read back from the labels: "4 Threads"
        // has to become 4 again, and a stored 3 that is shown as Off becomes 0.
        page()->save_button()->click();
        QCOMPARE(titles(), QStringList{"Saved"});
        QCOMPARE(QString::fromStdString(on_disk().theme), theme_saved);
        QCOMPARE(on_disk().turbo_threads, turbo_saved);
        // A label outside the known choices counts as 0, the same value as Off. It does not get
        // its number read out of the text.
        QCOMPARE(turbo_threads("16 Threads"), 0);
    }

    // A theme click applies and stores the theme at once, and only the theme: the page shown
    // again shows what is on screen, and a log path another process stored meanwhile stays.
    void a_theme_applies_and_is_stored_at_once() {
        show();
        // A second store on the same file plays the other process. It changes the log path after
        // the page was filled, so a click that wrote back the page's older path would fail the
        // check on outside_log.
        ConfigManager other(config().file_path());
        other.load();
        const std::string outside_log = _window->dir.str("outside.log");
        QVERIFY(other.modify_settings(
            [&](Settings& settings) { settings.log_file_path = outside_log; }));
        page()->theme_choice()->segment("Light")->click();
        QCOMPARE(appearance_mode(), std::string("light"));
        QCOMPARE(on_disk().theme, std::string("light"));
        QCOMPARE(on_disk().log_file_path, outside_log);
        // The page is filled anew here. Had the click changed the screen without storing the
        // theme, this would bring Dark back.
        show();
        QCOMPARE(page()->theme_choice()->value(), QString("Light"));
        QCOMPARE(appearance_mode(), std::string("light"));
        // A full save right after a theme click must keep the clicked theme, not the "light" that
        // the page was last filled with.
        page()->theme_choice()->segment("System")->click();
        page()->save_button()->click();
        QCOMPARE(on_disk().theme, std::string("system"));
        QCOMPARE(appearance_mode(), std::string("system"));
    }

    // Leaving the page with edits not saved asks first; No (the default) stays, Yes leaves and
    // throws the edits away. Without edits, or by a run the program starts, nothing is asked.
    void leaving_with_unsaved_edits_asks() {
        show();
        App& app = *_window->app;
        app.nav_button("sets")->click();
        QCOMPARE(app.current_view(), std::string("sets"));
        QVERIFY(mb::calls().empty());

        app.nav_button("settings")->click();
        // Kept so that the entry can be put back to its stored text further down, which leaves the
        // turbo choice as the one remaining edit.
        const QString stored = page()->log_entry()->text();
        page()->log_entry()->setText(QString::fromStdString(_window->dir.str("elsewhere.log")));
        // No answer is prepared for this question, so the page has to stay open and still hold the
        // typed path.
        app.nav_button("logs")->click();
        QCOMPARE(app.current_view(), std::string("settings"));
        QCOMPARE(mb::last_call()->title, QString("Unsaved Changes"));
        QCOMPARE(mb::last_call()->default_button, mb::Default::no);
        QCOMPARE(page()->log_entry()->text(),
                 QString::fromStdString(_window->dir.str("elsewhere.log")));

        // With the log path back at its stored text, the change to 4 Threads alone must be enough
        // to raise the question.
        page()->turbo_choice()->segment("4 Threads")->click();
        page()->log_entry()->setText(stored);
        mb::set_next_answer(true);
        app.nav_button("logs")->click();
        QCOMPARE(app.current_view(), std::string("logs"));
        // Two things are checked after Yes: leaving did not store the 4, and the page opened again
        // shows the stored Off and not the abandoned choice.
        QCOMPARE(config().get_settings().turbo_threads, 0);
        app.nav_button("settings")->click();
        QCOMPARE(page()->turbo_choice()->value(), QString("Off"));
    }

    // Entries in angle brackets stand for paths inside the fixture's folder. Qt Test calls this
    // function before init has built the window, so the test itself has to swap them for real
    // paths.
    void log_paths_that_are_refused_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("title");
        // Spaces are trimmed away first, so this counts as no path at all and gets a title of its
        // own instead of "Invalid Path".
        QTest::newRow("only spaces") << "   "
                                     << "Missing Path";
        QTest::newRow("relative") << "logs/backup.log"
                                  << "Invalid Path";
        QTest::newRow("a folder") << "<folder>"
                                  << "Invalid Path";
        // Nothing could ever be appended there: every run would lose its entries in silence.
        QTest::newRow("under a file") << "<under a file>"
                                      << "Invalid Path";
        QTest::newRow("a fifo or device") << "<not a file>"
                                          << "Invalid Path";
    }
    void log_paths_that_are_refused() {
        QFETCH(QString, entry);
        QFETCH(QString, title);
        show();
        if (entry == "<folder>") {
            entry = QString::fromStdString(_window->dir.str(""));
        } else if (entry == "<under a file>") {
            trovalen::test::write_file(_window->dir.str("plain.txt"), "a file");
            // The parent of backup.log is an ordinary file here, so no folder can be made to hold
            // the log.
            entry = QString::fromStdString(
                platform::join_path(_window->dir.str("plain.txt"), "backup.log"));
        } else if (entry == "<not a file>") {
            if (platform::running_on_windows()) {
                QSKIP("a device path is no regular file on POSIX only");
            }
            // This path exists and takes writes, so a mere attempt to open it would succeed. The
            // refusal has to come from its not being a regular file.
            entry = QStringLiteral("/dev/null");
        }
        // The theme is stored by its click; the refused save stores nothing more.
        page()->theme_choice()->segment("Light")->click();
        QCOMPARE(on_disk().theme, std::string("light"));
        // Taken after the theme click, since that click itself rewrites the file; an earlier copy
        // would differ at the end for a good reason.
        const std::string file_before = trovalen::test::read_file(config().file_path());
        // Switched on together with the bad path, so that the last check proves the order: the
        // path is judged before the log-on entry is touched.
        page()->startup_switch()->setChecked(true);
        page()->log_entry()->setText(entry);
        page()->save_button()->click();
        QCOMPARE(titles(), QStringList{title});
        QCOMPARE(mb::last_call()->kind, mb::Kind::warning);
        if (title == "Missing Path") {
            QCOMPARE(mb::last_call()->text, QString("Please enter a log file path."));
        }
        // These two cases are held to the wording of a log that cannot be written; the relative
        // path and the folder are checked by title and kind alone.
        if (entry.contains("plain.txt") || entry == "/dev/null") {
            QVERIFY2(mb::last_call()->text.startsWith("The log file cannot be written:\n"),
                     qPrintable(mb::last_call()->text));
        }
        QCOMPARE(trovalen::test::read_file(config().file_path()), file_before);
        QVERIFY(!trovalen::test::autostart_entry_exists());
    }

    void a_path_is_trimmed_and_browse_fills_the_entry() {
        show();
        const std::string chosen = platform::join_path(_window->dir.str("logs"), "chosen.log");
        mb::set_next_path(QString::fromStdString(chosen));
        page()->browse_button()->click();
        const mb::Call dialog = mb::calls().at(0);
        QCOMPARE(dialog.kind, mb::Kind::save_file);
        QCOMPARE(dialog.title, QString("Choose log file location"));
        // For a file dialog the recorded text is the file name it suggests.
        QCOMPARE(dialog.text, QString("backup_errors.log"));
        QCOMPARE(page()->log_entry()->text(), QString::fromStdString(chosen));
        QCOMPARE(config().get_settings().log_file_path, _window->log_path);  // not yet stored

        mb::set_next_path(QString());
        // Cancelling must leave the earlier choice in the entry and not empty it.
        page()->browse_button()->click();  // cancelled
        QCOMPARE(page()->log_entry()->text(), QString::fromStdString(chosen));

        // Padded with spaces in front and a space and a tab behind; just the path between them may
        // reach the disk.
        page()->log_entry()->setText(QString::fromStdString("  " + chosen + " \t"));
        page()->save_button()->click();
        QCOMPARE(on_disk().log_file_path, chosen);
    }

    void the_startup_switch_writes_and_removes_the_entry() {
        // Makes sure that the view opened by name is the object the tests click on. The cast is
        // there because QCOMPARE wants both sides of one type.
        QCOMPARE(_window->app->view("settings"), static_cast<View*>(page()));
        show();
        QVERIFY(!page()->startup_switch()->isChecked());
        const QString caption = page()->startup_switch()->text();
        QCOMPARE(caption, platform::running_on_windows() ? QString("Run on Windows startup")
                                                         : QString("Start Trovalen when I log in"));

        page()->startup_switch()->click();
        page()->save_button()->click();
        QCOMPARE(titles(), QStringList{"Saved"});
        QVERIFY(trovalen::test::autostart_entry_starts(platform::executable_path(), "--minimized"));

        // The page has to read the entry back as on. The click then turns it off, which sends the
        // next save down the removing path.
        show();
        QVERIFY(page()->startup_switch()->isChecked());
        page()->startup_switch()->click();
        page()->save_button()->click();
        QVERIFY(!trovalen::test::autostart_entry_exists());
        // Off with no entry at all: nothing to remove, and no failure either.
        mb::clear();
        page()->save_button()->click();
        QCOMPARE(titles(), QStringList{"Saved"});
    }

    void another_programs_entry_shows_on_and_is_replaced_on_save() {
        // Planted before the page is shown, so that filling the page finds it.
        const std::string other = trovalen::test::write_foreign_autostart_entry();
        show();
        QVERIFY(page()->startup_switch()->isChecked());
        // The switch is not touched. A save with it on writes this program's own entry even though
        // the page already showed on.
        page()->save_button()->click();
        QVERIFY(!trovalen::test::autostart_entry_mentions(other));
        QVERIFY(trovalen::test::autostart_entry_starts(platform::executable_path(), "--minimized"));

        // An entry the desktop skips shows off.
        if (!trovalen::test::write_skipped_autostart_entry()) {
            QSKIP("this system's log-on entries cannot be skipped by the desktop");
        }
        show();
        QVERIFY(!page()->startup_switch()->isChecked());
    }

    void saved_is_said_only_when_everything_was_stored() {
        show();
        // The configuration cannot be written: its own box, and no "Saved".
        // (A folder in the way of the file: every save writes a temporary file of its own, so
        // none can be blocked by name.)
        const std::string blocker = config().file_path();
        // The file goes first because a folder cannot be made under a name that is taken, and the
        // inner x keeps the folder from being empty.
        fs::remove(blocker);
        fs::create_directories(blocker + "/x");
        page()->turbo_choice()->segment("2 Threads")->click();
        page()->save_button()->click();
        // One failed save makes one report, and it arrives through the store's reporter, so
        // titles() is looked at just for the absence of "Saved".
        QCOMPARE(_reported.size(), 1u);
        QCOMPARE(_reported[0].first, std::string("Settings Error"));
        QVERIFY(!titles().contains("Saved"));
        // Clears the way for the second save. The page still holds 2 Threads from the click above.
        fs::remove_all(blocker);

        // The log-on entry cannot be written: "Startup Error", no "Saved", settings stored.
        mb::clear();
        if (!trovalen::test::block_autostart_entry()) {
            QSKIP("nothing can be put in the way of this system's log-on entry");
        }
        page()->startup_switch()->setChecked(true);
        page()->save_button()->click();
        QCOMPARE(titles(), QStringList{"Startup Error"});
        QVERIFY(mb::last_call()->text.startsWith("Could not update startup setting:\n"));
        // The 2 can come from the second save alone, as the first one had a folder in its way. So
        // the settings are kept even when the log-on entry fails.
        QCOMPARE(on_disk().turbo_threads, 2);
        trovalen::test::remove_autostart_entry();
    }

    void export_writes_the_configuration_to_the_chosen_file() {
        show();
        const std::string dest = platform::join_path(_window->dir.str("exports"), "backup.json");
        // The folder is made beforehand because the export writes the file and no folders; the
        // "missing" folder further down is what makes the second export fail.
        fs::create_directories(fs::path(dest).parent_path());
        mb::set_next_path(QString::fromStdString(dest));
        page()->export_button()->click();
        QCOMPARE(mb::calls().at(0).title, QString("Export Config"));
        QCOMPARE(mb::calls().at(0).text, QString("backup_config_2024-05-17.json"));
        QCOMPARE(mb::last_call()->title, QString("Export"));
        QCOMPARE(mb::last_call()->text, QString::fromStdString("Config exported to:\n" + dest));
        // The export must match the stored file byte for byte, not merely hold equal values.
        QCOMPARE(trovalen::test::read_file(dest), trovalen::test::read_file(config().file_path()));

        // Allowed while a run goes; a destination that cannot be written is reported.
        _window->app->set_engine_running(true);
        mb::clear();
        mb::set_next_path(QString::fromStdString(_window->dir.str("missing/backup.json")));
        page()->export_button()->click();
        QCOMPARE(mb::last_call()->title, QString("Export Failed"));
        QVERIFY(mb::last_call()->text.startsWith("Could not export config:\n"));
        _window->app->set_engine_running(false);
    }

    void import_replaces_everything_and_refreshes_the_window() {
        // The file to import: another store's, with its own set and settings.
        const std::string source = _window->dir.str("other/backup_config.json");
        {
            ConfigManager other(source);
            Settings settings;
            settings.theme = "light";
            settings.log_file_path = _window->dir.str("other.log");
            settings.turbo_threads = 8;
            QVERIFY(other.update_settings(settings));
            BackupSet set = BackupSet::make_new();
            set.name = "Imported";
            QVERIFY(other.add_set(set));
        }
        BackupSet old = BackupSet::make_new();
        // This set exists in the window's store alone. Its row has to vanish below, which tells a
        // replacement from a merge.
        QVERIFY(config().add_set(old));
        show();
        // Visiting the schedule first gives that view the old set, so the checks on its rows show
        // that the import refreshes a view that was filled before.
        _window->app->show_view("schedule");
        _window->app->show_view("settings");
        mb::clear();

        mb::set_next_path(QString::fromStdString(source));
        mb::set_next_answer(true);
        page()->import_button()->click();
        // The first two share a title: the file dialog, then the question whether to go on. The
        // third reports the success.
        QCOMPARE(titles(), QStringList({"Import Config", "Import Config", "Import"}));
        QCOMPARE(mb::last_call()->text, QString("Config imported successfully."));
        QCOMPARE(config().get_sets().size(), 1u);
        QCOMPARE(config().get_sets()[0].name, std::string("Imported"));
        QCOMPARE(page()->theme_choice()->value(), QString("Light"));
        QCOMPARE(page()->turbo_choice()->value(), QString("8 Threads"));
        QCOMPARE(appearance_mode(), std::string("light"));
        const std::string imported_id = config().get_sets()[0].id;
        QVERIFY(_window->app->schedule_view()->row(imported_id) != nullptr);
        QVERIFY(_window->app->schedule_view()->row(old.id) == nullptr);
        QVERIFY(_window->app->sets_view()->card(imported_id) != nullptr);
    }

    void an_import_that_does_not_happen_changes_nothing_data() {
        QTest::addColumn<QString>("case_name");
        QTest::newRow("a run is going") << "running";
        QTest::newRow("cancelled at the file dialog") << "no file";
        QTest::newRow("no at the question") << "no";
        QTest::newRow("a damaged configuration") << "bad";
        QTest::newRow("another program's JSON") << "other";
        QTest::newRow("an empty object") << "empty";
        QTest::newRow("a run starts while the question is open") << "run meanwhile";
    }
    void an_import_that_does_not_happen_changes_nothing() {
        QFETCH(QString, case_name);
        // The store needs a set of its own here; with an empty list, an import that wiped the sets
        // would go unnoticed.
        QVERIFY(config().add_set(BackupSet::make_new()));
        const std::string bad = _window->dir.str("bad.json");
        // Cut off inside the array, so it fails as JSON. The two files written next do parse, and
        // have to be refused for what they hold.
        trovalen::test::write_file(bad, "{\"backup_sets\": [");
        const std::string other =
            _window->dir.str(case_name == "empty" ? "empty.json" : "tsconfig.json");
        trovalen::test::write_file(
            other, case_name == "empty" ? "{}" : "{\"compilerOptions\": {\"strict\": true}}");
        const std::string source = _window->dir.str("good.json");
        {
            ConfigManager good(source);
            QVERIFY(good.add_set(BackupSet::make_new()));
        }
        show();
        const std::string file_before = trovalen::test::read_file(config().file_path());
        const auto sets_before = config().get_sets();
        QStringList expected;
        if (case_name == "running") {
            _window->app->set_engine_running(true);
            // A single box: while a run goes, the import is refused before the file dialog opens.
            expected = {"Backup Running"};
        } else if (case_name == "no file") {
            mb::set_next_path(QString());
            expected = {"Import Config"};
        } else if (case_name == "no") {
            mb::set_next_path(QString::fromStdString(source));
            mb::set_next_answer(false);
            expected = {"Import Config", "Import Config"};
        } else if (case_name == "run meanwhile") {
            // A good file, and yes to the question; but a scheduled run began while it was open.
            const std::string good = _window->dir.str("good/backup_config.json");
            ConfigManager(good).load();
            mb::set_next_path(QString::fromStdString(good));
            // "Import Config" appears once here and not twice as in the "no" case, because the
            // question is a real box this time and headless mode is off while it is open.
            expected = {"Import Config", "Backup Running"};
        } else {
            // Refused before the question: answering it could only replace every set.
            mb::set_next_path(QString::fromStdString(case_name == "bad" ? bad : other));
            mb::set_next_answer(true);
            expected = {"Import Config", "Import Failed"};
        }
        // Declared outside the branch so that it is still alive during the click below, which
        // blocks until the question is answered.
        QTimer answer;
        if (case_name == "run meanwhile") {
            mb::set_headless(false);
            answer.setInterval(10);
            // The question runs its own event loop inside the click, and this timer fires in that
            // loop. It looks every 10 ms and returns until a visible message box is the active
            // modal window.
            connect(&answer, &QTimer::timeout, this, [&] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                if (box == nullptr || !box->isVisible()) {
                    return;
                }
                // Stopped first, so that no further tick can act on a later box.
                answer.stop();
                // The order matters: the run begins while the question is still open, headless
                // mode returns so that the refusal is recorded and does not block, and only then
                // does Yes close the question.
                _window->app->set_engine_running(true);
                mb::set_headless(true);
                box->button(QMessageBox::Yes)->click();
            });
            answer.start();
        }
        page()->import_button()->click();
        mb::set_headless(true);
        QCOMPARE(titles(), expected);
        if (case_name == "running" || case_name == "run meanwhile") {
            QCOMPARE(mb::last_call()->text,
                     QString("Cannot import config while a backup is in progress."));
        }
        if (case_name == "bad") {
            QVERIFY(mb::last_call()->text.startsWith("Could not import config:\n"));
            QVERIFY(mb::last_call()->text.contains(QString::fromStdString(bad)));
        }
        // Both files are sound JSON, so the message must say that this is no configuration, name
        // the file, and state that the current one is kept.
        if (case_name == "other" || case_name == "empty") {
            QCOMPARE(mb::last_call()->text,
                     QString::fromStdString("Could not import config:\n" + other +
                                            " is not a Trovalen configuration; the current "
                                            "configuration is untouched."));
        }
        // File and memory are compared separately, since an import could spoil one and leave the
        // other as it was.
        QCOMPARE(trovalen::test::read_file(config().file_path()), file_before);
        QCOMPARE(config().get_sets(), sets_before);
        _window->app->set_engine_running(false);
    }
};

// The Q_OBJECT class is defined in this .cpp, so its moc output has to be included after the
// class, or the meta-object code would be absent at link time.
QTEST_MAIN(SettingsViewTest)
#include "settings_view_test.moc"
