// Verify in the window: the card's Verify button, the progress and result on the run page with
// the list of differences, and the Repair button that writes the damaged copies again, on a
// real backup made by a real run.
#include <QApplication>
#include <QListWidget>
#include <QTest>

#include "core/config/config.h"
#include "engine_run.h"
#include "ui/shell/app.h"
#include "ui/shell/message_box.h"
#include "ui/style/theme.h"
#include "ui/views/run_view.h"
#include "ui/views/sets_view.h"
#include "ui_test_support.h"

using namespace trovalen;
using namespace trovalen::ui;

namespace {

// A window on a temporary folder with one stored set over two small source files. Nothing is
// backed up here, so a test that needs copies has to run the engine itself before it verifies.
struct Fixture : trovalen::test::WindowFixture {
    BackupSet set;

    Fixture() : WindowFixture("backup_errors.log", 2) {
        trovalen::test::write_file(dir.path() / "src" / "a.txt", "alpha alpha");
        trovalen::test::write_file(dir.path() / "src" / "sub" / "b.txt", "bravo bravo");
        set = trovalen::test::make_set("Docs", dir.str("src"), dir.str("dst"));
        QVERIFY(config.add_set(set));
        // The window was built by the base class before the set was stored, so its views have to
        // be refreshed before a card can be looked up by the set's id.
        app->refresh_all_views();
    }
    RunView* view() const { return app->run_view(); }
    // Waits for the active run to end. An idle view meets the condition at once, so call this only
    // after the click or call that starts the run.
    bool wait_done() const {
        return trovalen::test::wait_until([this] { return !view()->run_active(); });
    }
    // Copies the shown texts in row order. The result is empty when nothing is listed, so check
    // the size before indexing.
    QStringList lines() const {
        QStringList texts;
        for (int i = 0; i < view()->difference_list()->count(); ++i) {
            texts << view()->difference_list()->item(i)->text();
        }
        return texts;
    }
};

}  // namespace

class VerifyViewTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        apply_appearance("light");
        // With real boxes switched off, a question or message can't halt the test waiting for an
        // answer.
        message_box::set_headless(true);
    }

    void the_card_verifies_and_repair_mends_what_differs() {
        Fixture f;
        // The engine runs straight on the fixture's set and not through the window, which leaves
        // the window's store without a last run for the later check.
        QVERIFY(trovalen::test::run_engine(f.set, BackupMode::full, f.log_path).success);
        // A flipped byte with the copy's time put back: no run would see it.
        const auto copy = f.dir.path() / "dst" / "sub" / "b.txt";
        // The time has to be read before the write below, which would otherwise replace it.
        const double mtime = trovalen::test::get_mtime(copy);
        // Both texts are 11 bytes long and differ only in the last letter. With the old time
        // restored, size and time match the source, and only reading the content can tell the two
        // apart.
        trovalen::test::write_file(copy, "bravo brava", mtime);

        app_show_sets(f);
        QWidget* card = f.app->sets_view()->card(f.set.id);
        QVERIFY(card != nullptr);
        auto* verify = card->findChild<QPushButton*>("verify_button");
        QVERIFY(verify != nullptr);
        QCOMPARE(verify->text(), QStringLiteral("Verify"));
        QTest::mouseClick(verify, Qt::LeftButton);
        // Checked with no wait in between: the click itself must have made the run active, which
        // the wait further down relies on.
        QVERIFY(f.view()->run_active());
        QVERIFY(f.view()->verifying());
        QVERIFY(f.wait_done());

        RunView* v = f.view();
        // isVisibleTo asks whether the panel would show if its page did, so the answer doesn't
        // hang on the window being on screen.
        QVERIFY(v->completion_panel()->isVisibleTo(v));
        QCOMPARE(v->completion_title()->text(), QStringLiteral("Verify Complete"));
        QCOMPARE(v->completion_note()->text(), QStringLiteral("— 1 difference"));
        // Of the two files, a.txt matches and b.txt differs. Only the start is compared, which
        // leaves the rest of the summary free to vary.
        QVERIFY(v->completion_detail()->text().startsWith(
            QStringLiteral("Verify complete — 1 files match, 1 differ in content")));
        QCOMPARE(f.lines().size(), 1);
        QVERIFY(f.lines()[0].startsWith(
            QStringLiteral("content differs although size and time agree: ")));
        QVERIFY(v->difference_list()->isVisibleTo(v));
        QVERIFY(v->repair_button()->isVisibleTo(v));
        // The README's picture of a verify's result, when asked for (under Xvfb for real
        // window drawing).
        if (const QString shots = qEnvironmentVariable("TROVALEN_SCREENSHOT_DIR");
            !shots.isEmpty()) {
            // Light comes last, so the appearance chosen in initTestCase is in force again
            // afterwards.
            for (const char* mode : {"dark", "light"}) {
                apply_appearance(mode);
                QCoreApplication::processEvents();
                QVERIFY(f.app->grab().save(shots + QStringLiteral("/verify_result_") +
                                           QLatin1String(mode) + QStringLiteral(".png")));
            }
        }
        // A verify is no run: the set's last run stays as the run left it.
        QVERIFY(!f.config.get_set_by_id(f.set.id)->last_run);

        QTest::mouseClick(v->repair_button(), Qt::LeftButton);
        QVERIFY(f.wait_done());
        QCOMPARE(v->completion_title()->text(), QStringLiteral("Verify Complete"));
        // A repaired difference no longer counts in the note, yet its line stays in the list with
        // the outcome added.
        QCOMPARE(v->completion_note()->text(), QString());
        QCOMPARE(f.lines().size(), 1);
        QVERIFY(f.lines()[0].endsWith(QStringLiteral(" — repaired")));
        QVERIFY(!v->repair_button()->isVisibleTo(v));
        QCOMPARE(trovalen::test::read_file(copy), std::string("bravo bravo"));

        // Verified again from the card: nothing left to list.
        app_show_sets(f);
        // The card is looked up afresh, as the earlier button pointer would dangle if the view had
        // rebuilt its cards.
        QTest::mouseClick(
            f.app->sets_view()->card(f.set.id)->findChild<QPushButton*>("verify_button"),
            Qt::LeftButton);
        QVERIFY(f.wait_done());
        QCOMPARE(v->completion_note()->text(), QString());
        QVERIFY(!v->difference_list()->isVisibleTo(v));
        QVERIFY(!v->repair_button()->isVisibleTo(v));
    }

    void a_missing_destination_is_told_and_nothing_offered() {
        Fixture f;
        // No run came before, so a.txt and b.txt both lack a copy: the verify still completes and
        // counts 2 differences.
        f.view()->start_verify(f.set.id);
        QVERIFY(f.wait_done());
        RunView* v = f.view();
        QCOMPARE(v->completion_title()->text(), QStringLiteral("Verify Complete"));
        QCOMPARE(v->completion_note()->text(), QStringLiteral("— 2 differences"));
        QVERIFY(f.lines()[0].startsWith(QStringLiteral("copy missing: ")));
        // Missing copies can be written again from the source, so Repair is offered for them.
        QVERIFY(v->repair_button()->isVisibleTo(v));
        // The log holds one entry per difference and the summary.
        const std::string log = trovalen::test::read_file(f.log_path);
        QVERIFY(log.find("  CopyMissing: copy missing: ") != std::string::npos);
        QVERIFY(log.find("] Verify complete ") != std::string::npos);
    }

    // The request a verify makes and the texts its progress shows, fed by the test: listing,
    // then comparing; the differences arrive in order before the completion.
    void a_verify_asks_for_a_verify_and_shows_its_phases() {
        // Declared before the window so that it is destroyed after it: the window holds a factory
        // taken from this object.
        trovalen::test::FakeEngines engines;
        trovalen::test::WindowFixture w("backup_errors.log", 4, engines.factory());
        BackupSet set = trovalen::test::make_set("Docs", w.dir.str("src"), w.dir.str("dst"));
        QVERIFY(w.config.add_set(set));
        RunView* v = w.app->run_view();
        // The true asks for repair as well, which shows in the request's flag and in the mode
        // text.
        v->start_verify(set.id, true);
        trovalen::test::FakeRun& run = engines.last();
        QVERIFY(run.started);
        QVERIFY(run.request.verify);
        QVERIFY(run.request.repair);
        // The 4 given to the fixture arrives here and returns in the "[4 threads]" text below.
        QCOMPARE(run.request.copy_threads, 4);
        QCOMPARE(v->set_line()->text(), QStringLiteral("Set: Docs   |   Mode: VERIFY AND REPAIR"));

        ProgressInfo listing;
        // The phase is left at its default, which the view shows as listing.
        listing.files_scanned = 1500;
        run.progress(listing);
        QVERIFY(trovalen::test::wait_until(
            [v] { return v->file_line()->text() == QStringLiteral("Listing… 1,500 files"); }));
        QCOMPARE(v->phase_line()->text(), QStringLiteral("Listing files…"));
        ProgressInfo comparing;
        // A verify reports its comparing under the copying phase. The view words it by the kind of
        // run, and likewise shows error_count as differences.
        comparing.phase = RunPhase::copying;
        comparing.files_total = 10;
        comparing.files_done = 4;
        comparing.bytes_total = 200;
        comparing.bytes_done = 50;
        comparing.error_count = 1;
        run.progress(comparing);
        QVERIFY(trovalen::test::wait_until(
            [v] { return v->files_tile()->text() == QStringLiteral("4 / 10"); }));
        QCOMPARE(v->phase_line()->text(), QStringLiteral("Comparing files…  [4 threads]"));
        QCOMPARE(v->error_line()->text(), QStringLiteral("Differences: 1"));

        VerifyDifference unreadable;
        unreadable.kind = DifferenceKind::unreadable;
        unreadable.path = "/data/a";
        unreadable.detail = "Permission denied";
        // Reported before complete(), so the single wait below covers both the list and the
        // result.
        run.request.on_difference(unreadable);
        run.complete(true, "Verify complete");
        QVERIFY(trovalen::test::wait_until([v] { return !v->run_active(); }));
        QCOMPARE(v->difference_list()->count(), 1);
        QCOMPARE(v->difference_list()->item(0)->text(),
                 QStringLiteral("could not be read: /data/a (Permission denied)"));
        QCOMPARE(v->completion_note()->text(), QStringLiteral("— 1 difference"));
        // An unreadable file is nothing a repair can write again.
        QVERIFY(!v->repair_button()->isVisibleTo(v));
    }

private:
    // Pending events are handled before returning, so that the view has settled when a test clicks
    // on a card.
    static void app_show_sets(Fixture& f) {
        f.app->show_view("sets");
        QCoreApplication::processEvents();
    }
};

// Runs initTestCase once, then the tests in the order declared. Each builds its own window and
// folder, so none depends on another.
QTEST_MAIN(VerifyViewTest)
#include "verify_view_test.moc"
