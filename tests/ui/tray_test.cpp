// The tray icon: its image, tooltip and menu, and what its items do to the window.
#include <QMenu>
#include <QTest>

#include "core/config/config.h"
#include "ui/shell/app.h"
#include "ui/shell/tray.h"
#include "ui/style/theme.h"
#include "ui_test_support.h"

using namespace trovalen;
using namespace trovalen::ui;

namespace {

// A loaded store in a temporary folder and the main window on it, not shown.
struct Window {
    trovalen::test::TempDir dir;
    ConfigManager config{dir.str("c.json")};
    std::unique_ptr<App> app;

    Window() {
        config.load();
        app = std::make_unique<App>(config);
    }
};

}  // namespace

class TrayTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { message_box::set_headless(true); }
    void cleanup() { TrayManager::set_available_override(std::nullopt); }

    // The sidebar's hide button names what it does: to the tray with an icon shown, to the
    // task bar without one.
    void the_hide_button_is_named_for_what_it_does() {
        for (const bool available : {true, false}) {
            Window window;
            TrayManager::set_available_override(available);
            TrayManager tray(*window.app, [] {});
            tray.start();
            window.app->set_tray(&tray);
            QCOMPARE(window.app->hide_button()->text(),
                     available ? QStringLiteral("&Hide to Tray") : QStringLiteral("&Minimize"));
            window.app->set_tray(nullptr);
        }
    }

    void the_image_is_a_centred_white_t_on_blue() {
        const QImage image = TrayManager::make_icon_image(64);
        QCOMPARE(image.size(), QSize(64, 64));
        QCOMPARE(image.pixelColor(0, 0), QColor(42, 109, 189));
        QCOMPARE(image.pixelColor(63, 63), QColor(42, 109, 189));
        int left = 64, right = -1, top = 64, bottom = -1;
        for (int y = 0; y < 64; ++y) {
            for (int x = 0; x < 64; ++x) {
                if (image.pixelColor(x, y).lightness() > 200) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
            }
        }
        QVERIFY(right > left && bottom > top);
        // The ink, not the advance box, is centred: equal space on both sides, within a pixel.
        QVERIFY(std::abs(left - (63 - right)) <= 1);
        QVERIFY(std::abs(top - (63 - bottom)) <= 1);
        // A 37-pixel bold letter: its ink is well over half the image high.
        QVERIFY(bottom - top + 1 >= 24);
        // A "T": the bar is wider than the stem.
        const int bar_y = top + 1;
        const int stem_y = bottom - 2;
        auto ink_width = [&](int y) {
            int n = 0;
            for (int x = 0; x < 64; ++x) {
                n += image.pixelColor(x, y).lightness() > 200 ? 1 : 0;
            }
            return n;
        };
        QVERIFY(ink_width(bar_y) > 2 * ink_width(stem_y));
    }

    void without_a_tray_nothing_happens() {
        Window window;
        App& app = *window.app;
        TrayManager::set_available_override(false);
        int quits = 0;
        TrayManager tray(app, [&] { ++quits; });
        QVERIFY(!tray.available());
        tray.set_title("before start");
        tray.stop();
        tray.start();
        QVERIFY(tray.icon() == nullptr);
        tray.set_title("x");
        QVERIFY(!tray.notify("Backup failed: Docs", "Denied", [] {}));
        tray.stop();
        QCOMPARE(quits, 0);
    }

    // A notification needs the icon shown and a desktop that shows messages; its click is
    // posted, as the menu's actions are.
    void a_notification_and_its_click() {
        Window window;
        TrayManager::set_available_override(true);
        TrayManager tray(*window.app, [] {});
        int clicks = 0;
        QVERIFY(!tray.notify("Backup failed: Docs", "Denied", [&] { ++clicks; }));
        tray.start();
        const bool shown = tray.notify("Backup failed: Docs", "Denied", [&] { ++clicks; });
        QCOMPARE(shown, QSystemTrayIcon::supportsMessages());
        emit tray.icon()->messageClicked();
        QCOMPARE(clicks, 0);
        QTest::qWait(20);
        QCOMPARE(clicks, shown ? 1 : 0);
        tray.stop();
    }

    void the_icon_its_menu_and_its_actions() {
        Window window;
        App& app = *window.app;
        TrayManager::set_available_override(true);
        int quits = 0;
        TrayManager tray(app, [&] { ++quits; });
        tray.set_title("ignored before start");
        tray.start();
        QVERIFY(tray.icon() != nullptr);
        QCOMPARE(tray.icon()->objectName(), QStringLiteral("Trovalen"));
        QCOMPARE(tray.icon()->toolTip(), QStringLiteral("Trovalen — File Backup Manager"));
        QMenu* menu = tray.icon()->contextMenu();
        QVERIFY(menu != nullptr);
        QStringList items;
        for (QAction* action : menu->actions()) {
            items << (action->isSeparator() ? QStringLiteral("-") : action->text());
        }
        QCOMPARE(items, (QStringList{QStringLiteral("Show Trovalen"), QStringLiteral("-"),
                                     QStringLiteral("Quit")}));
        QCOMPARE(menu->defaultAction(), tray.show_action());

        // The window's tooltip texts reach the icon.
        app.set_tray(&tray);
        app.update_tray_status("Docs — Copying 12%");
        QCOMPARE(tray.icon()->toolTip(), QStringLiteral("Docs — Copying 12%"));

        // "Show Trovalen" and a click on the icon bring the hidden window back.
        tray.hide_window();
        QVERIFY(!app.isVisible());
        tray.show_action()->trigger();
        QVERIFY(!app.isVisible());  // posted to the event queue, not run in the tray's call
        QVERIFY(trovalen::test::wait_until([&] { return app.isVisible(); }, 2000));
        app.showMinimized();
        emit tray.icon()->activated(QSystemTrayIcon::Trigger);
        QVERIFY(trovalen::test::wait_until([&] { return !app.isMinimized(); }, 2000));
        // Already shown: it stays shown.
        tray.show_action()->trigger();
        QTest::qWait(20);
        QVERIFY(app.isVisible());

        tray.quit_action()->trigger();
        QCOMPARE(quits, 0);
        QVERIFY(trovalen::test::wait_until([&] { return quits == 1; }, 2000));

        tray.stop();
        QVERIFY(tray.icon() == nullptr);
        tray.set_title("after stop");
        app.set_tray(nullptr);
    }

    // The quit routine deletes the window while the tray lives on. A restore chosen before
    // that, and every request after it, finds no window and does nothing (the sanitizer build
    // sees any touch of the deleted window); the icon still answers and "Quit" still quits.
    void a_restore_after_the_window_is_gone_does_nothing() {
        Window window;
        TrayManager::set_available_override(true);
        int quits = 0;
        TrayManager tray(*window.app, [&] { ++quits; });
        tray.start();
        window.app->hide();
        tray.show_action()->trigger();
        window.app.reset();
        QTest::qWait(20);
        tray.show_action()->trigger();
        emit tray.icon()->activated(QSystemTrayIcon::Trigger);
        tray.restore_window();
        tray.hide_window();
        QTest::qWait(20);
        QVERIFY(tray.icon() != nullptr);
        tray.set_title("Docs \u2014 Copying 12%");
        QCOMPARE(tray.icon()->toolTip(), QStringLiteral("Docs \u2014 Copying 12%"));
        QCOMPARE(quits, 0);
        tray.quit_action()->trigger();
        QVERIFY(trovalen::test::wait_until([&] { return quits == 1; }, 2000));
        tray.stop();
    }
};

QTEST_MAIN(TrayTest)
#include "tray_test.moc"
