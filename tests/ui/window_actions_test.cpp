// What the window's actions do to the user's data: a question whose yes destroys or replaces
// something takes Enter as No, and every store operation changes only the fields of its own
// action, so that what another process (trovalen-cli, a second window) wrote meanwhile stays.
#include <QLineEdit>
#include <QtTest>
#include <functional>

#include "core/config/config.h"
#include "core/schedule/scheduler_manager.h"
#include "ui/shell/app.h"
#include "ui/views/logs_view.h"
#include "ui/views/schedule_view.h"
#include "ui/views/set_edit_dialog.h"
#include "ui/views/sets_view.h"
#include "ui/views/settings_view.h"
#include "ui/widgets/switch_widget.h"
#include "ui_test_support.h"

using namespace trovalen;
using namespace trovalen::ui;
namespace mb = trovalen::ui::message_box;

namespace {

const std::string CLI_LAST_RUN = "2026-12-30T10:15:00";

}  // namespace

class WindowActionsTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::WindowFixture> _window;
    std::unique_ptr<SchedulerManager> _scheduler;

    App& app() { return *_window->app; }
    ConfigManager& config() { return _window->config; }

    // The set as a fresh store reads it from the file now.
    std::optional<BackupSet> on_disk(const std::string& id) {
        ConfigManager fresh(config().file_path());
        fresh.load();
        return fresh.get_set_by_id(id);
    }

    BackupSet add_set(const std::string& name) {
        BackupSet set = test::make_set(name, _window->dir.str("photos"), _window->dir.str("dest"));
        set.active = true;
        if (!config().add_set(set)) {
            qFatal("the test configuration could not be saved");
        }
        app().refresh_all_views();
        return set;
    }

    // A real box is shown for the action; the key answers it. What the box offered as default.
    QString press_at(Qt::Key key, const std::function<void()>& action) {
        mb::set_headless(false);
        test::NextBoxKey enter(key);
        action();
        mb::set_headless(true);
        return enter.pressed ? enter.default_button : QStringLiteral("(no box)");
    }

private slots:
    void init() {
        test::headless_message_boxes();
        _window = std::make_unique<test::WindowFixture>("log.txt");
        // Not started: only its clock and next-run computation are used.
        _scheduler = std::make_unique<SchedulerManager>(config(), [](const std::string&) {});
        app().set_scheduler(_scheduler.get());
    }
    void cleanup() {
        _window.reset();
        _scheduler.reset();
    }

    void enter_or_escape_at_a_destroying_question_keeps_everything_data() {
        QTest::addColumn<QString>("question");
        QTest::addColumn<int>("key");
        for (const auto& [key, key_name] :
             {std::pair{Qt::Key_Return, "Enter"}, std::pair{Qt::Key_Escape, "Escape"}}) {
            QTest::addRow("%s at clear the log", key_name) << "Clear Log" << int(key);
            QTest::addRow("%s at import a configuration", key_name) << "Import Config" << int(key);
            QTest::addRow("%s at saving sources of the same name", key_name)
                << "Duplicate Folder Names" << int(key);
        }
    }
    void enter_or_escape_at_a_destroying_question_keeps_everything() {
        QFETCH(QString, question);
        QFETCH(int, key);
        const BackupSet kept = add_set("Kept");
        const std::string log_text = "[2026-12-30 10:00:00] Kept: a line worth keeping\n";
        test::write_file(_window->log_path, log_text);
        const std::string other = _window->dir.str("other/backup_config.json");
        {
            ConfigManager replacement(other);
            replacement.load();
        }
        const std::string file_before = test::read_file(config().file_path());

        QString default_button;
        if (question == "Clear Log") {
            app().show_view("logs");
            default_button = press_at(Qt::Key(key), [&] { app().logs_view()->clear_log(); });
            app().logs_view()->clear_log();  // once more through the seam, which records it
        } else if (question == "Import Config") {
            app().show_view("settings");
            mb::set_next_path(QString::fromStdString(other));
            default_button =
                press_at(Qt::Key(key), [&] { app().settings_view()->import_config(); });
            mb::set_next_path(QString::fromStdString(other));
            app().settings_view()->import_config();
        } else {
            app().sets_view()->new_set();
            SetEditDialog* editor = app().sets_view()->editor();
            QVERIFY(editor != nullptr);
            editor->name_entry()->setText("Two albums");
            for (const char* folder : {"a/Album", "b/Album"}) {
                mb::set_next_path(QString::fromStdString(_window->dir.str(folder)));
                editor->add_source();
            }
            editor->destination_entry()->setText(QString::fromStdString(_window->dir.str("d")));
            default_button = press_at(Qt::Key(key), [&] { editor->save(); });
            QVERIFY2(app().sets_view()->editor() == editor && editor->isVisible(),
                     "the editor stays open for the user to change the sources");
            editor->save();
            editor->cancel();
        }

        QCOMPARE(default_button, QStringLiteral("No"));
        QCOMPARE(mb::calls().back().title, question);
        QCOMPARE(mb::calls().back().default_button, mb::Default::no);
        QCOMPARE(test::read_file(_window->log_path), log_text);
        QCOMPARE(test::read_file(config().file_path()), file_before);
        QCOMPARE(config().get_sets().size(), std::size_t{1});
        QCOMPARE(config().get_sets()[0].id, kept.id);
    }

    // The window's copy of the set is older than the file: a run of trovalen-cli (another
    // store on the same file) has recorded its last run since. Each action stores its own
    // fields and leaves that last run in place.
    void window_actions_keep_what_another_process_wrote_data() {
        QTest::addColumn<QString>("action");
        QTest::newRow("Save Schedule") << "save schedule";
        QTest::newRow("the schedule table's switch") << "switch";
        QTest::newRow("the editor's Save") << "editor";
        QTest::newRow("the card's Active switch") << "active";
    }
    void window_actions_keep_what_another_process_wrote() {
        QFETCH(QString, action);
        const BackupSet set = add_set("Documents");
        app().show_view("schedule");
        app().schedule_view()->select_set(set.id);

        ConfigManager cli(config().file_path());
        cli.load();
        QVERIFY(cli.modify_set(set.id, [](BackupSet& stored) {
            stored.last_run = CLI_LAST_RUN;
            stored.sources.push_back("/added/by/cli");
        }));
        QVERIFY(!config().get_set_by_id(set.id)->last_run);  // the window has not looked yet

        std::function<void(const BackupSet&)> check;
        if (action == "save schedule") {
            app().schedule_view()->save_schedule();
            check = [](const BackupSet& stored) { QVERIFY(stored.next_run.has_value()); };
        } else if (action == "switch") {
            auto* toggle =
                app().schedule_view()->row(set.id)->findChild<SwitchWidget*>("enabled_switch");
            QVERIFY(toggle != nullptr);
            toggle->click();
            check = [](const BackupSet& stored) {
                QVERIFY(stored.enabled);
                QVERIFY(stored.next_run.has_value());
            };
        } else if (action == "editor") {
            app().show_view("sets");
            app().sets_view()->edit_set(set.id);
            SetEditDialog* editor = app().sets_view()->editor();
            QVERIFY(editor != nullptr);
            editor->name_entry()->setText("Documents and letters");
            editor->save();
            check = [](const BackupSet& stored) {
                QCOMPARE(stored.name, std::string("Documents and letters"));
                // The form showed the window's sources and stored them: the form's field wins.
                QCOMPARE(stored.sources.size(), std::size_t{1});
            };
        } else {
            app().show_view("sets");
            app().sets_view()->toggle_active(set.id, false);
            check = [](const BackupSet& stored) { QVERIFY(!stored.active); };
        }

        const std::optional<BackupSet> stored = on_disk(set.id);
        QVERIFY(stored.has_value());
        QCOMPARE(stored->last_run, std::optional<std::string>(CLI_LAST_RUN));
        check(*stored);
        // The window now shows what the file holds.
        QCOMPARE(config().get_set_by_id(set.id)->last_run,
                 std::optional<std::string>(CLI_LAST_RUN));
    }

    // A next run the scheduler wrote after the editor opened stays when the form leaves the
    // schedule switched off; switched on, the form's own next run is stored.
    void the_editor_stores_a_next_run_only_when_it_computed_one() {
        for (const bool enabled : {false, true}) {
            const BackupSet set = add_set(enabled ? "On" : "Off");
            app().sets_view()->edit_set(set.id);
            SetEditDialog* editor = app().sets_view()->editor();
            QVERIFY(editor != nullptr);
            ConfigManager other(config().file_path());
            other.load();
            (void)other.modify_set(
                set.id, [](BackupSet& stored) { stored.next_run = "2030-01-01T02:00:00"; });
            editor->enable_switch()->setChecked(enabled);
            editor->save();
            const std::optional<BackupSet> stored = on_disk(set.id);
            QVERIFY(stored.has_value());
            QCOMPARE(stored->enabled, enabled);
            if (enabled) {
                QVERIFY(stored->next_run.has_value());
                QVERIFY(*stored->next_run != "2030-01-01T02:00:00");
            } else {
                QCOMPARE(stored->next_run, std::optional<std::string>("2030-01-01T02:00:00"));
            }
        }
    }
};

QTEST_MAIN(WindowActionsTest)
#include "window_actions_test.moc"
