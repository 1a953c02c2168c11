// The small shared pieces: the switch, the segmented choice, the message-box seam and the
// theme's colour pairs.
#include <QSettings>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTest>
#include <optional>

#include "ui/shell/message_box.h"
#include "ui/style/theme.h"
#include "ui/widgets/segmented_choice.h"
#include "ui/widgets/switch_widget.h"

using namespace trovalen::ui;

namespace {

// The desktop's light/dark preference where the platform layer reads it: on Windows the
// AppsUseLightTheme value of the current user, elsewhere GTK_THEME. nullopt states none.
void set_desktop_dark(std::optional<bool> dark) {
    // The platform is picked at run time, so both branches are compiled everywhere and just one
    // takes effect.
    if (QSysInfo::kernelType() == QStringLiteral("winnt")) {
        QSettings personalize(
            QStringLiteral(
                "HKEY_CURRENT_"
                "USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"),
            QSettings::NativeFormat);
        if (dark) {
            // The stored value says "use light", the inverse of the argument: dark = true writes 0
            // and dark = false writes 1.
            personalize.setValue(QStringLiteral("AppsUseLightTheme"), *dark ? 0 : 1);
        } else {
            personalize.remove(QStringLiteral("AppsUseLightTheme"));
        }
        // Writes the change out at once, so that an apply_appearance("system") right after this
        // call can read it.
        personalize.sync();
        return;
    }
    if (dark) {
        // An environment variable reaches this process alone, so no desktop setting is touched
        // here. The ":dark" suffix selects the dark variant of the same theme.
        qputenv("GTK_THEME", *dark ? "Adwaita:dark" : "Adwaita");
    } else {
        qunsetenv("GTK_THEME");
    }
}

}  // namespace

// Qt Test runs the private slots one after another in a single process. There is no init() or
// cleanup() here, so a test that changes process-wide state, such as the message-box record,
// resets it itself.
class WidgetsTest : public QObject {
    Q_OBJECT
private slots:
    void the_switch_toggles_on_click() {
        SwitchWidget sw(QStringLiteral("Active"));
        sw.show();
        // The spy is connected before the first click, so it counts both the switch-on and the
        // switch-off.
        QSignalSpy toggled(&sw, &SwitchWidget::toggled);
        QVERIFY(!sw.isChecked());
        QTest::mouseClick(&sw, Qt::LeftButton);
        QVERIFY(sw.isChecked());
        QTest::mouseClick(&sw, Qt::LeftButton);
        QVERIFY(!sw.isChecked());
        QCOMPARE(toggled.count(), 2);
        // A disabled widget ignores mouse clicks. The switch is off at this point, so a click that
        // got through would show as isChecked() being true.
        sw.setEnabled(false);
        QTest::mouseClick(&sw, Qt::LeftButton);
        QVERIFY(!sw.isChecked());
        // Compares against a switch without a label instead of a fixed pixel width, which would
        // depend on the font.
        QVERIFY(sw.sizeHint().width() > SwitchWidget().sizeHint().width());
    }

    void the_segmented_choice_reports_only_user_picks() {
        SegmentedChoice choice(
            {QStringLiteral("Dark"), QStringLiteral("Light"), QStringLiteral("System")});
        choice.show();
        QSignalSpy changed(&choice, &SegmentedChoice::value_changed);
        // Before a pick there is no default segment: the value is the empty string, not "Dark".
        QCOMPARE(choice.value(), QString());
        choice.set_value(QStringLiteral("Light"));
        QCOMPARE(choice.value(), QStringLiteral("Light"));
        // Setting the value from code moves the selection silently. Code that loads a stored value
        // can therefore call set_value without setting off its own change handler.
        QCOMPARE(changed.count(), 0);
        QTest::mouseClick(choice.segment(QStringLiteral("System")), Qt::LeftButton);
        QCOMPARE(choice.value(), QStringLiteral("System"));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).toString(), QStringLiteral("System"));
        // Clicking the selected segment keeps it selected.
        QTest::mouseClick(choice.segment(QStringLiteral("System")), Qt::LeftButton);
        QCOMPARE(choice.value(), QStringLiteral("System"));
        // A value that matches no segment clears the selection. "System" was selected before, and
        // the value is now empty instead of staying at "System".
        choice.set_value(QStringLiteral("Nonsense"));
        QCOMPARE(choice.value(), QString());
        QVERIFY(choice.segment(QStringLiteral("Nonsense")) == nullptr);
    }

    void queued_answers_replace_the_dialogs_and_are_recorded() {
        namespace mb = message_box;
        // The record outlives a single test, so it is emptied first; otherwise the count of four
        // below could include older calls.
        mb::clear();
        // Answers are handed out first in, first out: the first question gets true and the second
        // gets false.
        mb::set_next_answer(true);
        mb::set_next_answer(false);
        mb::set_next_path(QStringLiteral("/chosen/folder"));
        // An empty path stands for a cancelled dialog. Folder and file dialogs draw on the same
        // queue, so choose_folder takes "/chosen/folder" and save_file takes this one.
        mb::set_next_path(QString());
        QVERIFY(mb::ask_yes_no(nullptr, QStringLiteral("T1"), QStringLiteral("first?")));
        QVERIFY(!mb::ask_yes_no(nullptr, QStringLiteral("T2"), QStringLiteral("second?")));
        QCOMPARE(mb::choose_folder(nullptr, QStringLiteral("Pick")),
                 QStringLiteral("/chosen/folder"));
        QCOMPARE(mb::save_file(nullptr, QStringLiteral("Save"), QStringLiteral("x.json"),
                               QStringLiteral("json")),
                 QString());
        // Questions and file dialogs share one record in call order, so indexes 0 to 3 match the
        // four calls above.
        QCOMPARE(mb::calls().size(), std::size_t{4});
        QCOMPARE(mb::calls()[0].title, QStringLiteral("T1"));
        QCOMPARE(mb::calls()[1].text, QStringLiteral("second?"));
        QCOMPARE(mb::calls()[2].kind, mb::Kind::choose_folder);
        // For save_file the recorded text is the suggested file name.
        QCOMPARE(mb::calls()[3].text, QStringLiteral("x.json"));

        // Headless: boxes are recorded, unanswered questions say no, dialogs are cancelled.
        mb::set_headless(true);
        // Both answers and both paths queued above are used up by now, so the calls from here on
        // show the headless defaults and not queued replies.
        mb::error(nullptr, QStringLiteral("Settings Error"), QStringLiteral("Could not save."));
        QCOMPARE(mb::last_call()->kind, mb::Kind::error);
        QCOMPARE(mb::last_call()->title, QStringLiteral("Settings Error"));
        QVERIFY(!mb::ask_yes_no(nullptr, QStringLiteral("Q"), QStringLiteral("?")));
        QCOMPARE(mb::open_file(nullptr, QStringLiteral("Open")), QString());
        mb::set_headless(false);
        mb::clear();
        QVERIFY(mb::calls().empty());
    }

    void colour_pairs_follow_the_mode() {
        // css() picks the light or dark half of a pair by the mode in force when it is called, so
        // the mode has to be applied before a colour is read. DANGER gives #c0392b here and
        // #922b21 once "dark" is applied.
        apply_appearance("light");
        QVERIFY(!dark_mode());
        QCOMPARE(css(colours::DANGER), QStringLiteral("#c0392b"));
        QCOMPARE(css(colours::NAV_HIGHLIGHT), QStringLiteral("#bfbfbf"));  // gray75
        // Darker than gray55, for 4.5:1 on the sidebar.
        QCOMPARE(css(colours::CREDIT), QStringLiteral("#5e5e5e"));
        // Applying a mode also changes the application-wide palette, which covers widgets without
        // a style sheet of their own.
        QCOMPARE(qApp->palette().color(QPalette::Window), colours::WINDOW_BG.light);
        apply_appearance("dark");
        QVERIFY(dark_mode());
        QCOMPARE(css(colours::DANGER), QStringLiteral("#922b21"));
        QCOMPARE(css(colours::NAV_HIGHLIGHT), QStringLiteral("#404040"));  // gray25
        QCOMPARE(css(colours::CREDIT), QStringLiteral("#a0a0a0"));
        QCOMPARE(css(colours::ERROR_ORANGE), QStringLiteral("#e67e22"));
        QCOMPARE(qApp->palette().color(QPalette::Window), colours::WINDOW_BG.dark);
        // "system" follows the desktop: here the preference the test sets.
        set_desktop_dark(true);
        apply_appearance("system");
        // appearance_mode() returns what was asked for, while dark_mode() returns what it resolved
        // to: "system" stays "system" although the result is dark.
        QCOMPARE(appearance_mode(), std::string("system"));
        QVERIFY(dark_mode());
        set_desktop_dark(false);
        // Applied again because the preference is looked up when a mode is applied; the test does
        // not count on a change being noticed by itself.
        apply_appearance("system");
        QVERIFY(!dark_mode());
        set_desktop_dark(std::nullopt);
        // Widgets kept styled follow each change.
        QWidget label;
        // Takes a function instead of a finished string, since the colour must be worked out anew
        // after a mode change. The lambda captures nothing, so it can be called again later
        // without dangling.
        keep_styled(&label, [] { return QStringLiteral("color: %1;").arg(css(colours::DANGER)); });
        apply_appearance("light");
        QCOMPARE(label.styleSheet(), QStringLiteral("color: #c0392b;"));
        apply_appearance("dark");
        QCOMPARE(label.styleSheet(), QStringLiteral("color: #922b21;"));
    }
};

// Creates the QApplication that the widgets and qApp->palette() need, then runs the slots. The
// .moc include below is required because the Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(WidgetsTest)
#include "widgets_test.moc"
