// The update path in the window: the check at start and its badge, and the update dialog's
// states with real downloads from a loopback server, installers signed by a test authority,
// the dialog's clock and its installer start replaced by the test.
#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>
#include <cmath>
#include <set>

#include "core/config/config.h"
#include "http_test_server.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "signing_fixture_posix.h"
#include "ui/shell/app.h"
#include "ui/style/theme.h"
#include "ui/views/update_dialog.h"
#include "ui_test_support.h"

using namespace trovalen;
using namespace trovalen::ui;
using trovalen::test::HttpTestServer;
using trovalen::test::SigningFixture;
using trovalen::test::update_files;
using trovalen::test::wait_until;

namespace {

// Whether text is a size as the window writes one ("1,234.5 KB") that stands for bytes, to the
// tenth of its unit shown.
bool shows_bytes(const QString& text, std::uint64_t bytes) {
    // The text must have exactly one decimal digit and a unit, so "12 KB" is refused. From
    // "1,234.5 KB" the groups take "1,234.5" and "KB".
    static const QRegularExpression form(QStringLiteral("^([0-9,]+\\.[0-9]) (B|KB|MB)$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch()) {
        return false;
    }
    // The pattern lets through no unit but B, KB and MB, so the last branch can only be MB, 1024 *
    // 1024 bytes.
    const double unit = match.captured(2) == "B"    ? 1.0
                        : match.captured(2) == "KB" ? 1024.0
                                                    : 1048576.0;
    const double shown = match.captured(1).remove(',').toDouble() * unit;
    // Rounding to a tenth moves a value by up to 0.05 of its unit; the extra 0.001 absorbs
    // floating-point error. "1,234.5 KB" stands for 1,264,128 bytes and matches a count within
    // about 52 bytes of that.
    return std::abs(shown - static_cast<double>(bytes)) <= 0.051 * unit;
}

// A server of installers: good.exe and program.exe (unsigned) from the signing fixture, in
// whole; /half-sized.exe and /half-unsized.exe send half of good.exe, with and without its
// length, and then stall.
struct InstallerSite {
    HttpTestServer server{[](HttpTestServer::Exchange& e) {
        // Taken for each request, because both half-sent answers are cut from it.
        const std::string good = SigningFixture::get().bytes("good.exe");
        if (e.path() == "/good.exe" || e.path() == "/program.exe") {
            // substr(1) drops the leading slash: "/good.exe" asks the fixture for "good.exe".
            e.send(HttpTestServer::response(200, SigningFixture::get().bytes(e.path().substr(1))));
        } else if (e.path() == "/half-sized.exe") {
            // The length announced is that of the whole file while the body stops at size / 2, so
            // the client knows the total and goes on waiting for the rest.
            e.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(good.size()) +
                   "\r\n\r\n" + good.substr(0, good.size() / 2));
            e.stall();
        } else if (e.path() == "/half-unsized.exe") {
            // With no Content-Length the body would end only when the connection closes, so the
            // client can't tell how much is still to come.
            e.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                   good.substr(0, good.size() / 2));
            e.stall();
        } else {
            // A mistyped path in a test gets an answer at once instead of leaving the download to
            // wait.
            e.send(HttpTestServer::response(404, "no"));
        }
    }};
    QString url(const std::string& path) const { return QString::fromStdString(server.url(path)); }
};

// The tests that download need installers signed by the test authority; where they cannot be
// made, those tests skip.
#define NEED_SIGNED_INSTALLERS()                        \
    if (!SigningFixture::get().ok()) {                  \
        QSKIP("cannot make signed test programs here"); \
    }

// Only the signature's root and the wait are set here; the other fields keep their defaults. With
// the fixture's root as the authority, good.exe passes the signature check and the unsigned
// program.exe doesn't.
UpdateSource trusting_test_root() {
    UpdateSource source;
    source.signature.ca_file = SigningFixture::get().str("root.crt");
    source.download_wait_ms = 20000;
    return source;
}

// The dialog's outside world: real downloads, a clock the test advances, an installer start
// that is recorded (or the real one), and a run flag the test sets.
struct Outside {
    // Steps the dialog has asked to run later, each with its delay in milliseconds, oldest first.
    // Nothing here runs by itself: a step waits until advance() is called.
    std::vector<std::pair<int, std::function<void()>>> pending;
    // Paths given to the recorded start. It stays empty while real_launch is set.
    std::vector<std::string> launched;
    bool run_going = false;
    bool real_launch = false;
    int quits = 0;

    // Begins with the real actions and replaces the timer, the installer start and the run query;
    // the rest stays real. The replacements hold a pointer to this object, so it must stay at its
    // address for as long as the dialog may call them.
    UpdateDialog::Actions actions() {
        UpdateDialog::Actions a = UpdateDialog::Actions::real(trusting_test_root());
        // The step is tied to its context through a QPointer, which turns null when the object is
        // destroyed. A step whose context has gone can therefore still be taken from pending and
        // run, and does nothing.
        a.after = [this](int ms, QObject* context, std::function<void()> step) {
            QPointer<QObject> guard(context);
            pending.emplace_back(ms, [guard, step = std::move(step)] {
                if (guard) {
                    step();
                }
            });
        };
        // Copied before the member is overwritten, so that the replacement can still reach the
        // real start.
        auto real = a.launch;
        a.launch = [this, real](VerifiedInstaller& installer) {
            if (real_launch) {
                return real(installer);
            }
            // The start is only noted, and the empty error code returned below means success, so
            // the dialog goes on as if the installer had opened.
            launched.push_back(installer.path());
            return std::error_code();
        };
        // Reads the flag at each call, so a test can change it while the dialog is open.
        a.run_going = [this] { return run_going; };
        return a;
    }
    // Lets the clock run to the next timed step.
    void advance() {
        // On failure QVERIFY returns from advance() alone; the calling test is marked as failed
        // but runs on.
        QVERIFY(!pending.empty());
        // The step is moved out and erased before it runs, since it may ask for another one: that
        // would append to pending while the step was still being executed from inside it. The
        // recorded delay is not waited for.
        auto step = std::move(pending.front().second);
        pending.erase(pending.begin());
        step();
    }
};

// The dialog has no parent and destroys itself some time after it is closed, so callers that close
// it hold it in a QPointer and wait for null.
UpdateDialog* open_dialog(Outside& outside, const QString& url, const QString& notes = {},
                          bool with_quit = true, const QString& version = QStringLiteral("1.90")) {
    // Left empty when with_quit is false, which gives the dialog no quit routine to call. After a
    // successful start it then has to close itself.
    std::function<void()> on_quit;
    if (with_quit) {
        on_quit = [&outside] { ++outside.quits; };
    }
    return new UpdateDialog(nullptr, version, url, notes, on_quit, outside.actions());
}

QString status(const UpdateDialog* dialog) {
    return dialog->status_label()->text();
}

// Clicks Install; true once the download has ended in the pause before the installer starts.
bool install_until_the_pause(UpdateDialog* dialog, const Outside& outside) {
    // The end of the download is recognised by the step the dialog queues for its pause. While
    // run_going is set no step is queued, so a test of that case has to wait for something else.
    QTest::mouseClick(dialog->install_button(), Qt::LeftButton);
    return wait_until([&] { return !outside.pending.empty(); });
}

}  // namespace

// The first tests drive an UpdateDialog directly, with Outside as its surroundings; those under
// "The window" go through App, its badge and its run flag. Tests that download note update_files()
// first and compare with it at the end, so files that were there before don't count and only a
// file left behind by the test fails it.
class UpdateTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        apply_appearance("dark");
        trovalen::test::headless_message_boxes();
        // Later tests remove and read the log at its default path, so they must not go ahead if
        // this fails. Qt Test runs no test function once initTestCase has failed.
        QVERIFY(trovalen::test::require_private_home());
    }

    void offers_the_version_with_its_notes_as_plain_text() {
        Outside outside;
        // The tag shows whether the notes are taken as markup, and the 200 lines make them taller
        // than the dialog. The version below carries a tag for the same reason.
        const QString notes =
            QStringLiteral("<b>Bold?</b>\n") + QString(QStringLiteral("line\n")).repeated(200);
        QPointer<UpdateDialog> dialog = open_dialog(outside, "https://example.org/i.exe", notes,
                                                    true, QStringLiteral("2.0<img src=x>"));
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Update Available"));
        QCOMPARE(dialog->size(), QSize(500, 300));
        // Equal minimum and maximum sizes mean the user can't resize the dialog.
        QCOMPARE(dialog->minimumSize(), dialog->maximumSize());
        QVERIFY(dialog->isModal());
        QCOMPARE(dialog->heading()->text(),
                 QStringLiteral("Trovalen v2.0<img src=x> is available"));
        QCOMPARE(dialog->heading()->textFormat(), Qt::PlainText);
        QCOMPARE(dialog->notes_label()->textFormat(), Qt::PlainText);
        QCOMPARE(dialog->notes_label()->text(), notes);
        // Long notes scroll inside the fixed dialog.
        QVERIFY(dialog->notes_area()->isAncestorOf(dialog->notes_label()));
        QVERIFY(dialog->notes_label()->sizeHint().height() > dialog->notes_area()->height());
        QCOMPARE(status(dialog),
                 QStringLiteral("The current app will close and the installer will open."));
        QVERIFY(!dialog->status_is_failure());
        QVERIFY(!dialog->progress()->isVisible());
        QCOMPARE(dialog->install_button()->text(),
                 QStringLiteral("Download && Install"));  // shows one "&"
        QVERIFY(dialog->install_button()->isEnabled());
        QCOMPARE(dialog->later_button()->text(), QStringLiteral("Later"));
        QVERIFY(dialog->later_button()->isEnabled());
        QTest::mouseClick(dialog->later_button(), Qt::LeftButton);
        // The dialog is destroyed from the event loop and not within the click, so this has to be
        // waited for.
        QVERIFY(wait_until([&] { return dialog.isNull(); }));

        // Without notes there is no notes line.
        QPointer<UpdateDialog> plain = open_dialog(outside, "https://example.org/i.exe");
        QCOMPARE(plain->notes_label(), nullptr);
        plain->close();
        QVERIFY(wait_until([&] { return plain.isNull(); }));
    }

    // Progress with and without a size, then a close in the middle: the download stops, its
    // file goes and nothing happens on the dialog's behalf any more.
    void shows_progress_and_closing_mid_download_leaves_nothing() {
        // QSKIP returns from the function it stands in, so the macro has to be used directly in
        // the test and before anything is set up.
        NEED_SIGNED_INSTALLERS();
        InstallerSite site;
        const std::uint64_t size = SigningFixture::get().bytes("good.exe").size();
        const std::set<std::string> before = update_files();
        for (const bool sized : {true, false}) {
            Outside outside;
            QPointer<UpdateDialog> dialog =
                open_dialog(outside, site.url(sized ? "/half-sized.exe" : "/half-unsized.exe"));
            QTest::mouseClick(dialog->install_button(), Qt::LeftButton);
            // Checked with no event loop turn since the click: the button must change within the
            // click itself, so that a second click can't start another download.
            QCOMPARE(dialog->install_button()->text(), QStringLiteral("Downloading…"));
            QVERIFY(!dialog->install_button()->isEnabled());
            QVERIFY2(dialog->later_button()->isEnabled(), "Later stays usable");
            QVERIFY(dialog->progress()->isVisible());
            // "Downloading… 12.3 KB / 24.6 KB": half the file so far, of its whole size when
            // the server gives one.
            const auto downloading = [&] {
                // The first group stops before a slash and the second is optional. "Downloading…
                // 12.3 KB / 24.6 KB" gives both sizes, while "Downloading… 12.3 KB" leaves group 2
                // uncaptured, as the case without a length requires.
                static const QRegularExpression form(
                    QStringLiteral("^Downloading\u2026 ([^/]+?)(?: / (.+))?$"));
                const QRegularExpressionMatch match = form.match(status(dialog));
                // size / 2 rounds down just as the server's cut does, so both sides mean the same
                // number of bytes.
                return match.hasMatch() && shows_bytes(match.captured(1), size / 2) &&
                       (sized ? shows_bytes(match.captured(2), size) : !match.hasCaptured(2));
            };
            QVERIFY2(wait_until(downloading), qPrintable(status(dialog)));
            if (sized) {
                // Half of the file has to put the bar near 500; the limits leave 100 on either
                // side.
                QVERIFY(dialog->progress()->value() > 400 && dialog->progress()->value() < 600);
            } else {
                // With no total there is no fraction to show, so the bar stays at its start
                // although bytes have arrived.
                QCOMPARE(dialog->progress()->value(), 0);
            }
            // Without this the comparison after the close would also pass if no file had ever been
            // written.
            QVERIFY2(update_files() != before, "the download has its file");
            dialog->close();  // the title-bar button
            QVERIFY(wait_until([&] { return dialog.isNull(); }));
            // Waited for separately, because the file may outlast the dialog for a moment while
            // the download stops.
            QVERIFY(wait_until([&] { return update_files() == before; }));
        }
    }

    void a_failed_download_offers_retry_and_leaves_no_files() {
        NEED_SIGNED_INSTALLERS();
        InstallerSite site;
        const std::set<std::string> before = update_files();
        Outside outside;
        // program.exe is sent whole, so the transfer succeeds and it is the signature check that
        // refuses the file.
        QPointer<UpdateDialog> dialog = open_dialog(outside, site.url("/program.exe"));
        // The second and third rounds click the same button when it reads "Retry". Each must go
        // back to the starting text and an empty bar, and not carry on from the failure before it.
        for (int attempt = 0; attempt < 3; ++attempt) {
            QTest::mouseClick(dialog->install_button(), Qt::LeftButton);
            QCOMPARE(status(dialog), QStringLiteral("Starting download…"));
            QCOMPARE(dialog->progress()->value(), 0);
            QVERIFY(wait_until([&] { return dialog->install_button()->isEnabled(); }));
            QVERIFY2(status(dialog).startsWith(
                         "Download failed: The installer's signature was not accepted: "),
                     qPrintable(status(dialog)));
            QVERIFY(dialog->status_is_failure());
            QVERIFY(dialog->status_label()->styleSheet().contains(css(colours::FAILURE_TEXT)));
            QCOMPARE(dialog->install_button()->text(), QStringLiteral("Retry"));
            QVERIFY(dialog->later_button()->isEnabled());
            QVERIFY(!dialog->progress()->isVisible());
            // Compared without waiting: the refused file must be gone by the time the button can
            // be clicked again.
            QCOMPARE(update_files(), before);
        }
        apply_appearance("light");
        // The colour is looked up again after the change of appearance, so a label that kept its
        // old style sheet would fail here if the two colours differ.
        QVERIFY(dialog->status_label()->styleSheet().contains(css(colours::FAILURE_TEXT)));
        apply_appearance("dark");
        QVERIFY(outside.launched.empty());
        dialog->close();
    }

    void a_verified_installer_is_started_after_the_pause_and_the_program_quits() {
        NEED_SIGNED_INSTALLERS();
        InstallerSite site;
        const std::set<std::string> before = update_files();
        for (const bool with_quit : {true, false}) {
            Outside outside;
            QPointer<UpdateDialog> dialog =
                open_dialog(outside, site.url("/good.exe"), {}, with_quit);
            QVERIFY(install_until_the_pause(dialog, outside));
            QCOMPARE(status(dialog), QStringLiteral("Download complete — launching installer…"));
            QCOMPARE(dialog->install_button()->text(), QStringLiteral("Done"));
            QVERIFY(!dialog->install_button()->isEnabled());
            QCOMPARE(dialog->progress()->value(), dialog->progress()->maximum());
            // The delay is checked as the number the dialog asked for; the test never sits through
            // it.
            QCOMPARE(outside.pending.front().first, UpdateDialog::LAUNCH_DELAY_MS);
            QVERIFY2(outside.launched.empty(), "nothing starts before the pause is over");
            outside.advance();
            QCOMPARE(outside.launched.size(), std::size_t{1});
            // rfind with position 0 can match only at the start, so this is a prefix test on the
            // file name.
            QVERIFY(platform::file_name(outside.launched[0]).rfind("Trovalen_update_", 0) == 0);
            if (with_quit) {
                QCOMPARE(outside.quits, 1);
                QVERIFY2(!dialog.isNull(), "the quit routine closes the window");
                // With a quit routine the dialog leaves closing to that routine, and the one here
                // only counts. It has no parent either, so the test has to delete it.
                delete dialog;
            } else {
                QVERIFY(wait_until([&] { return dialog.isNull(); }));
            }
            // The recorded start did not run it; the started file is the installer's to keep.
            for (const std::string& path : outside.launched) {
                // The file goes before its folder, because the folder is removed only when empty.
                platform::remove_quietly(path);
                (void)platform::remove_empty_directory(platform::parent_path(path));
            }
        }
        QCOMPARE(update_files(), before);
    }

    void closing_during_the_pause_starts_nothing() {
        NEED_SIGNED_INSTALLERS();
        InstallerSite site;
        const std::set<std::string> before = update_files();
        Outside outside;
        QPointer<UpdateDialog> dialog = open_dialog(outside, site.url("/good.exe"));
        QVERIFY(install_until_the_pause(dialog, outside));
        QVERIFY(dialog->later_button()->isEnabled());
        QTest::mouseClick(dialog->later_button(), Qt::LeftButton);
        QVERIFY(wait_until([&] { return dialog.isNull(); }));
        // The step queued for the pause is still in pending and does run here, but its context was
        // destroyed with the dialog, so it never reaches the installer start.
        outside.advance();
        QVERIFY(outside.launched.empty());
        QCOMPARE(outside.quits, 0);
        QCOMPARE(update_files(), before);
    }

    void a_failed_start_is_shown_and_the_program_goes_on() {
        NEED_SIGNED_INSTALLERS();
        InstallerSite site;
        const std::set<std::string> before = update_files();
        Outside outside;
        outside.real_launch = true;  // a Windows program does not start here
        QPointer<UpdateDialog> dialog = open_dialog(outside, site.url("/good.exe"));
        QVERIFY(install_until_the_pause(dialog, outside));
        // The real start reports its error within this call, so the status can be read straight
        // afterwards.
        outside.advance();
        QVERIFY2(status(dialog).startsWith(QStringLiteral("Could not start the installer: ")),
                 qPrintable(status(dialog)));
        // The prefix alone would pass with no reason after it; the text must go on to say why.
        QVERIFY(status(dialog).size() > QStringLiteral("Could not start the installer: ").size());
        QVERIFY(dialog->status_is_failure());
        QCOMPARE(dialog->install_button()->text(), QStringLiteral("Retry"));
        QVERIFY(dialog->install_button()->isEnabled());
        QVERIFY(dialog->later_button()->isEnabled());
        QCOMPARE(outside.quits, 0);
        // A failed start must remove the installer too, since no other program has taken it over.
        QCOMPARE(update_files(), before);
        dialog->close();
    }

    void the_start_waits_for_a_running_backup() {
        NEED_SIGNED_INSTALLERS();
        InstallerSite site;
        Outside outside;
        outside.run_going = true;
        QPointer<UpdateDialog> dialog = open_dialog(outside, site.url("/good.exe"));
        QTest::mouseClick(dialog->install_button(), Qt::LeftButton);
        // The button's text is what marks the end of the download here: no step is queued during a
        // run, so install_until_the_pause() would time out.
        QVERIFY(wait_until([&] { return dialog->install_button()->text() == "Done"; }));
        QCOMPARE(status(dialog), QStringLiteral("Waiting for the backup to finish…"));
        QVERIFY(outside.pending.empty());
        // News that a run is still going must not begin the pause.
        dialog->on_run_state_changed(true);
        QVERIFY(outside.pending.empty());
        // The flag is cleared before the dialog is told, so that it finds the same answer whether
        // it uses the argument or asks run_going.
        outside.run_going = false;
        dialog->on_run_state_changed(false);
        QCOMPARE(status(dialog), QStringLiteral("Download complete — launching installer…"));
        // A run that starts within the pause makes the start wait again.
        outside.run_going = true;
        // The dialog was not told of this run, so it has to ask run_going itself when the pause is
        // over. It goes back to waiting, and the next advance() needs a fresh pause, which begins
        // when the run ends.
        outside.advance();
        QVERIFY(outside.launched.empty());
        QCOMPARE(status(dialog), QStringLiteral("Waiting for the backup to finish…"));
        outside.run_going = false;
        dialog->on_run_state_changed(false);
        outside.advance();
        QCOMPARE(outside.launched.size(), std::size_t{1});
        QCOMPARE(outside.quits, 1);
        delete dialog;
        for (const std::string& path : outside.launched) {
            platform::remove_quietly(path);
            (void)platform::remove_empty_directory(platform::parent_path(path));
        }
    }

    // -----------------------------------------------------------------------------------------
    // The window

    void the_check_at_start_logs_its_line_and_shows_the_badge() {
        HttpTestServer server([](HttpTestServer::Exchange& e) {
            e.send(HttpTestServer::response(
                200, R"({"version": "1.90", "url": "https://example.org/Trovalen_Setup.exe",)"
                     R"( "release_notes": "Quicker scans"})"));
        });
        QVERIFY(server.ok());
        // An old log would make it unclear which start wrote the line that is read below.
        platform::remove_quietly(default_log_file_path());
        trovalen::test::WindowFixture f("log/backup_errors.log");
        UpdateSource source;
        source.version_url = server.url("/trovalen-version.json");
        // Replaces the window the fixture made, which had no test source. The new App is built
        // before the old one is destroyed, so for a moment both exist on the same store.
        f.app = std::make_unique<App>(f.config, EngineFactory{}, source);
        f.app->show();
        // The event loop has not run since the window was made, so the answer can't have been
        // handled yet.
        QCOMPARE(f.app->update_badge(), nullptr);
        QVERIFY(wait_until([&] { return f.app->update_badge() != nullptr; }, 30000));
        QLabel* badge = f.app->update_badge();
        QCOMPARE(badge->text(), QStringLiteral("↑ Update v1.90 available"));
        QCOMPARE(badge->cursor().shape(), Qt::PointingHandCursor);
        // The cast is unchecked: it relies on the badge's parent being laid out by a QVBoxLayout.
        // The badge must come directly after the version label in it.
        auto* column = static_cast<QVBoxLayout*>(badge->parentWidget()->layout());
        QLabel* version = f.app->findChild<QLabel*>(QStringLiteral("version"));
        QCOMPARE(column->indexOf(badge), column->indexOf(version) + 1);
        QVERIFY(badge->styleSheet().contains(css(colours::UPDATE_BADGE)));
        apply_appearance("light");
        QVERIFY(badge->styleSheet().contains(css(colours::UPDATE_BADGE)));
        // The enter and leave events are sent straight to the badge, so the result doesn't depend
        // on where the real pointer is.
        QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
        QApplication::sendEvent(badge, &enter);
        QVERIFY(badge->styleSheet().contains(css(colours::UPDATE_BADGE_HOVER)));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(badge, &leave);
        QVERIFY(badge->styleSheet().contains(css(colours::UPDATE_BADGE)));
        apply_appearance("dark");

        // The line goes to the default log, not the one the settings name.
        const std::string log = trovalen::test::read_file(default_log_file_path());
        // The search begins at the bracket that closes the line's leading part, so what stands
        // before it is not compared.
        QVERIFY2(log.find("] UPDATE CHECK: result={\"version\":\"1.90\",") != std::string::npos,
                 log.c_str());
        // Nothing may follow the line: the log was removed beforehand, so the check's entry has to
        // be its last.
        QVERIFY(log.ends_with(" error=None\r\n"));
        QVERIFY(!platform::exists(f.log_path));
        QCOMPARE(server.requests(), 1);

        // Further badges change nothing; a click opens the dialog with the kept values.
        f.app->show_update_badge(QStringLiteral("9.9"), QStringLiteral("https://x/y"), {});
        // The same pointer shows that the badge was kept and not built again with the new version.
        QCOMPARE(f.app->update_badge(), badge);
        QCOMPARE(badge->text(), QStringLiteral("↑ Update v1.90 available"));
        QTest::mouseClick(badge, Qt::LeftButton);
        QVERIFY(wait_until([&] { return f.app->update_dialog() != nullptr; }));
        UpdateDialog* dialog = f.app->update_dialog();
        QCOMPARE(dialog->parentWidget(), f.app.get());
        QCOMPARE(dialog->heading()->text(), QStringLiteral("Trovalen v1.90 is available"));
        QCOMPARE(dialog->notes_label()->text(), QStringLiteral("Quicker scans"));
        dialog->close();
        // Gives the closing dialog, and any second look-up it might cause, time to show before the
        // requests are counted.
        QTest::qWait(50);
        QCOMPARE(server.requests(), 1);  // one look-up per start
    }

    void no_badge_without_a_newer_version() {
        HttpTestServer server([](HttpTestServer::Exchange& e) {
            // In a raw string the \n stays as two characters, which JSON then reads as a line
            // break at the end of the version. The check has to cope with it and still find the
            // version equal to the program's own.
            e.send(HttpTestServer::response(200, R"({"version": "1.85\n"})"));
        });
        QVERIFY(server.ok());
        platform::remove_quietly(default_log_file_path());
        trovalen::test::WindowFixture f("backup_errors.log");
        UpdateSource source;
        source.version_url = server.url("/trovalen-version.json");
        f.app = std::make_unique<App>(f.config, EngineFactory{}, source);
        // No badge will come to wait for, so the appearance of the log file is the sign that the
        // check has ended. The short wait after it leaves time for a badge that would wrongly
        // follow.
        QVERIFY(wait_until([] { return platform::exists(default_log_file_path()); }, 30000));
        QTest::qWait(50);
        QCOMPARE(f.app->update_badge(), nullptr);
        const std::string log = trovalen::test::read_file(default_log_file_path());
        // Both versions parse to (1, 850), so the server's is not newer. The line break is logged
        // as a backslash and an n, which keeps the entry on one line.
        QVERIFY2(log.find("] UPDATE CHECK: result=None error=no update: server='1.85\\n' "
                          "parsed=(1, 850) app=1.85 app_parsed=(1, 850)\r\n") != std::string::npos,
                 log.c_str());

        // An empty version must not make a badge, even with a download address given.
        f.app->show_update_badge({}, QStringLiteral("https://x/y"), {});
        QCOMPARE(f.app->update_badge(), nullptr);
    }

    // Through the window: the dialog's start waits while the window's run flag is on.
    void the_window_holds_the_start_back_during_a_run() {
        NEED_SIGNED_INSTALLERS();
        InstallerSite site;
        const std::set<std::string> before = update_files();
        int quits = 0;
        trovalen::test::WindowFixture f("backup_errors.log");
        // Outside is not used here: the dialog gets its actions through the window, so the clock
        // and the installer start are the real ones.
        f.app = std::make_unique<App>(f.config, EngineFactory{}, trusting_test_root());
        f.app->set_quit_callback([&] { ++quits; });
        f.app->show_update_badge(QStringLiteral("1.90"), site.url("/good.exe"), {});
        QTest::mouseClick(f.app->update_badge(), Qt::LeftButton);
        QVERIFY(wait_until([&] { return f.app->update_dialog() != nullptr; }));
        UpdateDialog* dialog = f.app->update_dialog();
        // Set before the download starts, so that however fast it ends it finds a run going.
        f.app->set_engine_running(true);
        QTest::mouseClick(dialog->install_button(), Qt::LeftButton);
        QVERIFY(wait_until([&] { return status(dialog) == "Waiting for the backup to finish…"; }));
        f.app->set_engine_running(false);
        // The window passes the change on within the call above, so the new text is there without
        // waiting.
        QCOMPARE(status(dialog), QStringLiteral("Download complete — launching installer…"));
        // The real start of a Windows program fails here: the program goes on.
        QVERIFY(wait_until([&] { return status(dialog).startsWith("Could not start"); }));
        QCOMPARE(quits, 0);
        QCOMPARE(update_files(), before);
    }
};

// Supplies main() with a QApplication and runs the private slots as tests. The .moc file has to be
// included after it because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(UpdateTest)
#include "update_test.moc"
