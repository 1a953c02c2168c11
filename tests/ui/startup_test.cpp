// Start-up: the hidden-start rule, the command-line set, the start-up pass, the damaged
// configuration prompt, the quit and hide routines and the shutdown of a run still going.
#include <QApplication>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/backup/backup_engine.h"
#include "core/common/date_time.h"
#include "core/config/config.h"
#include "platform/paths.h"
#include "special_files.h"
#include "ui/shell/app.h"
#include "ui/shell/single_instance.h"
#include "ui/shell/startup.h"
#include "ui/shell/tray.h"
#include "ui/style/theme.h"
#include "ui/views/run_view.h"
#include "ui_test_support.h"

using namespace trovalen;
using namespace trovalen::ui;
namespace fs = std::filesystem;
using trovalen::test::TempDir;

namespace {

// The tests fill this by position, as in {"Huge", false, false, false, false, 4000}, so a new
// field belongs at the end; one put in the middle would shift the meaning of every longer list.
struct StartSet {
    std::string name;
    // An active set that is not enabled is a start-up set: it is a candidate for the pass shortly
    // after the start.
    bool active = true;
    // Puts the set on the schedule, which takes it out of the start-up pass and leaves it to the
    // scheduler.
    bool enabled = false;
    // Stored as background_run: a run of this set does not need the window shown.
    bool silent = false;
    bool quit_on_complete = false;
    // The number of small source files, f0 onwards. A large count such as 4000 keeps a real run
    // going long enough to be quit in the middle.
    int files = 1;
};

// Removes the configuration's folder left by the test before. On Windows a file that the
// program before closed a moment ago can still refuse its deletion for a moment, so the
// removal is tried again for a while; a folder still held then fails the test by name.
void remove_config_folder() {
    // The whole folder around config_file_path() is deleted, so the environment of the test run
    // has to point that path at a place of its own.
    const fs::path folder = fs::path(config_file_path()).parent_path();
    std::error_code ec;
    // Sixty tries with 50 ms after each give a held file about 3 seconds to be let go.
    for (int attempt = 0; attempt < 60; ++attempt) {
        // This form reports through ec and does not throw. A folder that does not exist is no
        // error, so the first test passes straight through.
        fs::remove_all(folder, ec);
        if (!ec) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Qt's test runner reports an exception without its text.
    qWarning("the configuration folder %s cannot be removed: %s", folder.string().c_str(),
             ec.message().c_str());
    throw fs::filesystem_error("the configuration folder cannot be removed", folder, ec);
}

// Writes a fresh configuration file holding these sets; the ids, in order.
std::vector<std::string> write_config(const TempDir& dir, const std::vector<StartSet>& sets) {
    remove_config_folder();
    ConfigManager config(config_file_path());
    config.load();
    std::vector<std::string> ids;
    for (const StartSet& s : sets) {
        for (int i = 0; i < s.files; ++i) {
            // Files land in <name>/src as f0, f1 and so on, and the set copies them to <name>/dst,
            // where copied() looks for f0.
            trovalen::test::write_file(dir.path() / s.name / "src" / ("f" + std::to_string(i)),
                                       "data");
        }
        BackupSet set =
            trovalen::test::make_set(s.name, dir.str(s.name + "/src"), dir.str(s.name + "/dst"));
        set.active = s.active;
        set.enabled = s.enabled;
        set.background_run = s.silent;
        set.quit_on_complete = s.quit_on_complete;
        // A QVERIFY cannot stand here, because it returns without a value and this function has to
        // return the ids. Ending the run at once also spares the tests from starting on half a
        // configuration.
        if (!config.add_set(set)) {
            qFatal("the test configuration could not be saved");
        }
        ids.push_back(set.id);
    }
    return ids;
}

// Without arguments this is a plain start. No value in run_set means that no set was named, which
// the type keeps apart from a set named by an empty text.
CommandLine options(std::optional<std::string> run_set = std::nullopt, bool minimized = false) {
    CommandLine line;
    line.run_set_id = std::move(run_set);
    line.minimized = minimized;
    return line;
}

// Looks at the first file alone, so true means that the set's run has got as far as copying, not
// that it has ended. Tests that need the end call wait_idle afterwards.
bool copied(const TempDir& dir, const std::string& name) {
    return fs::exists(dir.path() / name / "dst" / "f0");
}

// A window that is gone counts as idle too, since a run may close the program and take the window
// with it.
void wait_idle(Program& program) {
    trovalen::test::wait_until(
        [&] { return program.app() == nullptr || !program.app()->run_view()->run_active(); });
}

}  // namespace

// The tests write a configuration at the program's own path and then start a Program on it.
// start() gives an exit status when the program must end at once and nothing when it goes on,
// which is why most tests check for !program.start().
class StartupTest : public QObject {
    Q_OBJECT
private slots:
    // A desktop with a notification area, unless a case says otherwise.
    void initTestCase() {
        // Set once for all the tests, so one that turns either of these off has to turn it back on
        // before it ends.
        message_box::set_headless(true);
        TrayManager::set_available_override(true);
    }
    void init() { message_box::clear(); }

    void no_options_and_no_startup_sets_show_the_window_and_run_nothing() {
        TempDir dir;
        // The first set is active but scheduled and the second is not active, so neither is one
        // for the start-up pass.
        write_config(dir, {{"Scheduled", true, true}, {"Inactive", false, false}});
        Program program(options());
        QVERIFY(!program.start());
        QVERIFY(program.app()->isVisible());
        QCOMPARE(program.app()->current_view(), std::string("sets"));
        // Waits 200 ms beyond the moment of the start-up pass, so that a missing engine means the
        // pass found nothing to run and not that it is still to come.
        QTest::qWait(Program::STARTUP_PASS_DELAY_MS + 200);
        QVERIFY(program.app()->run_view()->engine() == nullptr);
        QVERIFY(program.app()->isVisible());
    }

    void two_silent_startup_sets_start_hidden_and_only_the_first_runs() {
        TempDir dir;
        // Both are active, not scheduled and silent, so both qualify, and no set among them asks
        // for the window.
        write_config(dir, {{"One", true, false, true}, {"Two", true, false, true}});
        Program program(options());
        QVERIFY(!program.start());
        QVERIFY(!program.app()->isVisible());
        QVERIFY(program.app()->run_view()->engine() == nullptr);  // not before 600 ms
        QVERIFY(trovalen::test::wait_until(
            [&] { return program.app()->run_view()->engine() != nullptr; }, 5000));
        wait_idle(program);
        QVERIFY(copied(dir, "One"));
        // Checked after the first run has ended, so the second set is not merely waiting for its
        // turn.
        QVERIFY(!copied(dir, "Two"));
        QVERIFY(!program.app()->isVisible());
        QCOMPARE(program.app()->run_view()->set_line()->text(),
                 QStringLiteral("Set: One   |   Mode: FULL"));
    }

    void a_visible_startup_set_keeps_the_window_shown() {
        TempDir dir;
        // One start-up set that is not silent is enough to keep the window open, even though the
        // silent one comes first and is the one that runs.
        write_config(dir, {{"Quiet", true, false, true}, {"Loud", true, false, false}});
        Program program(options());
        QVERIFY(!program.start());
        QVERIFY(program.app()->isVisible());
        QVERIFY(trovalen::test::wait_until([&] { return copied(dir, "Quiet"); }, 5000));
        wait_idle(program);
        QVERIFY(!copied(dir, "Loud"));
    }

    void a_set_due_at_start_is_run_by_the_schedulers_first_pass() {
        TempDir dir;
        const auto ids = write_config(dir, {{"Due", true, true}});
        {
            // A separate store puts the next run in the past, and its block ends before the
            // Program is built, so the program loads the changed file.
            ConfigManager config(config_file_path());
            config.load();
            QVERIFY(config.modify_set(
                ids[0], [](BackupSet& set) { set.next_run = "2001-01-01T02:00:00"; }));
        }
        Program program(options());
        QVERIFY(!program.start());
        // The scheduler's first pass, on its own thread, posts the trigger to the UI thread.
        QVERIFY(trovalen::test::wait_until([&] { return copied(dir, "Due"); }, 5000));
        wait_idle(program);
        QCOMPARE(program.app()->run_view()->set_line()->text(),
                 QStringLiteral("Set: Due   |   Mode: FULL"));
        // Scheduled runs never close the program.
        QVERIFY(!program.app()->run_view()->completion_detail()->text().contains(
            QStringLiteral("Closing")));
        // The scheduler moved the set's next run on.
        const auto due = program.config()->get_set_by_id(ids[0]);
        QVERIFY(due->next_run.has_value());
        // Both times are text in the same year-first layout with padded fields, so comparing them
        // as strings orders them by time.
        QVERIFY(*due->next_run > std::string("2001-01-01T02:00:00"));
    }

    void minimized_starts_hidden() {
        TempDir dir;
        // With no sets at all, the option is the one thing that can hide the window here.
        write_config(dir, {});
        Program program(options(std::nullopt, true));
        QVERIFY(!program.start());
        QVERIFY(!program.app()->isVisible());
    }

    void a_command_line_set_ignores_minimized_and_honours_quit() {
        TempDir dir;
        // "Startup" would run in the start-up pass, so its absence at the end proves the pass was
        // left out. "Shortcut" is not active, yet a set named on the command line runs all the
        // same, and its last flag asks to quit on completion.
        const auto ids = write_config(
            dir, {{"Startup", true, false, false}, {"Shortcut", false, false, false, true}});
        // --minimized is given as well, and the window must show regardless, because the named set
        // is not silent.
        Program program(options(ids[1], true));
        QVERIFY(!program.start());
        QVERIFY(program.app()->isVisible());
        QVERIFY(program.app()->run_view()->engine() == nullptr);  // 300 ms later
        QVERIFY(trovalen::test::wait_until([&] { return copied(dir, "Shortcut"); }, 5000));
        // The start-up pass is skipped, and the run closes the program 3 s after its success.
        QVERIFY(trovalen::test::wait_until([&] { return program.quitting(); }, 6000));
        QVERIFY(!copied(dir, "Startup"));
    }

    void a_silent_command_line_set_hides_the_window_at_once() {
        TempDir dir;
        const auto ids = write_config(dir, {{"Silent", false, false, true}});
        Program program(options(ids[0]));
        QVERIFY(!program.start());
        QVERIFY(!program.app()->isVisible());
        QVERIFY(trovalen::test::wait_until([&] { return copied(dir, "Silent"); }, 5000));
        wait_idle(program);
        QVERIFY(!program.app()->isVisible());
        // Waits past the delay that a closing run would use, so that "not quitting" is not simply
        // asked too early.
        QTest::qWait(RunView::QUIT_DELAY_MS + 300);
        QVERIFY(!program.quitting());  // quit_on_complete is off
    }

    // A shortcut start while a run goes is not dropped: it waits, the window comes forward
    // and says so (a silent set does not hide it yet), and it starts when the run ends.
    void a_shortcut_start_during_a_run_waits_for_it() {
        TempDir dir;
        const auto ids = write_config(dir, {{"Running", false}, {"Waiting", false, false, true}});
        // A fake run lasts until complete() is called on it, so the test decides when the first
        // run ends and the waiting one may begin.
        trovalen::test::FakeEngines engines;
        Program program(options(), engines.factory());
        QVERIFY(!program.start());
        program.app()->navigate_to_run(ids[0], BackupMode::full, true);
        QCOMPARE(engines.runs.size(), std::size_t(1));
        // Hidden on purpose: finding the window visible afterwards shows that the second start
        // brought it forward.
        program.app()->hide();
        program.on_second_start(options(ids[1]));
        // Waits until the shortcut's own delay is over, so a count that is still 1 means the set
        // was held back by the run and not by the delay.
        QTest::qWait(Program::COMMAND_LINE_DELAY_MS + 100);
        QCOMPARE(engines.runs.size(), std::size_t(1));
        QVERIFY(program.app()->isVisible());
        QCOMPARE(program.app()->current_view(), std::string("run"));
        QCOMPARE(program.app()->run_view()->queue_line()->text(),
                 QString("Queued: 'Waiting' will run when 'Running' ends."));
        // Ending the first run is what releases the queued set; nothing else in the test starts
        // it.
        engines.last().complete(true, "done");
        QVERIFY(trovalen::test::wait_until([&] { return engines.runs.size() == 2; }, 5000));
        QCOMPARE(engines.last().request.set.id, ids[1]);
        // Silent: hidden now that its own run goes.
        QVERIFY(!program.app()->isVisible() || program.app()->isMinimized());
        // The second fake run has to be ended as well, or wait_idle would find a run still going.
        engines.last().complete(true, "done");
        wait_idle(program);
    }

    void an_unknown_command_line_set_warns_and_runs_nothing() {
        TempDir dir;
        write_config(dir, {{"Startup", true, false, false}});
        // --minimized goes with the unknown id, to check that a failed shortcut leaves the window
        // in view and not hidden behind its warning.
        Program program(options(std::string("no-such-set"), true));
        QVERIFY(!program.start());
        const auto call = message_box::last_call();
        QVERIFY(call.has_value());
        QCOMPARE(call->kind, message_box::Kind::warning);
        QCOMPARE(call->title, QStringLiteral("Shortcut Error"));
        QCOMPARE(call->text, QStringLiteral("The backup set linked to this shortcut no longer "
                                            "exists.\nYou can delete this shortcut and create a "
                                            "new one from Backup Sets."));
        QVERIFY(program.app()->isVisible());
        QTest::qWait(Program::STARTUP_PASS_DELAY_MS + 200);
        // "Startup" is active and not scheduled, so it would have run by now. A shortcut that
        // fails skips the start-up pass just as a working one does.
        QVERIFY(program.app()->run_view()->engine() == nullptr);
    }

    void an_empty_command_line_set_counts_as_absent() {
        TempDir dir;
        write_config(dir, {{"Only", true, false, true}});
        // The option has a value, but an empty one. It must neither bring up the warning for an
        // unknown set nor hold back the start-up pass, which hides the window and runs "Only".
        Program program(options(std::string("")));
        QVERIFY(!program.start());
        QVERIFY(!program.app()->isVisible());
        QVERIFY(message_box::calls().empty());
        QVERIFY(trovalen::test::wait_until([&] { return copied(dir, "Only"); }, 5000));
        wait_idle(program);
    }

    void a_damaged_file_and_the_answer_no_ends_with_status_1() {
        fs::create_directories(fs::path(config_file_path()).parent_path());
        trovalen::test::write_file(config_file_path(), "{ not json");
        // Prepared before start(), because the question is asked inside that call.
        message_box::set_next_answer(false);
        Program program(options());
        QCOMPARE(program.start(), std::optional<int>(1));
        const auto call = message_box::last_call();
        QCOMPARE(call->kind, message_box::Kind::question);
        QCOMPARE(call->title, QStringLiteral("Config Error"));
        QVERIFY(call->text.startsWith(QStringLiteral("Config file is corrupted: ")));
        QVERIFY(call->text.endsWith(QStringLiteral("\n\nReset to defaults?")));
        // It names the file, and where a reset would keep it.
        const QString file = QString::fromStdString(platform::normalize_path(config_file_path()));
        QVERIFY2(call->text.contains(QStringLiteral("\n\nFile: ") + file + QStringLiteral("\n")),
                 qPrintable(call->text));
        // The text is compared up to ".corrupt-" because what follows is the time of the start.
        QVERIFY(call->text.contains(QStringLiteral("A reset keeps the damaged file as:\n") + file +
                                    QStringLiteral(".corrupt-")));
        QCOMPARE(trovalen::test::read_file(config_file_path()), std::string("{ not json"));
        // The program ends before a window is made, and the damaged file stays as it was.
        QVERIFY(program.app() == nullptr);
    }

    // The real question box: Enter presses its default button, No, and nothing is reset.
    void enter_in_the_damaged_file_question_keeps_the_file() {
        fs::create_directories(fs::path(config_file_path()).parent_path());
        trovalen::test::write_file(config_file_path(), "{ not json");
        message_box::set_headless(false);
        // Has to exist before start(), which does not return until the box is answered. It presses
        // the key and notes which button was the default one.
        trovalen::test::NextBoxKey enter(Qt::Key_Return);
        Program program(options());
        const std::optional<int> status = program.start();
        // Set back before the checks, since a failing check leaves the function at once and would
        // leave real, blocking boxes to the tests that follow.
        message_box::set_headless(true);
        QVERIFY(enter.pressed);
        QCOMPARE(enter.default_button, QStringLiteral("No"));
        QCOMPARE(status, std::optional<int>(1));
        QCOMPARE(trovalen::test::read_file(config_file_path()), std::string("{ not json"));
    }

    // The user's quits ask first while a backup runs (No keeps the run); the program's own
    // quit (the one after a run that closes the program) never asks.
    void a_quit_by_the_user_during_a_run_asks_first() {
        for (const std::string way : {"sidebar", "tray", "close button", "program"}) {
            TempDir dir;
            const auto ids = write_config(dir, {{"Huge", false, false, false, false, 4000}});
            trovalen::test::FakeEngines engines;
            Program program(options(), engines.factory());
            QVERIFY(!program.start());
            // A QPointer turns null when its object is destroyed, so the test can wait for the
            // window to go without touching a dead pointer.
            QPointer<App> window = program.app();
            window->navigate_to_run(ids[0], BackupMode::full, false);
            QVERIFY(window->engine_running());
            // The same action is taken twice for each of the user's ways: first with No, where the
            // run must go on, then with Yes, where the window must go.
            auto quit = [&] {
                if (way == "sidebar") {
                    window->quit_button()->click();
                } else if (way == "tray") {
                    program.quit_asked_by_user();
                } else if (way == "close button") {
                    window->close();
                } else {
                    window->quit_app();
                }
            };
            message_box::clear();
            message_box::set_next_answer(false);
            quit();
            // Lets posted events run, so that a quit which was merely queued would show before the
            // checks.
            QTest::qWait(50);
            // Even with No prepared, the program's own quit goes through and no box is recorded.
            // There is nothing left to answer, so the rest of the round is skipped.
            if (way == "program") {
                QVERIFY(message_box::calls().empty());
                QVERIFY(program.quitting());
                QVERIFY(trovalen::test::wait_until([&] { return window.isNull(); }, 3000));
                continue;
            }
            QVERIFY2(!program.quitting(), way.c_str());
            QCOMPARE(message_box::last_call()->title, QStringLiteral("Backup Running"));
            QCOMPARE(message_box::last_call()->text,
                     QStringLiteral("A backup is running. Quit and cancel it?"));
            QVERIFY(message_box::last_call()->default_button == message_box::Default::no);
            QVERIFY(window->engine_running());
            message_box::set_next_answer(true);
            quit();
            QVERIFY(trovalen::test::wait_until([&] { return window.isNull(); }, 3000));
            QVERIFY(program.quitting());
        }
        // With no run going nothing is asked.
        TempDir dir;
        write_config(dir, {});
        Program program(options());
        QVERIFY(!program.start());
        message_box::clear();
        program.quit_asked_by_user();
        QVERIFY(message_box::calls().empty());
        QVERIFY(program.quitting());
    }

    void a_damaged_file_and_the_answer_yes_starts_fresh_and_keeps_the_file() {
        const fs::path folder = fs::path(config_file_path()).parent_path();
        // The folder is emptied first because the test counts the kept files: one left by an
        // earlier test would make the count 2.
        remove_config_folder();
        fs::create_directories(folder);
        trovalen::test::write_file(config_file_path(), "{ not json");
        message_box::set_next_answer(true);
        Program program(options());
        QVERIFY(!program.start());
        QVERIFY(program.config()->get_sets().empty());
        QVERIFY(program.config()->get_settings() == Settings{});
        // The file on disk is a fresh default one, and the damaged one lies beside it.
        ConfigManager reread(config_file_path());
        reread.load();
        QVERIFY(reread.get_sets().empty());
        int kept = 0;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            // rfind with position 0 looks at the start of the name alone, so this is a prefix
            // test.
            if (name.rfind("backup_config.json.corrupt-", 0) == 0) {
                ++kept;
                // The very name the question gave.
                QVERIFY(message_box::calls().front().text.contains(
                    QString::fromStdString(platform::normalize_path(entry.path().string()))));
                QCOMPARE(trovalen::test::read_file(entry.path()), std::string("{ not json"));
            }
        }
        QCOMPARE(kept, 1);
    }

    void the_kept_file_is_named_by_the_time() {
        LocalDateTime t;
        t.year = 2025;
        t.month = 3;
        t.day = 7;
        t.hour = 14;
        t.minute = 5;
        t.second = 9;
        // Fields of one digit are padded to two, so month 3, day 7, minute 5 and second 9 give
        // 20250307-140509.
        QCOMPARE(corrupt_file_name("/d/backup_config.json", t),
                 std::string("/d/backup_config.json.corrupt-20250307-140509"));
    }

    void the_close_button_quits_and_hide_uses_the_tray() {
        for (int variant = 0; variant < 2; ++variant) {
            TempDir dir;
            write_config(dir, {});
            Program program(options());
            QVERIFY(!program.start());
            QPointer<App> window = program.app();
            if (variant == 0) {
                window->close();
                QVERIFY(trovalen::test::wait_until([&] { return window.isNull(); }, 3000));
                QVERIFY(program.quitting());
            } else {
                // The icon has to be there before the window hides, as it is the way back to the
                // window.
                QVERIFY(program.tray()->shown());
                window->hide_to_tray();
                QVERIFY(!window->isVisible());
                QVERIFY(!program.quitting());
            }
        }
    }

    // Without a notification area nothing is hidden, for nothing could bring it back: the
    // window is minimised to the task bar instead, and "Hide to Tray" does not quit.
    void without_a_tray_the_window_is_minimised_instead_of_hidden() {
        // The override holds for the whole process, so the last line of this test sets it back for
        // the tests after it.
        TrayManager::set_available_override(false);
        for (const std::string start : {"--minimized", "silent start-up sets", "silent shortcut",
                                        "hide to tray", "silent trigger"}) {
            TempDir dir;
            // The set is active in the start-up case alone. In the others the start-up pass must
            // not run it, so that the window's state comes from the way being tested.
            const auto ids =
                write_config(dir, {{"Quiet", start == "silent start-up sets", false, true}});
            CommandLine line = options();
            if (start == "--minimized") {
                line = options(std::nullopt, true);
            } else if (start == "silent shortcut") {
                line = options(ids[0]);
            }
            Program program(line);
            QVERIFY(!program.start());
            QPointer<App> window = program.app();
            QVERIFY(!program.tray()->shown());
            if (start == "hide to tray") {
                window->hide_to_tray();
            } else if (start == "silent trigger") {
                // Calls the window's handler directly, so the case does not depend on the
                // scheduler or on a due time.
                window->on_scheduler_trigger(ids[0]);
            }
            QVERIFY2(window->isVisible(), start.c_str());
            QVERIFY2(window->isMinimized(), start.c_str());
            QVERIFY(!program.quitting());
            // The silent cases start a real run, which has to end before this round's program and
            // folder are destroyed.
            wait_idle(program);
        }
        TrayManager::set_available_override(true);
    }

    // A second start hands its --run-set to the program that runs already, which starts the
    // set as a shortcut's: the real executable, started as a desktop shortcut would start it.
    void a_second_start_hands_its_set_to_the_first_and_ends() {
        TempDir dir;
        const auto ids = write_config(dir, {{"Shortcut", false}});
        const QString app_path = qEnvironmentVariable("TROVALEN_APP");
        if (app_path.isEmpty()) {
            QSKIP("TROVALEN_APP is not set");
        }
        trovalen::test::FakeEngines engines;
        Program program(options(), engines.factory());
        QVERIFY(!program.start());
        SingleInstance first;
        // Claimed under the default name, since the executable started below is given no other,
        // and before that start, so that this side is the first.
        QCOMPARE(first.claim(options()), SingleInstance::Role::first);
        QVERIFY(first.listening());
        // The test connects the two by hand: a message that arrives at the socket is passed on to
        // the program here.
        first.on_second_start = [&](const CommandLine& line) { program.on_second_start(line); };
        // Minimised beforehand, so that finding it restored later proves the handed-over start
        // brought it forward.
        program.app()->showMinimized();

        QProcess second;
        second.start(app_path, {"--run-set", QString::fromStdString(ids[0])});
        QVERIFY(second.waitForStarted());
        // Waiting this way keeps the event loop of this thread turning, which the second process
        // needs to get its answer. A blocking wait on the process would hold that answer back.
        QVERIFY(trovalen::test::wait_until([&] { return second.state() == QProcess::NotRunning; },
                                           15000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        // Handing the set over counts as success, so the second process ends with 0 although it
        // ran nothing itself.
        QCOMPARE(second.exitCode(), 0);
        QVERIFY(trovalen::test::wait_until([&] { return !engines.runs.empty(); }, 5000));
        QCOMPARE(engines.last().request.set.id, ids[0]);
        QCOMPARE(program.app()->current_view(), std::string("run"));
        // Brought forward for a set that is not silent.
        QVERIFY(!program.app()->isMinimized());
        engines.last().complete(true, "done");
        wait_idle(program);
    }

    // A plain second start shows the window; a second --minimized one leaves it be; a start
    // that finds only the socket of a crashed program takes it over.
    void a_plain_second_start_shows_the_window_and_a_stale_socket_is_taken_over() {
        TempDir dir;
        write_config(dir, {});
        Program program(options());
        QVERIFY(!program.start());
        // A name inside this test's own folder keeps the socket apart from the default one.
        const QString name = QString::fromStdString(dir.str("instance.sock"));
        // What a killed program leaves: a socket file that nobody listens on (Windows' named
        // pipes leave nothing).
        if (trovalen::test::make_stale_local_socket(name.toStdString())) {
            QVERIFY(fs::exists(name.toStdString()));
        }
        SingleInstance first(name);
        QCOMPARE(first.claim(options()), SingleInstance::Role::first);
        QVERIFY(first.listening());
        std::vector<CommandLine> received;
        first.on_second_start = [&](const CommandLine& line) {
            received.push_back(line);
            program.on_second_start(line);
        };
        // The minimized start comes first and must leave the window as it is; the plain one must
        // restore it. The window is minimised again before each.
        for (const bool minimized : {true, false}) {
            program.app()->showMinimized();
            // The second start waits for the first's answer, which needs this thread's loop.
            std::atomic<int> role{-1};
            std::thread start([&] {
                SingleInstance second(name);
                role = static_cast<int>(second.claim(options(std::nullopt, minimized)));
            });
            QVERIFY(trovalen::test::wait_until([&] { return role >= 0; }, 10000));
            // Joined before the round ends, because the thread refers to role, which belongs to
            // this round.
            start.join();
            QCOMPARE(role.load(), static_cast<int>(SingleInstance::Role::handed_over));
            // received grows over both rounds, so one message is expected after the first and two
            // after the second.
            QVERIFY(trovalen::test::wait_until(
                [&] { return received.size() == (minimized ? 1u : 2u); }));
            QCOMPARE(received.back().minimized, minimized);
            QCOMPARE(program.app()->isMinimized(), minimized);
        }
    }

    void the_message_of_a_start_reads_back() {
        for (const CommandLine& line :
             {options(std::string("5b0c3c1e-0b6e-4f7e-9d8a-2c1f8e4a7d10")),
              options(std::nullopt, true), options()}) {
            const CommandLine back = SingleInstance::decode(SingleInstance::encode(line));
            QCOMPARE(back.run_set_id, line.run_set_id);
            QCOMPARE(back.minimized, line.minimized);
        }
        // A per-user name: the runtime folder where there is one.
        QVERIFY(SingleInstance::default_name().startsWith(qEnvironmentVariable("XDG_RUNTIME_DIR")));
    }

    void a_failed_save_is_reported_on_the_ui_thread() {
        TempDir dir;
        write_config(dir, {});
        Program program(options());
        QVERIFY(!program.start());
        // A folder in the file's place makes the replacing rename of every save fail.
        fs::remove(config_file_path());
        fs::create_directories(fs::path(config_file_path()) / "blocker");
        // Saved from another thread, as background work would do it, so that the report has to
        // cross over to the UI thread.
        std::thread saver([&] { program.config()->save(); });
        saver.join();
        // The save has already failed, but its report is only posted; this thread has handled no
        // events since. A box at this point would mean it was opened from the wrong thread.
        QVERIFY(message_box::calls().empty());
        QVERIFY(trovalen::test::wait_until([] { return !message_box::calls().empty(); }, 3000));
        QCOMPARE(message_box::last_call()->kind, message_box::Kind::error);
        QCOMPARE(message_box::last_call()->title, QStringLiteral("Settings Error"));
        fs::remove_all(config_file_path());
    }

    void quitting_during_a_run_cancels_it_and_ends_the_loop() {
        TempDir dir;
        const auto ids = write_config(dir, {{"Huge", false, false, false, false, 4000}});
        // Uses the real engine, unlike the other quit test, because the point is that a real copy
        // stops and cleans up after itself.
        Program program(options());
        QVERIFY(!program.start());
        program.app()->navigate_to_run(ids[0], BackupMode::full, false);
        // Fires once exec() has begun to handle events, so the quit comes from inside the loop
        // that it has to end.
        QTimer::singleShot(0, program.app(), [&] { program.app()->quit_app(); });
        QCOMPARE(program.exec(), 0);
        QVERIFY(program.app() == nullptr);
        // The engine outlives the window, which is already gone here, so its state can still be
        // checked.
        QVERIFY(program.leftover_engine() != nullptr);
        QVERIFY(program.leftover_engine()->cancelled());
        // A wait of 0 grants no further time, so the run must have ended by the time exec()
        // returned.
        QVERIFY(program.leftover_engine()->wait(0));
        // Whatever was copied is whole: no temporary file is left behind.
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            QVERIFY(!entry.path().string().ends_with(".~part"));
        }
    }
};

QTEST_MAIN(StartupTest)
#include "startup_test.moc"
