/*
 * Moves a window's place, inner size and maximised flag between a live window and a small JSON
 * file. Reading is strict about the four numbers: one bad value rejects the whole record.
 * window_state_of and restore_window_state share one convention, the frame's top left with the
 * size of the inside, so a captured record can be handed back unchanged. A record that was read
 * may still lie outside the present screens; place_on_screens settles that on restoring.
 */
#include "ui/shell/window_state.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QWidget>

#include "ui/shell/window_fit.h"

namespace trovalen::ui {

namespace {

// Far beyond any desktop; a larger number is damage, not a place.
constexpr int COORDINATE_LIMIT = 100000;
// More than a file of four numbers and a flag ever holds.
constexpr qint64 FILE_LIMIT = 4096;

std::optional<int> whole_number(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    // A missing key gives an undefined value and a quoted "12" is a string; both are refused here.
    if (!value.isDouble()) {
        return std::nullopt;
    }
    const double number = value.toDouble();
    if (number != static_cast<double>(static_cast<long long>(number)) ||
        number < -COORDINATE_LIMIT || number > COORDINATE_LIMIT) {
        return std::nullopt;
    }
    // The number is whole and at most 100000 either way, so the cast to int loses nothing.
    return static_cast<int>(number);
}

}  // namespace

QString window_state_path(const std::string& config_path) {
    return QFileInfo(QString::fromStdString(config_path))
        .dir()
        .filePath(QStringLiteral("window_state.json"));
}

std::optional<WindowState> read_window_state(const QString& path) {
    QFile file(path);
    // The size is checked before reading, so an oversized file is not loaded; exactly 4096 bytes
    // still passes.
    if (!file.open(QIODevice::ReadOnly) || file.size() > FILE_LIMIT) {
        return std::nullopt;
    }
    const QJsonDocument document = QJsonDocument::fromJson(file.read(FILE_LIMIT));
    if (!document.isObject()) {
        return std::nullopt;
    }
    const QJsonObject object = document.object();
    const auto x = whole_number(object, "x");
    const auto y = whole_number(object, "y");
    const auto width = whole_number(object, "width");
    const auto height = whole_number(object, "height");
    // Negative x and y are valid, as on a screen left of or above the primary one; a size must be
    // at least 1 by 1.
    if (!x || !y || !width || !height || *width <= 0 || *height <= 0) {
        return std::nullopt;
    }
    WindowState state;
    state.top_left = QPoint(*x, *y);
    state.size = QSize(*width, *height);
    // A missing or non-boolean flag counts as false and does not reject the record.
    state.maximized = object.value(QStringLiteral("maximized")).toBool(false);
    return state;
}

bool write_window_state(const QString& path, const WindowState& state) {
    QJsonObject object;
    object.insert(QStringLiteral("x"), state.top_left.x());
    object.insert(QStringLiteral("y"), state.top_left.y());
    object.insert(QStringLiteral("width"), state.size.width());
    object.insert(QStringLiteral("height"), state.size.height());
    object.insert(QStringLiteral("maximized"), state.maximized);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    file.write(QJsonDocument(object).toJson(QJsonDocument::Indented));
    // commit() also fails when the write before it failed, so its result covers both; the old file
    // is then left as it was.
    return file.commit();
}

WindowState window_state_of(const QWidget* window) {
    WindowState state;
    state.maximized = window->isMaximized();
    if (state.maximized) {
        // The place it returns to; normalGeometry is of the inside, the frame lies around it.
        const QRect normal = window->normalGeometry();
        // How far the inside lies from the frame's corner, measured on the window as it stands.
        // With geometry at (0, 30) and pos (0, 0) the offset is (0, 30), so a normal inside at
        // (200, 150) is stored as (200, 120).
        const QPoint frame_offset = window->geometry().topLeft() - window->pos();
        state.top_left = normal.topLeft() - frame_offset;
        state.size = normal.size();
    } else {
        state.top_left = window->pos();
        state.size = window->size();
    }
    return state;
}

void restore_window_state(QWidget* window, const WindowState& state) {
    // The normal place is set first even for a maximised window, so that it has a place to return
    // to; the flag is then added to the other state bits.
    place_on_screens(window, state.top_left, state.size);
    if (state.maximized) {
        window->setWindowState(window->windowState() | Qt::WindowMaximized);
    }
}

}  // namespace trovalen::ui
