// The logs view on real files: the texts it shows for missing, blank, broken and very large
// logs, what is never read, clearing, exporting, and the window's way to the page.
#include <sys/stat.h>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QtTest>
#include <filesystem>
#include <memory>

#include "core/config/config.h"
#include "platform/files.h"
#include "special_files.h"
#include "ui/shell/app.h"
#include "ui/shell/message_box.h"
#include "ui/views/logs_view.h"
#include "ui/views/run_view.h"
#include "ui_test_support.h"

using namespace trovalen;
using namespace trovalen::ui;
namespace mb = trovalen::ui::message_box;
namespace fs = std::filesystem;

// Drives a LogsView against real files in a temporary folder and checks both the text it shows and
// the message boxes it raises. QtTest runs init() before every test function and data row, so the
// log path is set while the file itself is still missing; a test writes its content first and then
// calls start(), which builds the view and waits for the first load. Reading and exporting finish
// later than the call that begins them, so checks come after settle() or a wait on exporting().
// Dialogs are answered in advance through set_next_answer() and set_next_path(), and read back
// from the recorded calls.
class LogsViewTest : public QObject {
    Q_OBJECT

private:
    // Declared in order of dependence: members are destroyed in reverse, so the view goes before
    // the config it was given, and the folder goes last.
    std::unique_ptr<trovalen::test::TempDir> _dir;
    std::unique_ptr<ConfigManager> _config;
    std::unique_ptr<LogsView> _view;
    std::string _log;

    // Changes the path in the config alone; a view already built takes it up when it is next
    // shown. A failing QVERIFY leaves this helper but not the test that called it.
    void use_log(const std::string& path) {
        Settings settings = _config->get_settings();
        settings.log_file_path = path;
        QVERIFY(_config->update_settings(settings));
    }
    void start() {
        _view = std::make_unique<LogsView>(nullptr, *_config);
        // A fixed clock makes the suggested export name predictable: 02:05:59 gives "02-05" there,
        // with the seconds dropped rather than rounded up.
        _view->set_clock([] { return *parse_iso(std::string_view("2025-03-14T02:05:59")); });
        _view->resize(800, 400);
        _view->show();
        settle();
    }
    // Waits for the refresh under way to reach the text area.
    void settle() {
        QVERIFY(trovalen::test::wait_until([this] { return !_view->loading(); }));
    }
    // For tests that need one finished load. A test about overlapping loads calls the view's own
    // refresh() instead, without the wait.
    void refresh() {
        _view->refresh();
        settle();
    }
    QString shown() { return _view->text_area()->toPlainText(); }
    // With no call recorded this gives a default Call, so a missing message shows up as a failed
    // comparison instead of a read from an empty optional.
    mb::Call last() { return mb::last_call().value_or(mb::Call{}); }

private slots:
    void init() {
        _dir = std::make_unique<trovalen::test::TempDir>();
        _config = std::make_unique<ConfigManager>(_dir->str("backup_config.json"));
        _config->load();
        _log = _dir->str("backup_errors.log");
        use_log(_log);
        trovalen::test::headless_message_boxes();
    }
    // Drops the view while its config and folder still exist; init() replaces those two before the
    // next test.
    void cleanup() { _view.reset(); }

    // Showing, clearing and exporting are tried in turn on a path with no file, and the last check
    // proves that none of the three created one.
    void a_missing_log_is_described_and_never_created() {
        start();
        QCOMPARE(shown(), QString(LogsView::MISSING_TEXT));
        QCOMPARE(_view->path_line()->text(), QString::fromStdString("Log file: " + _log));
        _view->clear_button()->click();
        QCOMPARE(last().kind, mb::Kind::info);
        QCOMPARE(last().title, QString("Clear Log"));
        QCOMPARE(last().text, QString("Log file does not exist."));
        _view->export_button()->click();
        QCOMPARE(last().title, QString("Export"));
        QCOMPARE(last().text, QString("No log file to export."));
        QCOMPARE(mb::calls().size(), 2u);  // no question, no dialog
        QVERIFY(!fs::exists(_log));
    }

    // "Open the file itself", as the note over a long log says: the button hands the whole file
    // to the desktop's default program; a missing file or a refusal is told.
    void the_open_button_hands_the_log_to_the_desktop() {
        std::vector<std::string> opened;
        // Starts as success. The opener captures it by reference, so assigning it later changes
        // what the next click gets back.
        std::error_code answer;
        start();
        _view->set_file_opener([&](const std::string& path) {
            opened.push_back(path);
            return answer;
        });
        QCOMPARE(_view->open_button()->text(), QString("Open Log File"));
        _view->open_button()->click();
        QCOMPARE(last().text, QString("Log file does not exist."));
        // The missing file is noticed before the opener is called, so nothing reaches the desktop.
        QVERIFY(opened.empty());

        trovalen::test::write_file(_log, "[1] entry\r\n");
        // Forgets the message from the first click; otherwise the check for no calls below would
        // count it.
        mb::clear();
        _view->open_button()->click();
        QCOMPARE(opened, std::vector<std::string>{_log});
        QVERIFY(mb::calls().empty());

        answer = std::make_error_code(std::errc::no_such_file_or_directory);
        _view->open_button()->click();
        QCOMPARE(last().kind, mb::Kind::error);
        QVERIFY(last().text.startsWith("Could not open the log file:\n"));
        QVERIFY(last().text.endsWith(QString::fromStdString(_log)));
    }

    void the_text_is_shown_as_the_file_holds_it_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("text");
        QTest::newRow("entries") << QByteArray("[2025-03-14 02:05:07] [Docs] one\ntwo\n")
                                 << "[2025-03-14 02:05:07] [Docs] one\ntwo\n";
        QTest::newRow("Windows line ends")
            << QByteArray("[2025-03-14 02:05:07] [Docs] Done\r\n\r\n")
            << "[2025-03-14 02:05:07] [Docs] Done\n\n";
        QTest::newRow("blank lines only")
            << QByteArray("\n  \n\t\n") << QString(LogsView::EMPTY_TEXT);
        QTest::newRow("empty") << QByteArray() << QString(LogsView::EMPTY_TEXT);
        // The byte ff and the lead byte c3 without its continuation each become one U+FFFD, while
        // the "(" after c3 is kept.
        QTest::newRow("invalid UTF-8")
            << QByteArray("ok \xff end \xc3(\n") << QString("ok \uFFFD end \uFFFD(\n");
        // The literal is split because a hex escape takes in every hex digit that follows: without
        // the break, the "e" would become part of \x9f.
        QTest::newRow("non-ASCII") << QByteArray(
                                          "Gr\xc3\xbc\xc3\x9f"
                                          "e\n")
                                   << QString("Grüße\n");
    }
    void the_text_is_shown_as_the_file_holds_it() {
        QFETCH(QByteArray, content);
        QFETCH(QString, text);
        trovalen::test::write_file(_log, content.toStdString());
        start();
        QCOMPARE(shown(), text);
        QVERIFY(_view->text_area()->isReadOnly());
        QCOMPARE(_view->text_area()->lineWrapMode(), QPlainTextEdit::NoWrap);
    }

    void the_newest_lines_are_in_view() {
        std::string content;
        // 500 lines of over 300 characters overflow the 800 by 400 view both ways, so both scroll
        // bars get a range.
        for (int i = 0; i < 500; ++i) {
            content += "line " + std::to_string(i) + " " + std::string(300, 'x') + "\n";
        }
        trovalen::test::write_file(_log, content);
        start();
        QScrollBar* bar = _view->text_area()->verticalScrollBar();
        // Without a range the next comparison would hold trivially, as 0 equals 0.
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
        QVERIFY(_view->text_area()->horizontalScrollBar()->maximum() > 0);  // no wrapping
    }

    void a_log_beyond_the_limit_shows_its_newest_whole_lines() {
        std::string content;
        for (int i = 0; i < 100; ++i) {
            content += "entry " + std::to_string(1000 + i) + "\n";  // 11 bytes a line
        }
        trovalen::test::write_file(_log, content);
        start();
        // The last 60 bytes hold five lines of 11 and the 5 bytes "1094\n" of the line before.
        // That fragment is dropped, so 55 of 1100 bytes are shown and 1045 left out.
        _view->set_shown_limit(60);  // five lines and a cut into the one before
        refresh();
        const QStringList lines = shown().split('\n');
        // The note, the five entries, and the empty string that split() yields after the final
        // line end.
        QCOMPARE(lines.size(), 1 + 5 + 1);
        QVERIFY2(lines[0].startsWith("(The log holds 1.1 KB; its oldest 1.0 KB are left out"),
                 qPrintable(lines[0]));
        QCOMPARE(lines.mid(1), QStringList({"entry 1095", "entry 1096", "entry 1097", "entry 1098",
                                            "entry 1099", ""}));
        // A cut that falls exactly at a line's start keeps that line: 55 bytes hold five.
        for (const std::uint64_t limit : {60u, 55u}) {
            QCOMPARE(read_log_text(_log, limit).left_out, 1100u - 55u);
        }
        // One byte short of five lines: the fifth from the end loses its first character and is
        // dropped whole, leaving four lines, 44 bytes.
        QCOMPARE(read_log_text(_log, 54).left_out, 1100u - 44u);
        // Within the limit the log is whole, with no note.
        QCOMPARE(read_log_text(_log, 1100).text, QString::fromStdString(content));
    }

    void only_regular_files_are_read_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("fifo") << "fifo";
        QTest::newRow("folder") << "folder";
        QTest::newRow("device") << "device";
    }
    void only_regular_files_are_read() {
        QFETCH(QString, kind);
        std::string path = _dir->str("not_a_log");
        if (kind == "fifo") {
            if (!trovalen::test::make_fifo(path)) {
                QSKIP("this system has no FIFOs");
            }
        } else if (kind == "folder") {
            fs::create_directories(path);
        } else {
            path = trovalen::test::endless_device();  // reading it would never end
            if (path.empty()) {
                QSKIP("this system has no device that reads without end");
            }
        }
        use_log(path);
        start();  // a FIFO that were opened would hang here for want of a writer
        QCOMPARE(shown(), QString("Could not read log file:\nNot a regular file"));
        // Agrees in advance to clearing, so that a question, if asked, cannot be what stops it;
        // the refusal has to come from the file's type.
        mb::set_next_answer(true);
        _view->clear_button()->click();
        QCOMPARE(last().kind, mb::Kind::error);
        QCOMPARE(last().title, QString("Error"));
        QCOMPARE(last().text, QString("Could not clear log:\nNot a regular file"));
    }

    void clearing_cuts_the_file_after_the_question() {
        trovalen::test::write_file(_log, "old entry\n");
        ::chmod(_log.c_str(), 0600);
        start();
        // Declining must leave the content as it was; the same click is then repeated with
        // consent.
        mb::set_next_answer(false);
        _view->clear_button()->click();
        QCOMPARE(last().kind, mb::Kind::question);
        QCOMPARE(last().title, QString("Clear Log"));
        QCOMPARE(last().text, QString("Delete all log entries?\nThis cannot be undone."));
        QCOMPARE(trovalen::test::read_file(_log), std::string("old entry\n"));

        mb::set_next_answer(true);
        _view->clear_button()->click();
        settle();
        QVERIFY(fs::exists(_log));
        QCOMPARE(fs::file_size(_log), 0u);
        platform::FileStatus status;
        // file_status() returns a value that is false on success, hence the negation; status is
        // filled in by the call.
        QVERIFY(!platform::file_status(_log, status));
        if (status.permissions != 0) {  // where the system keeps permission bits
            // The 0600 set before the view started must survive, so clearing may not leave a file
            // with default permissions.
            QCOMPARE(fs::status(_log).permissions() & fs::perms::all, fs::perms(0600));
        }
        QCOMPARE(shown(), QString(LogsView::EMPTY_TEXT));
    }

    void exporting_copies_the_log_with_its_times() {
        // The half second shows that fractions are kept too: QCOMPARE allows doubles a relative
        // difference of about 1e-12, here under two milliseconds, so a time cut to whole seconds
        // fails.
        trovalen::test::write_file(_log, "entry\n", 1600000000.5);
        start();
        const std::string dest = _dir->str("exported.log");
        trovalen::test::write_file(dest, "an older export that is replaced");
        mb::set_next_path(QString::fromStdString(dest));
        _view->export_button()->click();
        QVERIFY(trovalen::test::wait_until([this] { return !_view->exporting(); }));
        // The first recorded call is the save dialog, whose text is the suggested file name; the
        // last is the message that reports the result.
        const mb::Call dialog = mb::calls().at(0);
        QCOMPARE(dialog.kind, mb::Kind::save_file);
        QCOMPARE(dialog.title, QString("Export Log File"));
        QCOMPARE(dialog.text, QString("backup_log_2025-03-14_02-05.log"));
        QCOMPARE(last().kind, mb::Kind::info);
        QCOMPARE(last().text, QString::fromStdString("Log exported to:\n" + dest));
        QCOMPARE(trovalen::test::read_file(dest), std::string("entry\n"));
        QCOMPARE(trovalen::test::get_mtime(dest), 1600000000.5);
        // No temporary file may stay beside the finished export.
        QVERIFY(!fs::exists(dest + ".tmp"));
    }

    void an_export_that_cannot_be_made_changes_nothing_data() {
        QTest::addColumn<QString>("dest");
        QTest::addColumn<QString>("reason");
        QTest::newRow("onto the log itself") << "backup_errors.log"
                                             << "The chosen file is the log file itself.";
        QTest::newRow("onto the log by another name") << "sub/../backup_errors.log"
                                                      << "The chosen file is the log file itself.";
        QTest::newRow("onto a link to the log") << "link.log"
                                                << "The chosen file is the log file itself.";
        QTest::newRow("into a missing folder") << "missing/out.log"
                                               << "";
        QTest::newRow("cancelled") << ""
                                   << "";
    }
    void an_export_that_cannot_be_made_changes_nothing() {
        QFETCH(QString, dest);
        QFETCH(QString, reason);
        trovalen::test::write_file(_log, "precious\n");
        // The row with "sub/.." needs this folder to exist, since the system may resolve the path
        // through it.
        fs::create_directories(_dir->path() / "sub");
        if (dest == "link.log" && !trovalen::test::make_file_link(_log, _dir->str("link.log"))) {
            QSKIP("no symbolic link can be made here");
        }
        start();
        const std::string target = dest.isEmpty() ? "" : _dir->str(dest.toStdString());
        mb::set_next_path(QString::fromStdString(target));
        _view->export_button()->click();
        QVERIFY(trovalen::test::wait_until([this] { return !_view->exporting(); }));
        QCOMPARE(trovalen::test::read_file(_log), std::string("precious\n"));
        // Cancelling ends the test here: one recorded call means that no error message followed
        // the dialog.
        if (dest.isEmpty()) {
            QCOMPARE(mb::calls().size(), 1u);  // the dialog alone
            return;
        }
        QCOMPARE(last().kind, mb::Kind::error);
        QCOMPARE(last().title, QString("Export Failed"));
        QVERIFY(last().text.startsWith("Could not export log:\n"));
        // Where a row gives a reason the whole message is compared; otherwise the title and the
        // opening words suffice, as the rest may be the system's own wording.
        if (!reason.isEmpty()) {
            QCOMPARE(last().text, "Could not export log:\n" + reason);
        }
        // The export reports the absent folder instead of creating it.
        QVERIFY(!fs::exists(_dir->path() / "missing"));
        QVERIFY(!fs::exists(_log + ".tmp"));
    }

    void a_new_log_path_applies_from_the_next_showing() {
        trovalen::test::write_file(_log, "first log\n");
        start();
        QCOMPARE(shown(), QString("first log\n"));
        const std::string other = _dir->str("elsewhere/other.log");
        trovalen::test::write_file(other, "second log\n");
        use_log(other);
        // Showing the page again makes the view take the path from the config, for its path line
        // as well as for the text.
        _view->on_show();
        settle();
        QCOMPARE(shown(), QString("second log\n"));
        QCOMPARE(_view->path_line()->text(), QString::fromStdString("Log file: " + other));
    }

    void only_the_latest_refresh_is_shown() {
        trovalen::test::write_file(_log, "first\n");
        start();
        // Called without settle(), so the second refresh can begin while this one is still
        // reading.
        _view->refresh();
        trovalen::test::write_file(_log, "second\n");
        _view->refresh();
        settle();
        // The wait keeps the event loop running, which gives a late result the chance to be
        // delivered before the text is checked.
        QTest::qWait(50);  // an older result arriving late must not overwrite the newer one
        QCOMPARE(shown(), QString("second\n"));
    }

    void the_run_views_view_logs_leads_here() {
        // A whole window with its own config and log; the view of this class is not started here.
        trovalen::test::WindowFixture window("window.log");
        trovalen::test::write_file(window.log_path, "from a run\n");
        window.app->show_view("run");
        window.app->run_view()->view_logs_button()->click();
        QCOMPARE(window.app->current_view(), std::string("logs"));
        LogsView* page = window.app->logs_view();
        // The page reached by the button is the same object the window lists under "logs", not a
        // second view.
        QCOMPARE(window.app->view("logs"), page);
        QVERIFY(trovalen::test::wait_until([page] { return !page->loading(); }));
        QCOMPARE(page->text_area()->toPlainText(), QString("from a run\n"));

        trovalen::test::write_file(window.log_path, "after an import\n");
        // The page is already open, so the new content can only come from this call reloading it.
        window.app->refresh_all_views();
        QVERIFY(trovalen::test::wait_until([page] { return !page->loading(); }));
        QCOMPARE(page->text_area()->toPlainText(), QString("after an import\n"));
    }
};

QTEST_MAIN(LogsViewTest)
#include "logs_view_test.moc"
