// The icon in the notification area: the "T" image, the tooltip the run view keeps up to date,
// and the menu "Show Trovalen" / "Quit". Qt's QSystemTrayIcon runs in the UI thread's own
// event loop, so every effect on the window already happens on the UI thread.
#pragma once

#include <QImage>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/shell/notifier.h"

namespace trovalen::ui {

class App;

class TrayManager : public QObject, public Notifier {
    Q_OBJECT
public:
    TrayManager(App& app, std::function<void()> on_quit);
    ~TrayManager() override;

    // Whether the desktop has a notification area; independent of start().
    bool available() const;
    // When available: draws the image, builds the menu and shows the icon; otherwise nothing.
    void start();
    // Removes the icon, when there is one.
    void stop();
    // Whether the icon is in the notification area now: only then can the window be hidden
    // and still be reached.
    bool shown() const;
    void hide_window();
    // The tooltip, when there is an icon.
    void set_title(const std::string& text);
    // A message from the icon, when it is shown and the desktop shows such messages; a click
    // on it runs on_click (the newest message's, if several were shown).
    bool notify(const QString& title, const QString& text, std::function<void()> on_click) override;

    // The 64 x 64 image: a white bold "T" centred by its ink on the blue square.
    static QImage make_icon_image(int size = 64);

    // For tests: the icon (null before start or without a tray) and its menu actions.
    QSystemTrayIcon* icon() const { return _icon.get(); }
    QAction* show_action() const { return _show_action; }
    QAction* quit_action() const { return _quit_action; }
    // Overrides the availability, so tests can drive both cases on any desktop.
    static void set_available_override(std::optional<bool> available);

    // The menu actions (a click on the icon itself runs the first); each only posts its effect.
    void request_show();
    void request_quit();
    // Brings the window back, in front and focused.
    void restore_window();

private:
    // Long enough to be read by someone coming back to the computer; the desktop may keep it
    // in its notification list after that.
    static constexpr int NOTIFICATION_MS = 15000;
    // The quit routine deletes the window while the tray lives on: a restore that arrives after
    // that finds no window and does nothing.
    QPointer<App> _app;
    std::function<void()> _on_quit;
    std::unique_ptr<QSystemTrayIcon> _icon;
    std::unique_ptr<QMenu> _menu;
    QAction* _show_action = nullptr;
    QAction* _quit_action = nullptr;
    std::function<void()> _on_message_click;
};

}  // namespace trovalen::ui
