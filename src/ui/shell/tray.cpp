/*
 * Draws a white letter on a blue square and shows it in the notification area with a two-entry
 * menu, a tooltip and warning messages. start() builds the menu, its actions and the icon together
 * and stop() takes them down together, so a non-null _icon stands for the whole set. Clicks do not
 * act at once: each is posted with a zero-delay timer and takes effect on a later turn of the
 * event loop. The window is held by a QPointer, so a call that comes after its deletion does
 * nothing.
 */
#include "ui/shell/tray.h"

#include <QDir>
#include <QFont>
#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <cmath>

#include "platform/desktop.h"
#include "platform/paths.h"
#include "ui/shell/app.h"

namespace trovalen::ui {

namespace {

// Shared by the whole process, not kept per tray; while empty, the desktop itself is asked.
std::optional<bool> g_available_override;

// The first of the bold fonts that loads, else the application's bold default.
QFont letter_font(int pixel_size) {
    // The search runs once, on the first call; later calls reuse its result at any size, even an
    // empty one. File names form the outer loop, so a preferred font in the last folder wins over
    // a lesser one in the first.
    static const QString family = [] {
        for (const char* file :
             {"arialbd.ttf", "Arial_Bold.ttf", "DejaVuSans-Bold.ttf", "FreeSansBold.ttf"}) {
            for (const std::string& folder : platform::system_font_dirs()) {
                const int id = QFontDatabase::addApplicationFont(QDir::fromNativeSeparators(
                    QString::fromStdString(platform::join_path(folder, file))));
                // A file that is missing or cannot be loaded gives -1, and the search goes on to
                // the next folder.
                if (id >= 0) {
                    const QStringList families = QFontDatabase::applicationFontFamilies(id);
                    if (!families.isEmpty()) {
                        return families.first();
                    }
                }
            }
        }
        return QString();
    }();
    QFont font = family.isEmpty() ? QFont() : QFont(family);
    font.setBold(true);
    font.setPixelSize(pixel_size);
    return font;
}

}  // namespace

TrayManager::TrayManager(App& app, std::function<void()> on_quit)
    : _app(&app), _on_quit(std::move(on_quit)) {}

// Without stop(), members would go in reverse order of declaration: _menu first, while _icon still
// points to it.
TrayManager::~TrayManager() {
    stop();
}

bool TrayManager::available() const {
    if (g_available_override) {
        return *g_available_override;
    }
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void TrayManager::set_available_override(std::optional<bool> available) {
    g_available_override = available;
}

QImage TrayManager::make_icon_image(int size) {
    QImage image(size, size, QImage::Format_RGB32);
    image.fill(QColor(42, 109, 189));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Cut to whole pixels: 64 * 0.58 = 37.12 gives a 37 pixel font.
    const QFont font = letter_font(static_cast<int>(size * 0.58));
    painter.setFont(font);
    // Centre the letter's ink, not its advance box: measure the outline as drawn at the origin.
    QPainterPath outline;
    outline.addText(0, 0, font, QStringLiteral("T"));
    const QRectF box = outline.boundingRect();
    // The box is widened to whole pixels, so x and y are whole numbers too. With size 64 and ink
    // from 0.6 to 22.3 across, left is 0, width 23 and x = floor(41 / 2) = 20. Ink from -26.4 to 0
    // down gives top -27, height 27 and y = 18 + 27 = 45, the baseline.
    const double left = std::floor(box.left());
    const double top = std::floor(box.top());
    const double width = std::ceil(box.right()) - left;
    const double height = std::ceil(box.bottom()) - top;
    const double x = std::floor((size - width) / 2.0) - left;
    const double y = std::floor((size - height) / 2.0) - top;
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    painter.drawPath(outline.translated(x, y));
    painter.end();
    return image;
}

void TrayManager::start() {
    // A second call while the icon exists changes nothing; after stop() the tray can be started
    // again.
    if (!available() || _icon) {
        return;
    }
    _menu = std::make_unique<QMenu>();
    _show_action = _menu->addAction(QStringLiteral("Show Trovalen"));
    _menu->setDefaultAction(_show_action);
    _menu->addSeparator();
    _quit_action = _menu->addAction(QStringLiteral("Quit"));
    connect(_show_action, &QAction::triggered, this, [this] { request_show(); });
    connect(_quit_action, &QAction::triggered, this, [this] { request_quit(); });

    _icon = std::make_unique<QSystemTrayIcon>(QIcon(QPixmap::fromImage(make_icon_image(64))));
    _icon->setObjectName(QStringLiteral("Trovalen"));
    _icon->setToolTip(QString::fromUtf8(App::IDLE_TITLE));
    // The icon does not take ownership of the menu, so _menu has to outlive it.
    _icon->setContextMenu(_menu.get());
    connect(_icon.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
                    request_show();
                }
            });
    connect(_icon.get(), &QSystemTrayIcon::messageClicked, this, [this] {
        if (_on_message_click) {
            // Posted, as the menu's actions are: the click may come while the window is busy.
            QTimer::singleShot(0, this, _on_message_click);
        }
    });
    _icon->show();
}

void TrayManager::stop() {
    if (_icon) {
        // The icon goes before the menu it refers to. The menu owns both actions and deletes them,
        // hence the pointers are cleared afterwards.
        _icon->hide();
        _icon.reset();
        _menu.reset();
        _show_action = nullptr;
        _quit_action = nullptr;
    }
}

bool TrayManager::shown() const {
    return _icon != nullptr && _icon->isVisible();
}

void TrayManager::hide_window() {
    if (_app) {
        _app->hide();
    }
}

void TrayManager::set_title(const std::string& text) {
    if (_icon) {
        _icon->setToolTip(QString::fromStdString(text));
    }
}

bool TrayManager::notify(const QString& title, const QString& text,
                         std::function<void()> on_click) {
    // On this path on_click is dropped and the callback of an earlier message stays in place.
    if (!_icon || !_icon->isVisible() || !QSystemTrayIcon::supportsMessages()) {
        return false;
    }
    _on_message_click = std::move(on_click);
    _icon->showMessage(title, text, QSystemTrayIcon::Warning, NOTIFICATION_MS);
    return true;
}

void TrayManager::request_show() {
    // The window is the context: once it is deleted, Qt drops the call, and the call does not
    // need the tray to live on.
    if (App* app = _app.data()) {
        QTimer::singleShot(0, app, [app] { app->bring_to_front(); });
    }
}

// Posted so that the menu has finished delivering its click before _on_quit runs, which may take
// the menu down. The tray is the timer's context: if it is deleted first, the call is dropped.
void TrayManager::request_quit() {
    QTimer::singleShot(0, this, [this] {
        if (_on_quit) {
            _on_quit();
        }
    });
}

// Acts at once, unlike request_show(), which posts the same call.
void TrayManager::restore_window() {
    if (_app) {
        _app->bring_to_front();
    }
}

}  // namespace trovalen::ui
