// The look in both appearances: every text colour against the surfaces it is drawn on, control
// outlines, and the focus ring that keyboard focus draws around every kind of control.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

#include "core/config/config.h"
#include "ui/shell/app.h"
#include "ui/style/theme.h"
#include "ui/views/set_edit_dialog.h"
#include "ui/views/sets_view.h"
#include "ui/widgets/focus_ring.h"
#include "ui/widgets/segmented_choice.h"
#include "ui/widgets/switch_widget.h"
#include "ui_test_support.h"

using namespace trovalen;
using namespace trovalen::ui;

namespace {

// White in both appearances, so the rows with white labels can go through the same light and dark
// lookup as the themed colours.
const ColourPair WHITE{Qt::white, Qt::white};

// One row of the contrast table. The pointers refer to colour pairs that live outside the table,
// and the light or dark half is picked only when the row is checked. The label appears in the
// failure message.
struct Contrast {
    const char* what;
    const ColourPair* text;
    const ColourPair* surface;
    double at_least;
};

}  // namespace

class ThemeTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this slot once before the test slots, so the message box setup is in place
    // before a window is built.
    void initTestCase() { test::headless_message_boxes(); }

    // Works on the colour constants alone: no window is opened and no appearance is applied, so
    // both halves of each pair can be checked in one run.
    void texts_and_outlines_stand_out_in_both_appearances() {
        using namespace colours;
        // Text rows ask for 4.5:1, the usual accessibility minimum for normal text; outlines,
        // switches, rings and the scroll handle ask for 3:1, the minimum for parts that are not
        // text. In the white rows the button or badge fill takes the place of the surface.
        const std::vector<Contrast> table = {
            {"text on the window", &TEXT, &WINDOW_BG, 4.5},
            {"text on a card", &TEXT, &CARD_BG, 4.5},
            {"grey text on the window", &TEXT_GREY, &WINDOW_BG, 4.5},
            {"grey text on a card", &TEXT_GREY, &CARD_BG, 4.5},
            {"grey text in an entry", &TEXT_GREY, &ENTRY_BG, 4.5},
            {"path on a card", &PATH_GREY, &CARD_BG, 4.5},
            {"pointed path on a card", &LINK_BLUE, &CARD_BG, 4.5},
            {"running indicator", &RUNNING_GREEN, &SIDEBAR_BG, 4.5},
            {"credit", &CREDIT, &SIDEBAR_BG, 4.5},
            {"pointed credit", &CREDIT_HOVER, &SIDEBAR_BG, 4.5},
            {"update badge", &UPDATE_BADGE, &SIDEBAR_BG, 4.5},
            {"success title", &SUCCESS_TEXT, &CARD_BG, 4.5},
            {"failure title", &FAILURE_TEXT, &CARD_BG, 4.5},
            {"warning title", &WARNING_TEXT, &CARD_BG, 4.5},
            {"error line", &ERROR_ORANGE, &WINDOW_BG, 4.5},
            {"white on accent buttons", &WHITE, &ACCENT, 4.5},
            {"white on pointed accent buttons", &WHITE, &ACCENT_HOVER, 4.5},
            {"white on grey buttons", &WHITE, &SECONDARY, 4.5},
            {"white on pointed grey buttons", &WHITE, &SECONDARY_HOVER, 4.5},
            {"white on red buttons", &WHITE, &DANGER, 4.5},
            {"white on pointed red buttons", &WHITE, &DANGER_HOVER, 4.5},
            {"white on the quit button", &WHITE, &QUIT, 4.5},
            {"white on sync buttons", &WHITE, &SYNC_BUTTON, 4.5},
            {"white on the incremental badge", &WHITE, &BADGE_INCREMENTAL, 4.5},
            {"white on the sync badge", &WHITE, &BADGE_SYNC, 4.5},
            {"white on the full badge", &WHITE, &BADGE_FULL, 4.5},
            {"white on the active badge", &WHITE, &BADGE_ACTIVE, 4.5},
            {"white on the silent badge", &WHITE, &BADGE_SILENT, 4.5},
            {"control outline on the window", &OUTLINE, &WINDOW_BG, 3.0},
            {"control outline on a card", &OUTLINE, &CARD_BG, 3.0},
            {"switch off on a card", &SWITCH_OFF, &CARD_BG, 3.0},
            {"switch off on the window", &SWITCH_OFF, &WINDOW_BG, 3.0},
            {"focus ring on the window", &FOCUS_RING, &WINDOW_BG, 3.0},
            {"focus ring on a card", &FOCUS_RING, &CARD_BG, 3.0},
            {"focus ring on the sidebar", &FOCUS_RING, &SIDEBAR_BG, 3.0},
            {"scroll bar handle", &SCROLL_HANDLE, &WINDOW_BG, 3.0},
        };
        for (const Contrast& row : table) {
            // Text and surface are always taken from the same appearance, since a light text never
            // meets a dark surface of the other theme.
            for (const bool dark : {false, true}) {
                const QColor text = dark ? row.text->dark : row.text->light;
                const QColor surface = dark ? row.surface->dark : row.surface->light;
                const double ratio = contrast_ratio(text, surface);
                // A failed check returns from the test at once, so only the first bad row is
                // reported; its message carries the appearance, both colour names and the ratio to
                // two decimals.
                QVERIFY2(ratio >= row.at_least,
                         qPrintable(QString("%1 (%2): %3 on %4 is %5:1")
                                        .arg(row.what, dark ? "dark" : "light", text.name(),
                                             surface.name())
                                        .arg(ratio, 0, 'f', 2)));
            }
        }
        // The measure itself: black on white is 21:1, a colour on itself 1:1.
        QCOMPARE(qRound(contrast_ratio(Qt::black, Qt::white) * 100), 2100);
        QCOMPARE(contrast_ratio(QColor(0x24, 0x24, 0x24), QColor(0x24, 0x24, 0x24)), 1.0);
    }

    // Keyboard focus draws the accent ring around the control, in both appearances; a click
    // moves the focus without a ring.
    void keyboard_focus_draws_the_ring_around_every_kind_of_control() {
        for (const char* mode : {"dark", "light"}) {
            // Applied before the window is built, and it must stay in force for the whole pass,
            // because pick below is asked for the ring colour without being told the mode.
            apply_appearance(mode);
            test::WindowFixture window("log.txt");
            App& app = *window.app;
            BackupSet set = test::make_set("Docs", "/data/docs", "/backup/docs");
            QVERIFY(window.config.add_set(set));
            app.show_view("sets");
            app.sets_view()->new_set();
            SetEditDialog* editor = app.sets_view()->editor();
            QVERIFY(editor != nullptr);
            editor->activateWindow();
            // Qt gives keyboard focus only within the active window, so the focus checks below
            // would fail without this wait.
            QVERIFY(QTest::qWaitForWindowActive(editor));
            // The name has the focus since the dialog opened: the save button comes first.
            const std::vector<QWidget*> controls = {editor->save_button(),
                                                    editor->name_entry(),
                                                    editor->mode_button(BackupMode::full),
                                                    editor->add_folder_button(),
                                                    editor->timestamp_only_box(),
                                                    editor->enable_switch(),
                                                    editor->type_choice()->segment("Weekly"),
                                                    editor->hour_menu()};
            for (QWidget* control : controls) {
                // The tab reason is what makes this count as keyboard focus. Setting focus on a
                // widget that already has it sends no focus event, so each control in the list
                // must differ from the one before.
                control->setFocus(Qt::TabFocusReason);
                QTest::qWait(20);
                QCOMPARE(FocusRing::current_target(), control);
                FocusRing* ring = nullptr;
                // Hidden rings are passed over; if none is visible the pointer stays null and the
                // check after the loop fails.
                for (auto* candidate : editor->findChildren<FocusRing*>()) {
                    if (candidate->isVisible()) {
                        ring = candidate;
                    }
                }
                QVERIFY(ring != nullptr);
                // The distance from the control's edge to the ring's outer edge. With a width of 2
                // and a gap of 2, for example, a control at (100, 50) sized 80 by 30 needs a ring
                // at (96, 46) sized 88 by 38.
                const int out = FocusRing::WIDTH + FocusRing::GAP;
                // Control and ring may have different parents, so both are mapped to the editor's
                // coordinates before they are compared.
                const QRect around(control->mapTo(editor, QPoint(0, 0)), control->size());
                QCOMPARE(QRect(ring->mapTo(editor, QPoint(0, 0)), ring->size()),
                         around.adjusted(-out, -out, out, out));
                // The ring's colour, drawn on the screen left of the control's middle.
                const QImage shot = editor->grab().toImage();
                // One pixel in from the ring's left edge lies within the stroke, and half the
                // height keeps the sample away from the corners.
                const QPoint left = ring->mapTo(editor, QPoint(1, ring->height() / 2));
                // The grabbed image is in device pixels while the point is in logical ones: at a
                // ratio of 2, (97, 65) is read at (194, 130).
                const QColor drawn = shot.pixelColor(left * shot.devicePixelRatio());
                // A difference of up to 39 in red and in blue passes, which leaves room for
                // blending at the stroke's edge.
                QVERIFY2(std::abs(drawn.red() - pick(colours::FOCUS_RING).red()) < 40 &&
                             std::abs(drawn.blue() - pick(colours::FOCUS_RING).blue()) < 40,
                         qPrintable(drawn.name() + " in " + mode));
            }
            // Tab goes on in the order the controls were made, and the ring goes with it: from the
            // name to the checked mode button.
            editor->name_entry()->setFocus(Qt::TabFocusReason);
            // A real key press goes through Qt's own focus chain, which the direct setFocus calls
            // above bypass.
            QTest::keyClick(editor->name_entry(), Qt::Key_Tab);
            QTest::qWait(20);
            QCOMPARE(QApplication::focusWidget(), editor->mode_button(BackupMode::full));
            QCOMPARE(FocusRing::current_target(), editor->mode_button(BackupMode::full));
            // A click moves the focus and takes the ring away.
            QTest::mouseClick(editor->name_entry(), Qt::LeftButton);
            QTest::qWait(20);
            // The entry now has the focus, but through the mouse, so the ring must have no target
            // at all rather than a new one.
            QVERIFY(FocusRing::current_target() == nullptr);
            // Ends the dialog while its window still exists; the fixture is destroyed at the end
            // of the pass.
            editor->cancel();
        }
        // The appearance outlives the windows, and the loop ends on light, so dark is put back for
        // whatever runs next.
        apply_appearance("dark");
    }
};

// Creates the QApplication the widgets need and runs the private slots. The moc include after it
// is required because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(ThemeTest)
#include "theme_test.moc"
