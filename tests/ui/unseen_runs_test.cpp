// Runs the user did not start from the window: a desktop-shortcut start while another run goes
// waits for it and the window says so; a run that ends while the window is hidden and went
// wrong is told through the tray's notification, whose click shows the result.
#include <QApplication>
#include <QLabel>
#include <QTest>

#include "core/config/config.h"
#include "ui/shell/app.h"
#include "ui/shell/notifier.h"
#include "ui/style/theme.h"
#include "ui/views/run_view.h"
#include "ui_test_support.h"

using namespace trovalen;
using namespace trovalen::ui;

namespace {

// The tray's notification as a test sees it: what was shown, and the click to make.
struct FakeNotifier : Notifier {
    struct Shown {
        QString title;
        QString text;
        std::function<void()> on_click;
    };
    std::vector<Shown> shown;

    bool notify(const QString& title, const QString& text,
                std::function<void()> on_click) override {
        shown.push_back({title, text, std::move(on_click)});
        return true;
    }
};

struct Engines {
    test::FakeEngines engines;
};

struct Fixture : Engines, test::WindowFixture {
    FakeNotifier notifier;

    Fixture() : WindowFixture("backup_errors.log", 0, engines.factory()) {
        app->set_notifier(&notifier);
    }
    ~Fixture() { app->set_notifier(nullptr); }
    BackupSet add_set(const std::string& name, bool silent = false) {
        BackupSet set = test::make_set(name, dir.str(name + "/src"), dir.str(name + "/dst"));
        set.background_run = silent;
        config.add_set(set);
        return set;
    }
    RunView* view() const { return app->run_view(); }
    // Ends the run going now as the engine would, and lets the window handle it.
    void end_run(bool success, std::int64_t files_total, std::int64_t files_done,
                 std::int64_t errors, const std::string& message = "done") {
        ProgressInfo info;
        info.phase = RunPhase::copying;
        info.files_total = files_total;
        info.files_done = files_done;
        info.error_count = errors;
        engines.last().progress(info);
        const std::size_t runs = engines.runs.size();
        engines.last().complete(success, message);
        // Ended, or ended and the next queued run started.
        QVERIFY(test::wait_until(
            [this, runs] { return !view()->run_active() || engines.runs.size() > runs; }));
        // Whatever the window posted once the run ended (the next queued start).
        QTest::qWait(20);
    }
};

}  // namespace

class UnseenRunsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        apply_appearance("dark");
        test::headless_message_boxes();
    }

    // A shortcut start while a run goes: queued once, named in the run view beside the set
    // that runs, started when that run ends, and forgotten when its set is deleted meanwhile.
    void a_start_during_a_run_waits_for_it() {
        Fixture f;
        const BackupSet first = f.add_set("Documents");
        const BackupSet second = f.add_set("Photos");
        const BackupSet third = f.add_set("Music");
        // A start of the set that runs, and nothing else, is told while it runs, not after.
        QVERIFY(f.app->start_or_queue(third.id, BackupMode::full, true));
        QVERIFY(!f.app->start_or_queue(third.id, BackupMode::full, true));
        QVERIFY(f.view()->queue_line()->isVisible());
        f.end_run(true, 1, 1, 0);
        QVERIFY(f.view()->queue_line()->isHidden());
        QCOMPARE(f.engines.runs.size(), std::size_t(1));
        f.engines.runs.clear();

        QVERIFY(f.app->start_or_queue(first.id, BackupMode::full, true));
        QCOMPARE(f.engines.runs.size(), std::size_t(1));
        QVERIFY(f.view()->queue_line()->isHidden());
        // The set that runs is not queued behind itself.
        QVERIFY(!f.app->start_or_queue(first.id, BackupMode::full, true));
        QVERIFY(f.app->queued_sets().empty());
        QCOMPARE(f.view()->queue_line()->text(), QString("'Documents' is running already."));

        QVERIFY(!f.app->start_or_queue(second.id, BackupMode::incremental, true));
        QVERIFY(!f.app->start_or_queue(second.id, BackupMode::incremental, true));
        QVERIFY(!f.app->start_or_queue(first.id, BackupMode::full, true));
        QCOMPARE(f.engines.runs.size(), std::size_t(1));
        QCOMPARE(f.app->queued_sets(), std::vector<std::string>{second.id});
        QCOMPARE(f.app->current_view(), std::string("run"));
        QVERIFY(f.view()->queue_line()->isVisible());
        QCOMPARE(f.view()->queue_line()->text(),
                 QString("Queued: 'Photos' will run when 'Documents' ends."));

        QVERIFY(!f.app->start_or_queue(third.id, BackupMode::full, false));
        QCOMPARE(f.view()->queue_line()->text(),
                 QString("Queued: 'Photos', 'Music' will run in turn when 'Documents' ends."));

        f.end_run(true, 1, 1, 0);
        QCOMPARE(f.engines.runs.size(), std::size_t(2));
        QCOMPARE(f.engines.last().request.set.id, second.id);
        QVERIFY(f.engines.last().request.mode == BackupMode::incremental);
        QVERIFY(f.engines.last().started);
        QCOMPARE(f.view()->queue_line()->text(),
                 QString("Queued: 'Music' will run when 'Photos' ends."));

        f.config.delete_set(third.id);
        f.end_run(true, 1, 1, 0);
        QCOMPARE(f.engines.runs.size(), std::size_t(2));
        QVERIFY(f.app->queued_sets().empty());
        QVERIFY(f.view()->queue_line()->isHidden());
        QVERIFY(!f.app->engine_running());
    }

    // A start that waits for a verify goes when the verify ends, as it does after a run.
    void a_start_during_a_verify_waits_for_it() {
        Fixture f;
        const BackupSet checked = f.add_set("Documents");
        const BackupSet waiting = f.add_set("Photos");
        f.view()->start_verify(checked.id);
        QVERIFY(f.engines.last().request.verify);
        QVERIFY(!f.app->start_or_queue(waiting.id, BackupMode::full, true));
        QCOMPARE(f.app->queued_sets(), std::vector<std::string>{waiting.id});
        f.end_run(true, 1, 1, 0);
        QCOMPARE(f.engines.runs.size(), std::size_t(2));
        QCOMPARE(f.engines.last().request.set.id, waiting.id);
        QVERIFY(!f.engines.last().request.verify);
        QVERIFY(f.engines.last().started);
        QVERIFY(f.app->queued_sets().empty());
    }

    // A silent set that waited hides the window only when its own run starts.
    void a_waiting_silent_set_hides_the_window_when_it_starts() {
        Fixture f;
        const BackupSet shown = f.add_set("Documents");
        const BackupSet silent = f.add_set("Quiet", true);
        f.app->start_or_queue(shown.id, BackupMode::full, true);
        f.app->start_or_queue(silent.id, BackupMode::full, true);
        QVERIFY(f.app->isVisible() && !f.app->isMinimized());
        f.end_run(true, 1, 1, 0);
        QCOMPARE(f.engines.last().request.set.id, silent.id);
        QVERIFY(!f.app->isVisible() || f.app->isMinimized());
    }

    // Only a run that ended out of sight and went wrong is told; its notification names the
    // set and the outcome.
    void hidden_runs_that_go_wrong_are_told_data() {
        QTest::addColumn<bool>("hidden");
        QTest::addColumn<bool>("success");
        QTest::addColumn<int>("files_total");
        QTest::addColumn<int>("files_done");
        QTest::addColumn<int>("errors");
        QTest::addColumn<QString>("title");  // empty: no notification
        QTest::addColumn<QString>("text");
        QTest::newRow("hidden, clean") << true << true << 5 << 5 << 0 << ""
                                       << "";
        QTest::newRow("hidden, with errors")
            << true << true << 5 << 2 << 3 << "Backup completed with errors: Nightly"
            << "3 files could not be backed up.";
        QTest::newRow("hidden, one error")
            << true << true << 5 << 4 << 1 << "Backup completed with errors: Nightly"
            << "1 file could not be backed up.";
        QTest::newRow("hidden, every file failed")
            << true << true << 5 << 0 << 5 << "Backup failed: Nightly"
            << "Completed with 5 errors";
        QTest::newRow("hidden, stopped") << true << false << 5 << 0 << 0 << "Backup failed: Nightly"
                                         << "Completed with 5 errors";
        QTest::newRow("shown, failed") << false << false << 5 << 0 << 5 << ""
                                       << "";
        QTest::newRow("shown, with errors") << false << true << 5 << 2 << 3 << ""
                                            << "";
    }
    void hidden_runs_that_go_wrong_are_told() {
        QFETCH(bool, hidden);
        QFETCH(bool, success);
        QFETCH(int, files_total);
        QFETCH(int, files_done);
        QFETCH(int, errors);
        QFETCH(QString, title);
        QFETCH(QString, text);
        Fixture f;
        const BackupSet set = f.add_set("Nightly", hidden);
        f.app->on_scheduler_trigger(set.id);
        QVERIFY(f.view()->run_active());
        QCOMPARE(!f.app->isVisible() || f.app->isMinimized(), hidden);
        f.end_run(success, files_total, files_done, errors, "Completed with 5 errors");
        if (title.isEmpty()) {
            QVERIFY(f.notifier.shown.empty());
            return;
        }
        QCOMPARE(f.notifier.shown.size(), std::size_t(1));
        QCOMPARE(f.notifier.shown[0].title, title);
        QVERIFY2(f.notifier.shown[0].text.startsWith(text), qPrintable(f.notifier.shown[0].text));

        // The click brings the window back on the run's result.
        f.app->show_view("sets");
        f.notifier.shown[0].on_click();
        QVERIFY(f.app->isVisible() && !f.app->isMinimized());
        QCOMPARE(f.app->current_view(), std::string("run"));
        QVERIFY(f.view()->completion_panel()->isVisible());
    }
};

QTEST_MAIN(UnseenRunsTest)
#include "unseen_runs_test.moc"
