// The run view: its texts for fed progress records, real runs, cancel, the quit after a run,
// and the hand-over from the engine's threads.
#include <QApplication>
#include <QRegularExpression>
#include <QTest>
#include <atomic>
#include <thread>

#include "core/backup/backup_engine.h"
#include "core/common/date_time.h"
#include "core/config/config.h"
#include "ui/shell/app.h"
#include "ui/shell/tray.h"
#include "ui/style/theme.h"
#include "ui/views/run_view.h"
#include "ui/views/sets_view.h"
#include "ui_test_support.h"

using namespace trovalen;
using namespace trovalen::ui;

namespace {

// The fake engines come first, so that the window can be made with their factory.
struct Engines {
    trovalen::test::FakeEngines engines;
};

// With fake engines a run goes only as far as the test takes it, so texts and order can be checked
// exactly. Without them the view makes real engines that copy real files in the test's own folder.
struct Fixture : Engines, trovalen::test::WindowFixture {
    // Counts the calls of the quit callback, which takes the place of closing the program, so a
    // test can tell one quit from two.
    int quits = 0;
    bool fake = false;

    // fake: the runs are made by engines that do nothing by themselves, and the test makes
    // their notifications.
    explicit Fixture(int turbo = 0, bool fake_engines = false)
        : WindowFixture("backup_errors.log", turbo,
                        fake_engines ? engines.factory() : ui::EngineFactory()),
          fake(fake_engines) {
        app->set_quit_callback([this] { ++quits; });
    }
    ~Fixture() {
        // A fake run ends with its view; a real one is cancelled.
        if (!fake && view()->run_active() && view()->engine() != nullptr) {
            // Done in the destructor's body, while the window and the configuration still exist: a
            // real run that is still going has to end before they are destroyed. The wait is
            // needed because cancel() only asks for the end.
            view()->cancel();
            trovalen::test::wait_until([this] { return !view()->run_active(); });
        }
    }
    RunView* view() const { return app->run_view(); }

    // Writes files of 100 bytes named f0, f1 and so on into a source folder of the set's own, and
    // stores the set. A large number of files makes for a long scan, which the tests of cancelling
    // rely on.
    BackupSet add_set(const std::string& name, int files = 2, const std::string& mode = "full") {
        for (int i = 0; i < files; ++i) {
            trovalen::test::write_file(dir.path() / name / "src" / ("f" + std::to_string(i)),
                                       std::string(100, 'x'));
        }
        BackupSet set =
            trovalen::test::make_set(name, dir.str(name + "/src"), dir.str(name + "/dst"), mode);
        // QVERIFY leaves the function with a plain return, which cannot be used where a value is
        // returned, so a failure ends the program here.
        if (!config.add_set(set)) {
            qFatal("the test configuration could not be saved");
        }
        return set;
    }
    // Starts a run of set on a fake engine: only the test feeds the view. The run, as made.
    trovalen::test::FakeRun& start_fake(const BackupSet& set, BackupMode mode) {
        // Works only in a fixture made with fake engines, since last() asks them for the run just
        // created. The last argument is false, so such a run never closes the program.
        view()->start_backup(set.id, mode, false);
        return engines.last();
    }
    bool wait_done() {
        return trovalen::test::wait_until([this] { return !view()->run_active(); });
    }
};

// Counts not set here, such as files, errors, speed and time left, keep their defaults, and a test
// fills in just those it looks at.
ProgressInfo copying(std::int64_t done, std::int64_t total) {
    ProgressInfo info;
    info.phase = RunPhase::copying;
    info.bytes_done = done;
    info.bytes_total = total;
    return info;
}

QString repeat(char c, int n) {
    return QString(n, QLatin1Char(c));
}

}  // namespace

class RunViewTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        apply_appearance("light");
        // No message box may wait for a user, or the whole test program would stand still.
        message_box::set_headless(true);
    }

    void starts_idle() {
        Fixture f;
        RunView* v = f.view();
        QCOMPARE(v->set_line()->text(),
                 QStringLiteral("Select a backup set from 'Backup Sets' and click Run"));
        QCOMPARE(v->phase_line()->text(), QStringLiteral("Idle"));
        QCOMPARE(v->file_line()->text(), QString());
        QCOMPARE(v->percent_label()->text(), QStringLiteral("0%"));
        QCOMPARE(v->files_tile()->text(), QStringLiteral("0 / 0"));
        QCOMPARE(v->size_tile()->text(), QStringLiteral("0 B / 0 B"));
        QCOMPARE(v->speed_tile()->text(), QStringLiteral("—"));
        QCOMPARE(v->eta_tile()->text(), QStringLiteral("—"));
        QVERIFY(!v->cancel_button()->isEnabled());
        QVERIFY(v->cancel_button()->styleSheet().contains(QStringLiteral("#c0392b")));
        // isVisibleTo(v) asks whether the panel would show if the view did, so the answer does not
        // depend on which page the window has open.
        QVERIFY(!v->completion_panel()->isVisibleTo(v));
        QVERIFY(v->progress_card()->isVisibleTo(v));
    }

    void scanning_texts() {
        // A total of zero means not known yet. The rows show which counter wins: files scanned in
        // the source come first, then files indexed in the destination, then the two totals still
        // being counted.
        struct Row {
            std::int64_t scanned, scan_total, indexed, dest_total;
            QString expected;
        };
        // The second row has 9,000 files indexed and still speaks of the source, as its scanned
        // count is not zero. It has no total, so the " / " part is left out. In the counting rows
        // an unknown side is shown as "…" and not as zero.
        const std::vector<Row> rows{
            {1500, 120000, 0, 0, QStringLiteral("Scanning source… 1,500 / 120,000 files")},
            {500, 0, 9000, 0, QStringLiteral("Scanning source… 500 files")},
            {0, 0, 2500, 1000000, QStringLiteral("Indexing destination… 2,500 / 1,000,000 files")},
            {0, 0, 500, 0, QStringLiteral("Indexing destination… 500 files")},
            {0, 1234, 0, 0, QStringLiteral("Counting…  source 1,234 files  ·  dest … files")},
            {0, 0, 0, 77, QStringLiteral("Counting…  source … files  ·  dest 77 files")},
            {0, 5, 0, 6, QStringLiteral("Counting…  source 5 files  ·  dest 6 files")},
        };
        Fixture f;
        for (const Row& row : rows) {
            ProgressInfo info;
            info.files_scanned = row.scanned;
            info.files_scan_total = row.scan_total;
            info.files_dest_indexed = row.indexed;
            info.files_dest_total = row.dest_total;
            // Called directly, without the channel from the engine's threads, so the texts can be
            // compared at once.
            f.view()->update_progress(info);
            QCOMPARE(f.view()->file_line()->text(), row.expected);
            QCOMPARE(f.view()->phase_line()->text(), QStringLiteral("Scanning files…"));
        }
        // With no counts at all the line keeps what it showed, and nothing else moves.
        f.view()->update_progress(copying(50, 100));
        ProgressInfo empty;
        f.view()->update_progress(empty);
        QCOMPARE(f.view()->percent_label()->text(), QStringLiteral("50%"));
        // The phase line does follow the empty record: a ProgressInfo starts out in the scanning
        // phase, so "Copying files…" from the record before is replaced. The percentage stays at
        // 50.
        QCOMPARE(f.view()->phase_line()->text(), QStringLiteral("Scanning files…"));
    }

    void copying_texts() {
        Fixture f;
        RunView* v = f.view();
        // 999 of 1000 bytes is 99.9 percent and is shown as 99%: the number is rounded down, so an
        // unfinished copy does not claim to be complete.
        ProgressInfo info = copying(999, 1000);
        info.files_done = 1234;
        info.files_total = 1234567;
        info.speed_bps = 12.5 * 1048576;
        // 3725 seconds are one hour, two minutes and five seconds, shown as 1:02:05.
        info.eta_seconds = 3725;
        info.error_count = 1234;
        // 90 characters are the most that the line shows uncut.
        info.current_file = std::string(90, 'p');
        v->update_progress(info);
        QCOMPARE(v->phase_line()->text(), QStringLiteral("Copying files…"));
        QCOMPARE(v->percent_label()->text(), QStringLiteral("99%"));
        QCOMPARE(v->files_tile()->text(), QStringLiteral("1,234 / 1,234,567"));
        QCOMPARE(v->size_tile()->text(), QStringLiteral("999.0 B / 1,000.0 B"));
        QCOMPARE(v->speed_tile()->text(), QStringLiteral("12.5 MB/s"));
        QCOMPARE(v->eta_tile()->text(), QStringLiteral("1:02:05"));
        // The error count has no thousands separator, unlike the numbers of files.
        QCOMPARE(v->error_line()->text(),
                 QStringLiteral("Errors: 1234  (see Logs view for details)"));
        QCOMPARE(v->file_line()->text(), repeat('p', 90));

        // One character above the limit, so the front is cut: "…" and the last 87 characters
        // remain, 83 times 'a' and "TAIL". The end is kept because that is where a path has its
        // file name.
        info.current_file = "/" + std::string(86, 'a') + "TAIL";  // 91 characters
        info.speed_bps = 0;
        info.eta_seconds = 0;
        info.error_count = 0;
        v->update_progress(info);
        QCOMPARE(v->file_line()->text(), QStringLiteral("…") + repeat('a', 83) + "TAIL");
        // A speed or a remaining time of zero means there is no estimate, and is shown as a dash.
        QCOMPARE(v->speed_tile()->text(), QStringLiteral("—"));
        QCOMPARE(v->eta_tile()->text(), QStringLiteral("—"));
        // A zero count leaves the error line as it was.
        QCOMPARE(v->error_line()->text(),
                 QStringLiteral("Errors: 1234  (see Logs view for details)"));
        // Entries that never reached the log: the line does not send the user there.
        info.error_count = 1235;
        info.log_unwritten = true;
        v->update_progress(info);
        QCOMPARE(v->error_line()->text(),
                 QStringLiteral("Errors: 1235  (the log could not be written)"));
        info.log_unwritten = false;

        // All files empty: the bar stays empty to the end.
        v->update_progress(copying(0, 0));
        QCOMPARE(v->percent_label()->text(), QStringLiteral("0%"));
        QCOMPARE(v->progress_bar()->value(), 0);
        v->update_progress(copying(1000, 1000));
        QCOMPARE(v->progress_bar()->value(), v->progress_bar()->maximum());

        ProgressInfo done = copying(1000, 1000);
        done.phase = RunPhase::done;
        v->update_progress(done);
        QCOMPARE(v->phase_line()->text(), QStringLiteral("Done."));
        done.phase = RunPhase::cancelled;
        v->update_progress(done);
        QCOMPARE(v->phase_line()->text(), QStringLiteral("Cancelled."));
        // The phase before it was cancelled, so the unchanged text shows that an unknown value
        // leaves the phase line alone.
        done.phase = static_cast<RunPhase>(99);  // a phase this view does not know
        v->update_progress(done);
        QCOMPARE(v->phase_line()->text(), QStringLiteral("Cancelled."));
    }

    void error_texts() {
        Fixture f;
        RunView* v = f.view();
        // 95 characters are the longest message shown whole. The next one has 96 and is cut to its
        // first 92 and "…". Here the end is dropped, unlike with file paths.
        const std::string exact(95, 'e');
        v->on_error("set", "/a", exact);
        QCOMPARE(v->error_line()->text(), QStringLiteral("Errors: 1 — ") + repeat('e', 95));
        const std::string longer = std::string(92, 'f') + "XYZW";
        // on_error counts by itself: the second call makes it 2 without any progress record that
        // carries a count.
        v->on_error("set", "/b", longer);
        QCOMPARE(v->error_line()->text(),
                 QStringLiteral("Errors: 2 — ") + repeat('f', 92) + QStringLiteral("…"));
    }

    void thread_tag_and_sync_verb() {
        {
            // The number of threads comes from the window's setting, and the tag appears only with
            // more than one: 4 shows it, while 0 and 1 in the loop below do not.
            Fixture f(4, true);
            const BackupSet set = f.add_set("Turbo");
            f.start_fake(set, BackupMode::incremental);
            f.view()->update_progress(copying(10, 100));
            QCOMPARE(f.view()->phase_line()->text(), QStringLiteral("Copying files…  [4 threads]"));
            QCOMPARE(f.view()->set_line()->text(),
                     QStringLiteral("Set: Turbo   |   Mode: INCREMENTAL"));
        }
        for (int turbo : {0, 1}) {
            Fixture f(turbo, true);
            const BackupSet set = f.add_set("Plain");
            f.start_fake(set, BackupMode::full);
            f.view()->update_progress(copying(10, 100));
            QCOMPARE(f.view()->phase_line()->text(), QStringLiteral("Copying files…"));
        }
        {
            Fixture f(0, true);
            // The machine that runs the tests may have no system tray, so its presence is claimed
            // for the length of this block.
            TrayManager::set_available_override(true);
            TrayManager tray(*f.app, [] {});
            tray.start();
            f.app->set_tray(&tray);
            const BackupSet set = f.add_set("Both", 1, "sync");
            f.start_fake(set, BackupMode::sync);
            // The view passes the progress on to the tray, with the set's name and the percentage.
            // The verb comes from the run's mode, so a sync does not say "Copying".
            f.view()->update_progress(copying(42, 100));
            QCOMPARE(f.view()->phase_line()->text(), QStringLiteral("Syncing files…"));
            QCOMPARE(tray.icon()->toolTip(), QStringLiteral("Both — Syncing 42%"));
            ProgressInfo scan;
            scan.files_scanned = 1;
            f.view()->update_progress(scan);
            QCOMPARE(tray.icon()->toolTip(), QStringLiteral("Both — Scanning…"));
            f.view()->on_complete(false, "stopped");
            QCOMPARE(tray.icon()->toolTip(), QStringLiteral("Trovalen — File Backup Manager"));
            // The tray is declared after the fixture and so is destroyed before it. The window
            // must let go of the pointer first. The override is taken back for the tests that
            // follow.
            f.app->set_tray(nullptr);
            TrayManager::set_available_override(std::nullopt);
        }
    }

    void a_real_run_from_start_to_completion() {
        Fixture f;
        const BackupSet set = f.add_set("Docs", 3);
        // This way in opens the page and starts the run, where start_backup() alone leaves the
        // page that is shown as it is.
        f.app->navigate_to_run(set.id, BackupMode::full, false);
        RunView* v = f.view();
        QCOMPARE(v->set_line()->text(), QStringLiteral("Set: Docs   |   Mode: FULL"));
        QCOMPARE(v->phase_line()->text(), QStringLiteral("Scanning files…"));
        QVERIFY(v->cancel_button()->isEnabled());
        QVERIFY(f.wait_done());
        QVERIFY(!v->progress_card()->isVisibleTo(v));
        QVERIFY(v->completion_panel()->isVisibleTo(v));
        QCOMPARE(v->completion_title()->text(), QStringLiteral("Backup Complete"));
        // The colour of the light appearance set in initTestCase. Qt Test runs the functions in
        // the order they are declared, and the one that ends in the dark appearance comes later.
        QVERIFY(v->completion_title()->styleSheet().contains(QStringLiteral("#146635")));
        QVERIFY(!v->completion_detail()->text().isEmpty());
        QVERIFY(!v->completion_detail()->text().contains(QStringLiteral("Closing")));
        QVERIFY(!v->cancel_button()->isEnabled());
        QCOMPARE(v->cancel_button()->text(), QStringLiteral("Cancel"));
        QCOMPARE(trovalen::test::count_files(f.dir.path() / "Docs" / "dst"), std::size_t{3});
        const auto stored = f.config.get_set_by_id(set.id);
        QVERIFY(stored->last_run.has_value());
        // Parsing the time shows that it was stored in a form that can be read back, not just that
        // something is there.
        QVERIFY(parse_iso(stored->last_run).has_value());
        QVERIFY(!f.app->engine_running());

        // The panel's buttons lead to the logs and back to the sets.
        QTest::mouseClick(v->view_logs_button(), Qt::LeftButton);
        QCOMPARE(f.app->current_view(), std::string("logs"));
        f.app->show_view("run");
        // Leaving the page and coming back does not reset it: the result stays to be read.
        QCOMPARE(v->completion_title()->text(), QStringLiteral("Backup Complete"));
        QTest::mouseClick(v->back_button(), Qt::LeftButton);
        QCOMPARE(f.app->current_view(), std::string("sets"));
    }

    void start_requests_that_change_nothing() {
        Fixture f;
        const BackupSet set = f.add_set("Once", 200);
        // A set that is not in the store starts nothing, so the view is as it was and has no
        // engine.
        f.view()->start_backup("no-such-id", BackupMode::full);
        QCOMPARE(f.view()->phase_line()->text(), QStringLiteral("Idle"));
        QVERIFY(f.view()->engine() == nullptr);
        QVERIFY(!f.app->engine_running());

        f.view()->start_backup(set.id, BackupMode::full);
        RunEngine* first = f.view()->engine();
        // The view has one run at a time, and a start during it is ignored. The engine is the same
        // object as before and the line still names the first mode, not the incremental one asked
        // for here.
        f.view()->start_backup(set.id, BackupMode::incremental);
        QCOMPARE(f.view()->engine(), first);
        QCOMPARE(f.view()->set_line()->text(), QStringLiteral("Set: Once   |   Mode: FULL"));
        QVERIFY(f.wait_done());
    }

    void cancel_during_the_scan() {
        Fixture f;
        // 3000 files keep the scan going long enough for the click to fall into it, which the text
        // "Cancelled during scan." depends on.
        const BackupSet set = f.add_set("Big", 3000);
        f.view()->start_backup(set.id, BackupMode::full, true);
        QTest::mouseClick(f.view()->cancel_button(), Qt::LeftButton);
        QCOMPARE(f.view()->cancel_button()->text(), QStringLiteral("Cancelling…"));
        QVERIFY(!f.view()->cancel_button()->isEnabled());
        // The button stays disabled and says "Cancelling…" until the engine has really ended; only
        // then does it get its first text back.
        QVERIFY(f.wait_done());
        QCOMPARE(f.view()->completion_title()->text(), QStringLiteral("Backup Stopped"));
        QVERIFY(f.view()->completion_title()->styleSheet().contains(QStringLiteral("#a93226")));
        QCOMPARE(f.view()->completion_detail()->text(), QStringLiteral("Cancelled during scan."));
        QCOMPARE(f.view()->cancel_button()->text(), QStringLiteral("Cancel"));
        QVERIFY(!f.view()->cancel_button()->isEnabled());
        // A cancelled run does not count as a last run, so no time is stored.
        QVERIFY(!f.config.get_set_by_id(set.id)->last_run.has_value());
    }

    // Closing needs three things: the set asks for it, the run was started with the argument that
    // honours it, and the run succeeded. The second fixture lacks the argument, the third is
    // cancelled.
    void quit_after_a_run_that_honours_it() {
        Fixture honoured;
        Fixture not_honoured;
        Fixture failed;
        for (Fixture* f : {&honoured, &not_honoured, &failed}) {
            BackupSet set = f->add_set("Q", f == &failed ? 3000 : 1);
            // The option is changed in the store and not in the local copy, because the run is
            // started by id.
            QVERIFY(f->config.modify_set(set.id, [](BackupSet& s) { s.quit_on_complete = true; }));
            f->view()->start_backup(set.id, BackupMode::full, f != &not_honoured);
            if (f == &failed) {
                f->view()->cancel();
            }
        }
        for (Fixture* f : {&honoured, &not_honoured, &failed}) {
            QVERIFY(f->wait_done());
        }
        QVERIFY(honoured.view()->completion_detail()->text().endsWith(
            QStringLiteral("\n\nClosing in 3 seconds…")));
        QVERIFY(
            !not_honoured.view()->completion_detail()->text().contains(QStringLiteral("Closing")));
        QVERIFY(trovalen::test::wait_until([&] { return honoured.quits == 1; }, 6000));
        // Time for a second quit to show itself, should the countdown go on after the first one.
        QTest::qWait(300);
        QCOMPARE(honoured.quits, 1);
        QCOMPARE(not_honoured.quits, 0);
        QCOMPARE(failed.quits, 0);
    }

    // The quit after a run counts down second by second and can be stopped: "Stay Open",
    // pressed from the keyboard, keeps the program and says so.
    void the_closing_countdown_counts_and_can_be_stopped() {
        Fixture leaving;
        Fixture staying;
        for (Fixture* f : {&leaving, &staying}) {
            BackupSet set = f->add_set("Q", 1);
            QVERIFY(f->config.modify_set(set.id, [](BackupSet& s) { s.quit_on_complete = true; }));
            // Opened through the window and not only started, since isVisible() and the keyboard
            // focus need the page to be the one shown.
            f->app->navigate_to_run(set.id, BackupMode::full, true);
        }
        for (Fixture* f : {&leaving, &staying}) {
            QVERIFY(f->wait_done());
            QVERIFY(f->view()->closing());
            QVERIFY(f->view()->stay_button()->isVisible());
        }
        staying.view()->stay_button()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(staying.view()->stay_button(), Qt::Key_Return);
        QVERIFY(!staying.view()->closing());
        QVERIFY(!staying.view()->stay_button()->isVisible());
        QVERIFY(staying.view()->completion_detail()->text().endsWith(
            QStringLiteral("\n\nStaying open: the program was not closed.")));
        // "3 seconds" is not waited for, as it may be gone before this loop begins. The other two
        // are waited for in order, so a countdown that skipped one would fail with that line in
        // the message.
        for (const char* line : {"\n\nClosing in 2 seconds…", "\n\nClosing in 1 second…"}) {
            QVERIFY2(trovalen::test::wait_until(
                         [&] {
                             return leaving.view()->completion_detail()->text().endsWith(
                                 QString::fromUtf8(line));
                         },
                         5000),
                     line);
        }
        QVERIFY(trovalen::test::wait_until([&] { return leaving.quits == 1; }, 5000));
        // Checked after the other window has quit. Both countdowns began at about the same time,
        // so this one would be over as well if it had gone on.
        QCOMPARE(staying.quits, 0);
        QVERIFY(!staying.view()->closing());
    }

    // A cancel part way through the copy says how far the run had come.
    void a_cancel_reports_what_was_done() {
        Fixture f(0, true);
        const BackupSet set = f.add_set("Part", 1);
        trovalen::test::FakeRun& run = f.start_fake(set, BackupMode::full);
        ProgressInfo info = copying(300, 1024);
        info.files_done = 3;
        info.files_total = 1200;
        run.progress(info);
        // The record must be applied before the cancel, so that there is a known state of the copy
        // to report.
        QVERIFY(trovalen::test::wait_until([&] { return f.view()->progress_applied() > 0; }));
        f.view()->cancel();
        // The engine's last record has the same counts in the cancelled phase, as a real one would
        // send it. 300 of 1024 bytes become "300.0 B of 1.0 KB" in the text.
        info.phase = RunPhase::cancelled;
        run.progress(info);
        run.complete(false, "Backup cancelled.");
        QVERIFY(f.wait_done());
        QCOMPARE(f.view()->completion_detail()->text(),
                 QStringLiteral("Backup cancelled.\n\n3 of 1,200 files (300.0 B of 1.0 KB) were "
                                "copied before the cancel."));
    }

    void a_sync_with_errors_keeps_its_last_run() {
        Fixture f(0, true);
        const BackupSet set = f.add_set("Pair", 1, "sync");
        // A pointer, because it is moved on to the new run each time the view is started again.
        const trovalen::test::FakeRun* run = &f.start_fake(set, BackupMode::sync);
        run->error("/x", "copy: denied");
        // The engine calls the run a success, and so does the title. The error alone keeps
        // last_run from being stored.
        run->complete(true, "Sync complete: 0 copied, 1 errors");
        QVERIFY(f.wait_done());
        QCOMPARE(f.view()->completion_title()->text(), QStringLiteral("Backup Complete"));
        QVERIFY(!f.config.get_set_by_id(set.id)->last_run.has_value());

        // Errors the engine only logged count too.
        run = &f.start_fake(set, BackupMode::sync);
        // This error comes only as a number in a progress record, without a call of error(). The
        // completion follows at once, so a record still on its way must be taken into account
        // before the run is judged.
        ProgressInfo info = copying(1, 1);
        info.error_count = 1;
        run->progress(info);
        run->complete(true, "Sync complete");
        QVERIFY(f.wait_done());
        QVERIFY(!f.config.get_set_by_id(set.id)->last_run.has_value());

        // The same view again, now without errors: the counts of the two runs before must be gone,
        // or last_run would still be kept back.
        run = &f.start_fake(set, BackupMode::sync);
        run->complete(true, "Sync complete");
        QVERIFY(f.wait_done());
        QVERIFY(f.config.get_set_by_id(set.id)->last_run.has_value());
    }

    // Green only for a run without errors; a completion with errors, or of a set without
    // sources, is orange with what went wrong beside the title; a stopped run is red.
    void the_completion_colour_tells_a_clean_run_from_one_with_errors_data() {
        // Qt Test finds this function by its name, that of the test with "_data" added, and runs
        // the test once for each row. QFETCH there takes the values by the column names given
        // here.
        QTest::addColumn<bool>("success");
        QTest::addColumn<int>("errors");
        QTest::addColumn<bool>("sources");
        QTest::addColumn<QString>("note");
        QTest::addColumn<QString>("colour");
        QTest::newRow("clean") << true << 0 << true << ""
                               << "success";
        QTest::newRow("one error") << true << 1 << true << "— 1 error"
                                   << "warning";
        QTest::newRow("61 errors") << true << 61 << true << "— 61 errors"
                                   << "warning";
        QTest::newRow("no sources") << true << 0 << false << "— no sources"
                                    << "warning";
        // The three errors are not named in the note: when a run was stopped, the title and its
        // red colour say it.
        QTest::newRow("stopped") << false << 3 << true << ""
                                 << "failure";
    }
    void the_completion_colour_tells_a_clean_run_from_one_with_errors() {
        QFETCH(bool, success);
        QFETCH(int, errors);
        QFETCH(bool, sources);
        QFETCH(QString, note);
        QFETCH(QString, colour);
        // Each appearance has its own colours, so the window is made anew after the switch, and
        // the expected style is worked out in the same appearance.
        for (const char* mode : {"dark", "light"}) {
            apply_appearance(mode);
            Fixture f(0, true);
            BackupSet set = f.add_set("Docs", 1);
            if (!sources) {
                // The sources are taken out after the set was stored and the change is saved,
                // since the run is made from the stored set.
                set.sources.clear();
                QVERIFY(f.config.update_set(set));
            }
            const trovalen::test::FakeRun& run = f.start_fake(set, BackupMode::full);
            ProgressInfo info = copying(1, 1);
            info.error_count = errors;
            run.progress(info);
            run.complete(success, "done");
            QVERIFY(f.wait_done());
            QCOMPARE(f.view()->completion_title()->text(), success
                                                               ? QStringLiteral("Backup Complete")
                                                               : QStringLiteral("Backup Stopped"));
            QCOMPARE(f.view()->completion_note()->text(), note);
            const ColourPair& expected = colour == "success"   ? colours::SUCCESS_TEXT
                                         : colour == "warning" ? colours::WARNING_TEXT
                                                               : colours::FAILURE_TEXT;
            // The title and the note beside it always share one colour, also where the note is
            // empty.
            for (QLabel* label : {f.view()->completion_title(), f.view()->completion_note()}) {
                QCOMPARE(label->styleSheet(), text_colour_style(expected));
            }
        }
        // The dark appearance stays on for the tests below. They compare with text_colour_style
        // and not with fixed values, as a new test placed after this one has to do too.
        apply_appearance("dark");
    }

    // How a run ended is recorded with its set and shown on its card, in words and colour; a
    // run that had files to copy and copied none because every one failed is a failed run,
    // whatever the engine called its end. A run the user cancelled records nothing.
    void the_outcome_is_recorded_and_shown_on_the_card_data() {
        QTest::addColumn<bool>("success");
        QTest::addColumn<int>("files_total");
        QTest::addColumn<int>("files_done");
        QTest::addColumn<int>("errors");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("card");  // after the date; empty: nothing recorded
        QTest::addColumn<QString>("colour");
        QTest::newRow("clean") << true << 20 << 20 << 0 << false << "Backup Complete"
                               << " — completed"
                               << "success";
        QTest::newRow("some failed") << true << 20 << 17 << 3 << false << "Backup Complete"
                                     << " — with 3 errors"
                                     << "warning";
        // The engine reports success, but one file was to be copied, none was, and there was an
        // error: that makes it a failure. With 17 of 20 copied, as in the row above, it is a
        // completion with errors.
        QTest::newRow("one failed") << true << 1 << 0 << 1 << false << "Backup Failed"
                                    << " — failed"
                                    << "failure";
        QTest::newRow("every file failed") << true << 20 << 0 << 20 << false << "Backup Failed"
                                           << " — failed"
                                           << "failure";
        // There was no file to copy, so none copied says nothing about failure, and the error only
        // makes the run one with errors.
        QTest::newRow("nothing to copy, one error")
            << true << 0 << 0 << 1 << false << "Backup Complete"
            << " — with 1 error"
            << "warning";
        QTest::newRow("stopped") << false << 20 << 4 << 0 << false << "Backup Stopped"
                                 << " — failed"
                                 << "failure";
        // The same numbers as the row before. Only the user's cancel differs, and it leaves no
        // result and no line on the card.
        QTest::newRow("cancelled") << false << 20 << 4 << 0 << true << "Backup Stopped"
                                   << ""
                                   << "";
    }
    void the_outcome_is_recorded_and_shown_on_the_card() {
        QFETCH(bool, success);
        QFETCH(int, files_total);
        QFETCH(int, files_done);
        QFETCH(int, errors);
        QFETCH(bool, cancel);
        QFETCH(QString, title);
        QFETCH(QString, card);
        QFETCH(QString, colour);
        Fixture f(0, true);
        const BackupSet set = f.add_set("Docs", 1);
        const trovalen::test::FakeRun& run = f.start_fake(set, BackupMode::full);
        ProgressInfo info = copying(0, 100);
        info.files_total = files_total;
        info.files_done = files_done;
        info.error_count = errors;
        run.progress(info);
        // The cancel comes before the completion, as this is how the view can tell a run the user
        // stopped from one the engine gave up.
        if (cancel) {
            f.view()->cancel();
        }
        run.complete(success, "Completed");
        QVERIFY(f.wait_done());
        QCOMPARE(f.view()->completion_title()->text(), title);
        const BackupSet stored = *f.config.get_set_by_id(set.id);
        f.app->show_view("sets");
        auto* label = f.app->sets_view()->card(set.id)->findChild<QLabel*>("last_run_label");
        if (card.isEmpty()) {
            QVERIFY(!stored.last_result.has_value());
            QVERIFY(label == nullptr);
            // Nothing was recorded, so there is no label whose text or colour could be compared.
            return;
        }
        QVERIFY(stored.last_result.has_value());
        QCOMPARE(stored.last_result->errors, std::int64_t(errors));
        QVERIFY(label != nullptr);
        // The date in the middle changes from run to run, so only the two ends of the text are
        // compared.
        QVERIFY2(label->text().startsWith("Last run: ") && label->text().endsWith(card),
                 qPrintable(label->text()));
        const ColourPair& expected = colour == "success"   ? colours::SUCCESS_TEXT
                                     : colour == "warning" ? colours::WARNING_TEXT
                                                           : colours::FAILURE_TEXT;
        QCOMPARE(label->styleSheet(), text_colour_style(expected));
        QCOMPARE(f.view()->completion_title()->styleSheet(), text_colour_style(expected));
        // The store's file holds it too, for the next start.
        ConfigManager fresh(f.config.file_path());
        // A second manager reads the file from disk, which shows that the result was saved and not
        // merely kept in memory.
        fresh.load();
        QVERIFY(fresh.get_set_by_id(set.id)->last_result == stored.last_result);
    }

    // The sets view rebuilds its cards when the run ends; by then last_run is stored.
    void a_run_that_ends_while_the_sets_view_is_shown_updates_its_card() {
        Fixture f(0, true);
        const BackupSet set = f.add_set("Docs", 1);
        const trovalen::test::FakeRun& run = f.start_fake(set, BackupMode::full);
        // The sets page is opened before the run ends, so the card has to change while it is on
        // show and not through being opened.
        f.app->show_view("sets");
        QWidget* card = f.app->sets_view()->card(set.id);
        QVERIFY(card != nullptr);
        QVERIFY(card->findChild<QLabel*>("last_run_label") == nullptr);
        run.complete(true, "done");
        QVERIFY(f.wait_done());
        QCOMPARE(f.app->current_view(), std::string("sets"));
        // Asked for again, because the rebuild makes new cards and the pointer from before the run
        // may no longer be valid.
        card = f.app->sets_view()->card(set.id);
        QVERIFY(card != nullptr);
        auto* last_run = card->findChild<QLabel*>("last_run_label");
        QVERIFY(last_run != nullptr);
        // The run's own time, in the card's words.
        static const QRegularExpression shape(QStringLiteral(
            "^Last run: \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2} \u2014 completed$"));
        QVERIFY2(shape.match(last_run->text()).hasMatch(), qPrintable(last_run->text()));
    }

    void the_engine_is_made_from_the_stored_set_and_the_settings() {
        Fixture f(3, true);
        const BackupSet set = f.add_set("Made", 1, "full");
        // The edit goes to the store after the local copy was made, so the "/edited" in the
        // request proves that the engine is given the stored set.
        QVERIFY(f.config.modify_set(set.id, [](BackupSet& s) { s.destination = "/edited"; }));
        const trovalen::test::FakeRun& run = f.start_fake(set, BackupMode::incremental);
        QCOMPARE(f.engines.runs.size(), std::size_t{1});
        QCOMPARE(run.request.set.id, set.id);
        QCOMPARE(run.request.set.destination, std::string("/edited"));
        QCOMPARE(std::string(to_text(run.request.mode)), std::string("incremental"));
        // The window's thread setting of 3 is passed on to the engine as it is.
        QCOMPARE(run.request.copy_threads, 3);
        QCOMPARE(run.request.log_file, f.log_path);
        QVERIFY(run.started);
        QVERIFY(f.app->engine_running());

        // Edits made while the run goes stay: the completion writes last_run only.
        QVERIFY(f.config.modify_set(set.id, [](BackupSet& s) { s.name = "Renamed"; }));
        run.complete(true, "Backup complete");
        QVERIFY(f.wait_done());
        const auto stored = f.config.get_set_by_id(set.id);
        QCOMPARE(stored->name, std::string("Renamed"));
        QVERIFY(stored->last_run.has_value());
        QVERIFY(!f.app->engine_running());

        // Cancel asks the engine; the view waits for the engine's completion.
        const trovalen::test::FakeRun& second = f.start_fake(set, BackupMode::full);
        QTest::mouseClick(f.view()->cancel_button(), Qt::LeftButton);
        QVERIFY(second.cancelled);
        // The run stays active after the click, so nothing else can be started until the engine
        // has reported its end.
        QVERIFY(f.view()->run_active());
        QCOMPARE(f.view()->cancel_button()->text(), QStringLiteral("Cancelling…"));
        second.complete(false, "Backup cancelled.");
        QVERIFY(f.wait_done());
        QCOMPARE(f.view()->completion_title()->text(), QStringLiteral("Backup Stopped"));
        QCOMPARE(f.view()->completion_detail()->text(), QStringLiteral("Backup cancelled."));
        QCOMPARE(f.view()->cancel_button()->text(), QStringLiteral("Cancel"));
    }

    // The set is deleted while its run is going, and the completion then finds no set to write to.
    // The result is still shown, and the set must not come back into the store.
    void a_deleted_set_stores_nothing_and_does_not_quit() {
        Fixture f;
        BackupSet set = f.add_set("Gone");
        QVERIFY(f.config.modify_set(set.id, [](BackupSet& s) { s.quit_on_complete = true; }));
        f.view()->start_backup(set.id, BackupMode::full, true);
        QVERIFY(f.config.delete_set(set.id));
        QVERIFY(f.wait_done());
        QVERIFY(f.view()->completion_panel()->isVisibleTo(f.view()));
        QVERIFY(f.config.get_sets().empty());
        // The set had asked for the program to close and the run was started to honour that, but
        // with the set gone there is no countdown.
        QVERIFY(!f.view()->completion_detail()->text().contains(QStringLiteral("Closing")));
    }

    // Two threads send 20,000 records each through the same callbacks. The display may leave
    // records out, but it must keep the last one, apply an error in its place and take nothing
    // after the completion.
    void notifications_from_threads_are_coalesced_but_never_reordered() {
        Fixture f;
        RunView* v = f.view();
        // The callbacks are used without an engine, so the test decides alone which thread sends
        // what, and when.
        const RunCallbacks callbacks = v->open_channel();
        constexpr int COUNT = 20000;
        // As in a real run, the second sender (the counting threads) has finished before any
        // error of the copy phase; its records carry no error count.
        std::atomic<bool> other_done{false};
        std::thread producer([&] {
            std::int64_t errors = 0;
            for (int i = 1; i <= COUNT; ++i) {
                ProgressInfo info = copying(i, COUNT);
                info.files_done = i;
                info.files_total = COUNT;
                info.error_count = errors;
                callbacks.on_progress(info);
                if (i == COUNT / 2) {
                    // At record 10,000 the producer waits for the other thread to finish. From
                    // here on it is the only sender, so no record without an error count can
                    // follow the error.
                    while (!other_done.load()) {
                        std::this_thread::yield();
                    }
                    callbacks.on_error("set", "/p", "read: failed");
                    // The engine follows an error with a progress record carrying its count,
                    // and every later record carries it too.
                    info.error_count = errors = 1;
                    callbacks.on_progress(info);
                }
            }
            // The completion is the last thing that counts. The record after it has no file
            // counts, so if it were applied, the files tile would no longer say 20,000.
            callbacks.on_complete(true, "finished");
            callbacks.on_progress(copying(1, 2));  // too late: after the completion
        });
        std::thread other([&] {
            for (int i = 0; i < COUNT; ++i) {
                ProgressInfo info;
                info.files_scan_total = i + 1;
                callbacks.on_progress(info);
            }
            other_done = true;
        });
        // The window's thread handles no events while it waits here, so the callbacks must not
        // wait for it either: a hand-over that did would never end.
        producer.join();
        other.join();
        QVERIFY(trovalen::test::wait_until(
            [&] { return v->completion_detail()->text() == QStringLiteral("finished"); }, 5000));
        // Gives the record sent after the completion time to show up, if it had been let through.
        QTest::qWait(50);
        // Far fewer records reached the display than were sent, the error was applied once and
        // before the progress that followed it, and nothing came after the completion.
        QVERIFY(v->progress_applied() < static_cast<std::uint64_t>(COUNT));
        // The error came twice, as a call and as a count of 1 in the records after it, and must be
        // counted once.
        QCOMPARE(v->error_line()->text(), QStringLiteral("Errors: 1  (see Logs view for details)"));
        QCOMPARE(v->files_tile()->text(), QStringLiteral("20,000 / 20,000"));
        QCOMPARE(v->completion_title()->text(), QStringLiteral("Backup Complete"));
    }
};

QTEST_MAIN(RunViewTest)
#include "run_view_test.moc"
