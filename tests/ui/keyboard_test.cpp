// The window by keyboard alone, through real key events: Return and Enter press the focused
// button, the usual shortcuts and the buttons' mnemonics act, Escape closes dialogs, every Tab
// stop shows the focus ring and the editor's Tab order follows its layout.
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QtTest>
#include <functional>

#include "core/config/config.h"
#include "ui/shell/app.h"
#include "ui/views/logs_view.h"
#include "ui/views/set_edit_dialog.h"
#include "ui/views/sets_view.h"
#include "ui/widgets/focus_ring.h"
#include "ui_test_support.h"

using namespace trovalen;
using namespace trovalen::ui;
namespace mb = trovalen::ui::message_box;

class KeyboardTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<test::WindowFixture> _window;
    int _quits = 0;

    App& app() { return *_window->app; }

    void activate(QWidget* window) {
        window->activateWindow();
        // The offscreen platform does not always pass activation on to a second window.
        QApplication::setActiveWindow(window);
        QVERIFY(QTest::qWaitForWindowActive(window));
    }

    SetEditDialog* open_editor() {
        app().sets_view()->new_set();
        SetEditDialog* editor = app().sets_view()->editor();
        if (editor != nullptr) {
            activate(editor);
        }
        return editor;
    }

    // The editor filled in so that Save stores it.
    void fill(SetEditDialog* editor, const std::string& name) {
        editor->name_entry()->setText(QString::fromStdString(name));
        mb::set_next_path(QString::fromStdString(_window->dir.str("src")));
        editor->add_source();
        editor->destination_entry()->setText(QString::fromStdString(_window->dir.str("dest")));
    }

    // Tabs from start round the whole chain; every stop must show the focus ring. The stops.
    std::vector<QWidget*> walk_tab_chain(QWidget* start) {
        start->setFocus(Qt::TabFocusReason);
        std::vector<QWidget*> stops;
        for (int i = 0; i < 200; ++i) {
            QWidget* focused = QApplication::focusWidget();
            if (focused == nullptr || (!stops.empty() && focused == stops.front())) {
                break;
            }
            stops.push_back(focused);
            if (FocusRing::current_target() != focused) {
                QTest::qFail(
                    qPrintable(QString("stop %1: %2 (%3) shows no focus")
                                   .arg(stops.size())
                                   .arg(focused->metaObject()->className(), focused->objectName())),
                    __FILE__, __LINE__);
                return stops;
            }
            QTest::keyClick(focused, Qt::Key_Tab);
        }
        return stops;
    }

private slots:
    void init() {
        test::headless_message_boxes();
        _window = std::make_unique<test::WindowFixture>("log.txt");
        _quits = 0;
        app().set_quit_callback([this] { ++_quits; });
        activate(&app());
    }
    void cleanup() { _window.reset(); }

    void return_and_enter_press_the_focused_button_data() {
        QTest::addColumn<int>("key");
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("Enter on the keypad") << int(Qt::Key_Enter);
    }
    void return_and_enter_press_the_focused_button() {
        QFETCH(int, key);
        const Qt::KeyboardModifiers keypad =
            key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
        // A page's button: the navigation.
        QPushButton* logs = app().nav_button("logs");
        logs->setFocus(Qt::TabFocusReason);
        QTest::keyClick(logs, Qt::Key(key), keypad);
        QCOMPARE(app().current_view(), std::string("logs"));

        // In a dialog the focused button, not the default one: Cancel closes without saving.
        SetEditDialog* editor = open_editor();
        QVERIFY(editor != nullptr);
        QPointer<SetEditDialog> watched = editor;
        fill(editor, "Not stored");
        editor->cancel_button()->setFocus(Qt::TabFocusReason);
        QTest::keyClick(editor->cancel_button(), Qt::Key(key), keypad);
        QVERIFY(test::wait_until([&] { return watched.isNull() || !watched->isVisible(); }));
        QVERIFY(_window->config.get_sets().empty());
        QVERIFY(mb::calls().size() == 1);  // the folder dialog only: Cancel does not ask
    }

    void the_usual_shortcuts_act() {
        // Ctrl+N: a new set's editor, from any page; Ctrl+S there saves it.
        app().show_view("settings");
        QTest::keyClick(&app(), Qt::Key_N, Qt::ControlModifier);
        QCOMPARE(app().current_view(), std::string("sets"));
        SetEditDialog* editor = app().sets_view()->editor();
        QVERIFY(editor != nullptr);
        activate(editor);
        fill(editor, "Saved by keys");
        QTest::keyClick(editor->name_entry(), Qt::Key_S, Qt::ControlModifier);
        QCOMPARE(_window->config.get_sets().size(), std::size_t{1});
        QCOMPARE(_window->config.get_sets()[0].name, std::string("Saved by keys"));
        activate(&app());

        // Not while a backup runs, as "+ New Set".
        app().set_engine_running(true);
        QTest::keyClick(&app(), Qt::Key_N, Qt::ControlModifier);
        QVERIFY(app().sets_view()->editor() == nullptr ||
                !app().sets_view()->editor()->isVisible());
        app().set_engine_running(false);

        // F5 reads the log again on the Logs page.
        app().show_view("logs");
        LogsView* logs = app().logs_view();
        QVERIFY(test::wait_until([&] { return !logs->loading(); }));
        test::write_file(_window->log_path,
                         "[2026-12-31 01:00:00] Written after the page opened\n");
        QTest::keyClick(&app(), Qt::Key_F5);
        QVERIFY(test::wait_until([&] {
            return !logs->loading() &&
                   logs->text_area()->toPlainText().contains("Written after the page opened");
        }));

        // Ctrl+Q asks as "Quit" does: with no run going, the program quits.
        QTest::keyClick(&app(), Qt::Key_Q, Qt::ControlModifier);
        QCOMPARE(_quits, 1);
        // With a run going the question comes first, and its default keeps the run.
        app().set_engine_running(true);
        QTest::keyClick(&app(), Qt::Key_Q, Qt::ControlModifier);
        QCOMPARE(_quits, 1);
        QCOMPARE(mb::last_call()->title, QStringLiteral("Backup Running"));
        app().set_engine_running(false);
    }

    void mnemonics_press_the_main_buttons() {
        // A mnemonic presses its button as a click would, shown pressed for a moment first.
        QTest::keyClick(&app(), Qt::Key_Q, Qt::AltModifier);
        QTRY_COMPARE(_quits, 1);

        // The page shown has its own: Alt+S saves the settings on Settings only.
        app().show_view("settings");
        QTest::keyClick(&app(), Qt::Key_S, Qt::AltModifier);
        QTRY_VERIFY(mb::last_call() && mb::last_call()->title == QStringLiteral("Saved"));
        app().show_view("sets");

        SetEditDialog* editor = open_editor();
        QVERIFY(editor != nullptr);
        fill(editor, "Saved by Alt+S");
        QTest::keyClick(editor, Qt::Key_S, Qt::AltModifier);
        QTRY_COMPARE(_window->config.get_sets().size(), std::size_t{1});
    }

    void escape_closes_the_editor() {
        SetEditDialog* editor = open_editor();
        QVERIFY(editor != nullptr);
        QPointer<SetEditDialog> watched = editor;
        QTest::keyClick(editor, Qt::Key_Escape);
        QVERIFY(test::wait_until([&] { return watched.isNull() || !watched->isVisible(); }));
    }

    // The window's chain: the navigation and the sidebar's buttons, then the page's controls;
    // every stop shows the ring, and the content area, which does nothing, is no stop.
    void every_tab_stop_of_the_window_shows_the_focus() {
        (void)_window->config.add_set(
            test::make_set("Docs", _window->dir.str("docs"), _window->dir.str("dest")));
        app().refresh_all_views();
        QTest::qWait(20);
        const std::vector<QWidget*> stops = walk_tab_chain(app().nav_button("sets"));
        QVERIFY(std::find(stops.begin(), stops.end(), app().content_area()) == stops.end());
        QVERIFY(std::find(stops.begin(), stops.end(), app().quit_button()) != stops.end());
        QVERIFY(std::find(stops.begin(), stops.end(), app().sets_view()->new_set_button()) !=
                stops.end());
        QVERIFY(stops.size() > 8);
    }

    // Tab walks the editor from top to bottom; every stop shows the ring, and each source's
    // "✕" comes right after "Add Folder" (or the "✕" above it), before the destination.
    void every_tab_stop_of_the_editor_shows_the_focus_in_layout_order() {
        SetEditDialog* editor = open_editor();
        QVERIFY(editor != nullptr);
        editor->name_entry()->setText("Tabbed");
        for (const char* folder : {"one", "two"}) {
            mb::set_next_path(QString::fromStdString(_window->dir.str(folder)));
            editor->add_source();
        }
        // New rows are shown by their layout once the events are handled.
        QTRY_VERIFY(editor->remove_button(_window->dir.str("two"))->isVisible());
        const std::vector<QWidget*> stops = walk_tab_chain(editor->name_entry());
        const auto at = [&](QWidget* widget) {
            return std::find(stops.begin(), stops.end(), widget) - stops.begin();
        };
        const auto add = at(editor->add_folder_button());
        QVERIFY(add < static_cast<long>(stops.size()));
        QCOMPARE(at(editor->remove_button(_window->dir.str("one"))), add + 1);
        QCOMPARE(at(editor->remove_button(_window->dir.str("two"))), add + 2);
        QVERIFY(at(editor->destination_entry()) > add + 2);
        QVERIFY(at(editor->save_button()) > at(editor->destination_entry()));
        editor->cancel();
    }
};

QTEST_MAIN(KeyboardTest)
#include "keyboard_test.moc"
