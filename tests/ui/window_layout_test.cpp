// The window with real-world data on the screen it is given (a desktop, a laptop, a scaled
// screen; see CMakeLists.txt): long names and paths never push a card's controls out of sight,
// the editor's rows keep their "✕", windows and dialogs open inside the screen's available area,
// and the pages share one place for their headings.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QtTest>

#include "core/config/config.h"
#include "ui/shell/app.h"
#include "ui/shell/window_state.h"
#include "ui/views/run_view.h"
#include "ui/views/schedule_view.h"
#include "ui/views/set_edit_dialog.h"
#include "ui/views/sets_view.h"
#include "ui/views/settings_view.h"
#include "ui/widgets/elided_label.h"
#include "ui/widgets/segmented_choice.h"
#include "ui_test_support.h"

using namespace trovalen;
using namespace trovalen::ui;

namespace {

// The first set of long_sets carries both strings. Later checks name their ends literally
// ("/media", "retired"), so another path here means changing those checks too.
const std::string LONG_NAME = "Family photos and scanned documents from the old laptop";
const std::string LONG_PATH =
    "/media/ana/EXTERNAL-BACKUP-DRIVE-4TB/Archives/2026/Family/Scanned_Documents_and_Photos_"
    "from_the_old_Windows_laptop_before_it_was_retired";

// Global coordinates let widgets with different parents be compared. The size is the widget's own:
// for a top-level window this leaves out the title bar and borders, which is why checks against
// the screen use frameGeometry() for whole windows.
QRect global_rect(const QWidget* widget) {
    return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
}

// Whether widget is shown whole inside container (both on screen, in global coordinates).
bool lies_inside(const QWidget* widget, const QWidget* container) {
    // isVisible() stays true for a widget scrolled out of its viewport or cut off by its parent,
    // so the rectangles are compared as well. A missing widget counts as not inside. Touching
    // edges still count as inside.
    return widget != nullptr && widget->isVisible() &&
           global_rect(container).contains(global_rect(widget));
}

// Qt posts layout requests as events, and handling one may post the next. A single pass could
// leave geometry half updated, so five rounds with a 10 ms wait each run before anything is
// measured.
void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QTest::qWait(10);
    }
}

}  // namespace

// Qt Test runs each private slot below as a test, with init() before it and cleanup() after it, so
// no test sees another's window or sets. A test typically fills the configuration, picks a page
// and a window size, calls settle() and only then reads geometry; reading it sooner would measure
// the previous layout. Exact sizes are asserted only where the screen has room for them, while the
// containment checks run on every screen.
class WindowLayoutTest : public QObject {
    Q_OBJECT

private:
    // Holds the window and its configuration for one test. References obtained through app() are
    // valid only until cleanup().
    std::unique_ptr<test::WindowFixture> _window;

    App& app() { return *_window->app; }
    // The screen without panels and taskbars. Its top left corner need not be 0,0, so places are
    // given relative to topLeft().
    QRect available() { return app().screen()->availableGeometry(); }

    // Saves three sets and returns them in the order the tests index them: [0] is long in name,
    // destination and second source, [1] only in its name, and [2] is short throughout, as the
    // counter-example that must not be elided.
    std::vector<BackupSet> long_sets() {
        BackupSet first = test::make_set(LONG_NAME, "/home/ana/Pictures", LONG_PATH, "incremental");
        first.sources.push_back(LONG_PATH + "/Originals");
        first.active = true;
        first.background_run = true;
        first.enabled = true;
        first.next_run = "2026-12-21T02:00:00";
        first.last_run = "2026-12-20T02:00:41";
        BackupSet second =
            test::make_set("Work projects, client deliverables and the shared design assets folder",
                           "/home/ana/src", "/mnt/nas/backups/work", "sync");
        second.last_run = "2026-12-19T18:12:00";
        BackupSet third = test::make_set("Music", "/home/ana/Music", "/mnt/nas/music");
        // Pointers, because a braced list of the sets themselves would hold copies, and add_set
        // would then not receive the objects that are returned.
        for (BackupSet* set : {&first, &second, &third}) {
            if (!_window->config.add_set(*set)) {
                // QVERIFY returns without a value, which a function returning a vector cannot do.
                // qFatal ends the whole run instead, as the tests mean nothing without their sets.
                qFatal("the test configuration could not be saved");
            }
        }
        return {first, second, third};
    }

private slots:
    void init() {
        test::headless_message_boxes();
        _window = std::make_unique<test::WindowFixture>("log.txt");
    }
    // Destroys the window now. Left to the assignment in init(), the old window would still be
    // alive while the next one is built.
    void cleanup() { _window.reset(); }

    // Walks the window from its minimum width to the screen's in steps of 173 px: from 900 on a
    // 1920 px screen that gives 900, 1073, 1246, 1419, 1592 and 1765, with 1938 past the end. Then
    // returns to the minimum to check how the texts are cut.
    void long_names_and_paths_keep_every_card_control_in_view_at_every_width() {
        const std::vector<BackupSet> sets = long_sets();
        app().show_view("sets");
        SetsView* view = app().sets_view();
        // A QScrollArea puts its content in a viewport, which is its own child, so two steps up
        // from the list lead to the scroll area. The cast gives null if the list is nested
        // differently.
        QWidget* viewport = view->list_widget()->parentWidget();
        auto* scroll = qobject_cast<QScrollArea*>(viewport->parentWidget());
        QVERIFY(scroll != nullptr);
        const int narrowest = app().minimumSize().width();
        // With a minimum wider than the screen the loop below would not run once, and the test
        // would pass without checking a card.
        QVERIFY(narrowest <= available().width());
        for (int width = narrowest; width <= available().width(); width += 173) {
            app().resize(width, app().minimumSize().height());
            settle();
            for (const BackupSet& set : sets) {
                QWidget* card = view->card(set.id);
                QVERIFY(card != nullptr);
                // Cards below the fold are scrolled to, as the user would.
                scroll->ensureWidgetVisible(card->findChild<QWidget*>("delete_button"));
                settle();
                // Only the delete button was scrolled to. The other controls have to be in view
                // together with it, without further scrolling.
                for (const char* name : {"delete_button", "edit_button", "mode_badge",
                                         "last_run_label", "active_badge", "silent_badge"}) {
                    QWidget* control = card->findChild<QWidget*>(name);
                    if (control == nullptr) {
                        continue;  // this card has no such badge
                    }
                    // Two separate failures: a control outside the viewport is cut off by the
                    // page, one outside the card has been pushed past the card's edge.
                    QVERIFY2(lies_inside(control, viewport) && lies_inside(control, card),
                             qPrintable(QString("%1 of '%2' at width %3")
                                            .arg(name, QString::fromStdString(set.name))
                                            .arg(width)));
                }
            }
        }

        // At the narrowest: the name ends in "…" with the whole name as its tooltip, the paths
        // keep their beginning and their end.
        app().resize(app().minimumSize());
        settle();
        QWidget* card = view->card(sets[0].id);
        auto* title = card->findChild<ElidedLabel*>("title_label");
        QVERIFY(title != nullptr);
        // text() keeps the full string whatever the width; shown_text() is what is drawn.
        QCOMPARE(title->text(), QString::fromStdString(LONG_NAME));
        QVERIFY(title->elided());
        QVERIFY(title->shown_text().endsWith(QStringLiteral("…")));
        QCOMPARE(title->toolTip(), QString::fromStdString(LONG_NAME));
        auto* destination = card->findChild<ElidedLabel*>("destination_label");
        QVERIFY(destination != nullptr && destination->elided());
        const QString shown = destination->shown_text();
        QVERIFY2(shown.startsWith("Destination: /media") && shown.endsWith("retired") &&
                     shown.contains(QStringLiteral("…")),
                 qPrintable(shown));
        QCOMPARE(destination->toolTip(), "Destination: " + QString::fromStdString(LONG_PATH));
        // A short name is drawn whole and has no tooltip.
        auto* short_title = view->card(sets[2].id)->findChild<ElidedLabel*>("title_label");
        QVERIFY(!short_title->elided());
        QVERIFY(short_title->toolTip().isEmpty());
    }

    void the_editor_keeps_every_remove_button_visible_and_shows_the_start_of_long_entries() {
        const std::vector<BackupSet> sets = long_sets();
        app().show_view("sets");
        app().sets_view()->edit_set(sets[0].id);
        SetEditDialog* editor = app().sets_view()->editor();
        QVERIFY(editor != nullptr);
        settle();
        for (const std::string& source : sets[0].sources) {
            QPushButton* remove = editor->remove_button(source);
            QVERIFY(remove != nullptr);
            // Four steps up: the button's row, the list's content widget, the viewport and the
            // scroll area. Another layer of nesting in the editor makes the cast null and fails
            // the next check.
            auto* list = qobject_cast<QScrollArea*>(
                remove->parentWidget()->parentWidget()->parentWidget()->parentWidget());
            QVERIFY(list != nullptr);
            list->ensureWidgetVisible(remove);
            settle();
            QVERIFY2(lies_inside(remove, list->viewport()), source.c_str());
            auto* label = remove->parentWidget()->findChild<ElidedLabel*>("source_path");
            QVERIFY(label != nullptr);
            QCOMPARE(label->text(), QString::fromStdString(source));
            // Whether an entry is cut depends on the width and the font, so the tooltip is asked
            // for only when it is.
            if (label->elided()) {
                QCOMPARE(label->toolTip(), QString::fromStdString(source));
            }
        }
        QVERIFY(editor->findChild<ElidedLabel*>("source_path") != nullptr);
        // QLineEdit leaves the cursor at the end after setText() and scrolls to it, which would
        // show the tail of a long text. Position 0 shows the beginning.
        QCOMPARE(editor->destination_entry()->cursorPosition(), 0);
        QCOMPARE(editor->name_entry()->cursorPosition(), 0);
        // The first long source is cut in the middle.
        const auto labels = editor->findChildren<ElidedLabel*>("source_path");
        const auto long_label = std::find_if(labels.begin(), labels.end(), [](ElidedLabel* l) {
            return l->text().endsWith("Originals");
        });
        QVERIFY(long_label != labels.end());
        QVERIFY((*long_label)->elided());
        QVERIFY((*long_label)->shown_text().startsWith("/media"));
        QVERIFY((*long_label)->shown_text().endsWith("Originals"));
        editor->cancel();
    }

    void the_window_and_the_editor_open_inside_the_available_area() {
        // The returned copies are not needed, but the saved sets are: get_sets().front() below
        // requires at least one.
        long_sets();
        // The window as start-up makes it.
        auto fresh = std::make_unique<App>(_window->config);
        fresh->show();
        settle();
        // The frame counts here: a window whose contents fit could still have its title bar off
        // the screen.
        QVERIFY2(available().contains(fresh->frameGeometry()),
                 qPrintable(QString("%1,%2 %3x%4")
                                .arg(fresh->frameGeometry().x())
                                .arg(fresh->frameGeometry().y())
                                .arg(fresh->frameGeometry().width())
                                .arg(fresh->frameGeometry().height())));
        QVERIFY(lies_inside(fresh->sets_view()->new_set_button(), fresh.get()));
        // At least 1162 by 762 px must be available before the exact sizes are asserted. On 1366
        // by 728 the height falls short, and only the containment checks apply.
        const bool roomy = available().width() >= 1150 + 12 && available().height() >= 720 + 42;
        if (roomy) {
            QCOMPARE(fresh->size(), QSize(1150, 720));
            QCOMPARE(fresh->minimumSize(), QSize(900, 600));
        }

        // A new set and an existing one both go through the same checks. Each pass cancels its
        // dialog, so editor() gives the one just opened.
        for (const bool create : {true, false}) {
            if (create) {
                fresh->sets_view()->new_set();
            } else {
                fresh->sets_view()->edit_set(_window->config.get_sets().front().id);
            }
            SetEditDialog* editor = fresh->sets_view()->editor();
            QVERIFY(editor != nullptr);
            settle();
            QVERIFY(available().contains(editor->frameGeometry()));
            QVERIFY(editor->minimumHeight() <= available().height());
            QVERIFY(lies_inside(editor->save_button(), editor));
            QVERIFY(lies_inside(editor->cancel_button(), editor));
            // The dialog's two answers stand at one height.
            QCOMPARE(editor->save_button()->height(), editor->cancel_button()->height());
            QVERIFY(available().contains(global_rect(editor->save_button())));
            // With the Monthly dates shown, the body is taller than any of these screens allow
            // for it: it scrolls, and the buttons stay.
            editor->type_choice()->segment("Monthly")->click();
            settle();
            auto* body = editor->findChild<QScrollArea*>("editor_body");
            QVERIFY(body != nullptr);
            // The height the body asks for is compared with the height it gets. If it fits, no
            // scroll bar is demanded.
            if (body->widget()->sizeHint().height() > body->viewport()->height()) {
                QVERIFY(body->verticalScrollBar()->isVisible());
                QVERIFY(body->verticalScrollBar()->maximum() > 0);
            }
            // Checked again after the switch to Monthly, since the taller body must not push the
            // buttons out.
            QVERIFY(lies_inside(editor->save_button(), editor));
            // Needs 652 by 892 px, so 1920 by 1040 checks the exact size and 1366 by 728 does not.
            if (available().width() >= 640 + 12 && available().height() >= 850 + 42) {
                QCOMPARE(editor->size(), QSize(640, 850));
            }
            editor->cancel();
            settle();
        }
    }

    void run_tiles_share_the_row_equally_and_keep_their_width() {
        RunView* run = app().run_view();
        app().show_view("run");
        app().resize(app().minimumSize());
        settle();
        const std::vector<QLabel*> values = {run->files_tile(), run->size_tile(), run->speed_tile(),
                                             run->eta_tile()};
        // Each value label sits in its tile, so the parent's width is the tile's.
        auto widths = [&values] {
            std::vector<int> out;
            for (QLabel* value : values) {
                out.push_back(value->parentWidget()->width());
            }
            return out;
        };
        const std::vector<int> before = widths();
        for (int w : before) {
            // Whole pixels do not always divide by four: 602 px become 150, 150, 151 and 151.
            QVERIFY(std::abs(w - before[0]) <= 1);
        }
        run->files_tile()->setText("1,234,567 / 9,876,543");
        run->size_tile()->setText("1023.9 GB / 1023.9 GB");
        run->speed_tile()->setText("1234.5 MB/s");
        settle();
        // No tolerance here: the window has not changed size, so longer texts must not move a
        // single pixel between tiles.
        QCOMPARE(widths(), before);
    }

    // Size and place come back at the next start, clamped to the screens present: a place
    // beyond every screen (a monitor unplugged), a size larger than the screen and a damaged
    // file all give a window inside the available area.
    void the_window_comes_back_where_it_was_clamped_to_the_screens() {
        const QString state_file = window_state_path(_window->config.file_path());
        const QRect area = available();
        {
            App first(_window->config);
            first.show();
            settle();
            // Deliberately not the default 1150 by 720, so a restored size can be told from a
            // fresh start. The bound keeps the request within small screens.
            first.resize(QSize(920, 610).boundedTo(area.size()));
            first.move(area.topLeft() + QPoint(30, 20));
            settle();
            // Closed shown: written as it is destroyed.
        }
        const std::optional<WindowState> written = read_window_state(state_file);
        QVERIFY(written.has_value());
        // On the scaled screen the window fills the whole area and cannot stand elsewhere.
        const bool roomy = area.width() >= 1000 && area.height() >= 700;
        {
            App second(_window->config);
            // The size is already restored before show(). With 1000 by 700 px, 30 + 920 = 950 and
            // 20 + 610 = 630 fit, so neither size nor place needs clamping.
            if (roomy) {
                QCOMPARE(second.size(), QSize(920, 610));
            }
            // Holds exactly when the window opens no larger than the written size in either
            // direction. With 920x610 written, 900x600 passes; 950x600 fails, because the bound
            // gives 920x600.
            QCOMPARE(second.size(), written->size.boundedTo(second.size()));
            second.show();
            settle();
            if (roomy) {
                QCOMPARE(second.pos(), area.topLeft() + QPoint(30, 20));
            }
            QVERIFY(area.contains(second.frameGeometry()));
            const WindowState shown = window_state_of(&second);
            second.hide();  // hidden to the tray: written then, where it stood
            // Comparing the optionals whole makes an unreadable file fail the check instead of
            // being dereferenced.
            QCOMPARE(read_window_state(state_file), std::optional<WindowState>(shown));
        }

        struct Case {
            const char* name;
            std::string file;
        };
        // The first two are well formed and need clamping. The third breaks off in the middle; the
        // fourth parses but holds a text for x, a negative width and a height beyond a 32-bit int.
        const std::vector<Case> cases = {
            {"beyond every screen",
             R"({"x": 9000, "y": 7000, "width": 1000, "height": 700, "maximized": false})"},
            {"larger than the screen",
             R"({"x": -500, "y": -400, "width": 6000, "height": 4000, "maximized": false})"},
            {"damaged", "{\"x\": 10, \"y\""},
            {"nonsense values", R"({"x": "left", "y": 0, "width": -5, "height": 1e12})"},
        };
        for (const Case& c : cases) {
            // Must come before the App is built, which reads the file. The previous pass's window
            // wrote its own state when destroyed, and this replaces it.
            test::write_file(state_file.toStdString(), c.file);
            App window(_window->config);
            window.show();
            settle();
            QVERIFY2(area.contains(window.frameGeometry()), c.name);
            // Being inside the area is not enough: a window shrunk to almost nothing would pass
            // that too.
            QVERIFY2(window.width() >= window.minimumWidth() &&
                         window.height() >= window.minimumHeight(),
                     c.name);
        }

        // A maximised window starts maximised again.
        test::write_file(state_file.toStdString(),
                         R"({"x": 40, "y": 40, "width": 950, "height": 620, "maximized": true})");
        App maximised(_window->config);
        QVERIFY(maximised.windowState() & Qt::WindowMaximized);

        // A window that starts hidden and is never shown leaves the file as it was.
        const std::string before = test::read_file(state_file.toStdString());
        { App hidden(_window->config); }
        // Compared as text, so even rewriting the same values in another format would fail.
        QCOMPARE(test::read_file(state_file.toStdString()), before);
    }

    // The Schedule and Settings pages at the window's narrowest: nothing is wider than the
    // page, every control lies inside it, and the long set name is elided with the whole name
    // as its tooltip, in the table and in the editor's title alike.
    void the_schedule_and_settings_pages_fit_their_width() {
        const std::vector<BackupSet> sets = long_sets();
        app().resize(app().minimumSize());
        app().show_view("schedule");
        ScheduleView* schedule = app().schedule_view();
        schedule->select_set(sets[1].id);
        settle();
        for (const char* key : {"schedule", "settings"}) {
            app().show_view(key);
            settle();
            auto* scroll = app().view(key)->findChild<QScrollArea*>();
            QVERIFY(scroll != nullptr);
            QWidget* viewport = scroll->viewport();
            // Content wider than the viewport would need sideways scrolling.
            QVERIFY2(scroll->widget()->width() <= viewport->width(), key);
            const auto controls = app().view(key)->findChildren<QWidget*>();
            for (QWidget* control : controls) {
                // QAbstractButton covers push buttons, check boxes and radio buttons alike. Plain
                // containers are skipped, as are widgets of the page that lie outside the scrolled
                // content.
                const bool interactive = qobject_cast<QAbstractButton*>(control) != nullptr ||
                                         qobject_cast<QLineEdit*>(control) != nullptr ||
                                         qobject_cast<QLabel*>(control) != nullptr;
                if (!interactive || !control->isVisible() ||
                    !scroll->widget()->isAncestorOf(control)) {
                    continue;
                }
                // Sideways only: the page scrolls up and down.
                const QRect at = global_rect(control);
                const QRect view = global_rect(viewport);
                QVERIFY2(at.left() >= view.left() && at.right() <= view.right(),
                         qPrintable(QString("%1 '%2' of %3: %4..%5 outside %6..%7")
                                        .arg(control->metaObject()->className(),
                                             control->objectName(), key)
                                        .arg(at.left())
                                        .arg(at.right())
                                        .arg(view.left())
                                        .arg(view.right())));
            }
        }
        // The loop above ended on Settings.
        app().show_view("schedule");
        settle();
        auto* name = schedule->row(sets[1].id)->findChild<ElidedLabel*>("name_label");
        QVERIFY(name != nullptr);
        QVERIFY(name->elided());
        QCOMPARE(name->toolTip(), QString::fromStdString(sets[1].name));
        auto* title = qobject_cast<ElidedLabel*>(schedule->editor_title());
        QVERIFY(title != nullptr);
        QCOMPARE(title->text(), QString::fromStdString("Schedule for: " + sets[1].name));
        QVERIFY(title->elided());
        QVERIFY(title->shown_text().startsWith("Schedule for: Work"));
        QCOMPARE(title->toolTip(), title->text());
    }

    // The longest values a run shows are read whole in their tiles at the narrowest window:
    // every word fits the tile's width and the wrapped lines fit its height.
    void run_tiles_show_their_longest_values_whole() {
        RunView* run = app().run_view();
        app().show_view("run");
        app().resize(app().minimumSize());
        // All four are set before settling, so each tile is measured while its neighbours are full
        // too.
        const std::vector<std::pair<QLabel*, QString>> values = {
            {run->files_tile(), "1,234,567 / 9,876,543"},
            {run->size_tile(), "1023.9 GB / 1023.9 GB"},
            {run->speed_tile(), "1234.5 MB/s"},
            {run->eta_tile(), "123:59:59"}};
        for (const auto& [label, text] : values) {
            label->setText(text);
        }
        settle();
        for (const auto& [label, text] : values) {
            const QFontMetrics metrics(label->font());
            // Lines wrap at spaces, so a single word wider than the label would be cut. "1,234,567
            // / 9,876,543" is checked as "1,234,567", "/" and "9,876,543".
            for (const QString& word : text.split(' ')) {
                QVERIFY2(metrics.horizontalAdvance(word) <= label->width(),
                         qPrintable(QString("'%1' in %2 px").arg(word).arg(label->width())));
            }
            // The 10000 px height is just ample room: the result tells how tall the text becomes
            // when wrapped at the label's width.
            const QRect needed =
                metrics.boundingRect(QRect(0, 0, label->width(), 10000), Qt::TextWordWrap, text);
            QVERIFY2(needed.height() <= label->height(),
                     qPrintable(QString("'%1' needs %2 px of %3")
                                    .arg(text)
                                    .arg(needed.height())
                                    .arg(label->height())));
            QVERIFY(lies_inside(label, &app()));
        }
    }

    // The sidebar's rows never overlap, at any scale, and the navigation stays where it is when
    // the running indicator appears.
    void the_sidebar_rows_never_overlap_nor_move() {
        app().resize(app().minimumSize());
        settle();
        QWidget* column = app().findChild<QWidget*>("sidebar_column");
        QVERIFY(column != nullptr);
        // Gives the same order at each call, which lets places() and the overlap message below
        // match by index. Named widgets that are not found are left out.
        auto rows = [&] {
            std::vector<QWidget*> out;
            for (const App::NavItem& item : App::NAV_ITEMS()) {
                out.push_back(app().nav_button(item.key));
            }
            for (const char* name : {"hide_to_tray", "quit", "logo", "version", "credit"}) {
                if (auto* widget = column->findChild<QWidget*>(name)) {
                    out.push_back(widget);
                }
            }
            out.push_back(app().running_indicator());
            return out;
        };
        // Relative to the column, which must be an ancestor of every row for mapTo() to work.
        auto places = [&] {
            std::vector<QRect> out;
            for (QWidget* widget : rows()) {
                out.emplace_back(widget->mapTo(column, QPoint(0, 0)), widget->size());
            }
            return out;
        };
        const std::vector<QRect> before = places();
        app().set_engine_running(true);
        settle();
        const std::vector<QRect> after = places();
        // The indicator is in the list as well, so its own rectangle must be the same before it
        // appears: its room is reserved.
        QCOMPARE(after, before);
        const std::vector<QWidget*> widgets = rows();
        for (std::size_t i = 0; i < after.size(); ++i) {
            // Starting at i + 1 compares each pair once and no row with itself. Rows that merely
            // touch do not intersect.
            for (std::size_t j = i + 1; j < after.size(); ++j) {
                QVERIFY2(
                    !after[i].intersects(after[j]),
                    qPrintable(widgets[i]->objectName() + " overlaps " + widgets[j]->objectName()));
            }
        }
        app().set_engine_running(false);
    }

    void every_page_has_its_heading_at_the_same_place() {
        // Empty until the first page has been measured; that page is the reference for the rest.
        std::optional<QPoint> first;
        for (const App::NavItem& item : App::NAV_ITEMS()) {
            app().show_view(item.key);
            settle();
            auto* heading = app().view(item.key)->findChild<QLabel*>("heading");
            QVERIFY2(heading != nullptr, item.key);
            QCOMPARE(heading->font().pointSize(), 22);
            // The left edge and the vertical middle are compared, so headings may differ in
            // height: 30 px at y 20 and 40 px at y 15 both have their middle at 35.
            const QPoint at = heading->mapTo(&app(), QPoint(0, heading->height() / 2));
            if (!first) {
                first = at;
            }
            QCOMPARE(at, *first);
        }
    }
};

// Supplies main() with a QApplication and runs the slots. The moc output is included below because
// the Q_OBJECT class is defined in this source file, not in a header.
QTEST_MAIN(WindowLayoutTest)
#include "window_layout_test.moc"
