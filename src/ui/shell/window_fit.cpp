#include "ui/shell/window_fit.h"

#include <QGuiApplication>
#include <QMargins>
#include <QRect>
#include <QScreen>
#include <QWidget>
#include <algorithm>

namespace trovalen::ui {

namespace {

// Before a window is first shown, its title bar and borders are not known yet: room is kept
// for a usual title bar and border.
constexpr int FRAME_TOP = 36;
constexpr int FRAME_SIDE = 6;

QMargins frame_margins(const QWidget* window) {
    if (window->isVisible()) {
        const QRect outer = window->frameGeometry();
        const QRect inner = window->geometry();
        if (outer != inner) {
            return {inner.left() - outer.left(), inner.top() - outer.top(),
                    outer.right() - inner.right(), outer.bottom() - inner.bottom()};
        }
    }
    return {FRAME_SIDE, FRAME_TOP, FRAME_SIDE, FRAME_SIDE};
}

// Resizes window to size within area (its minimum lowered only where the area is smaller) and
// moves its frame's top left to top_left, or as far from it as needed to lie inside area.
void place_in(QWidget* window, const QRect& area, QPoint top_left, QSize size) {
    const QMargins frame = frame_margins(window);
    const QSize room = area.size().shrunkBy(frame);
    const QSize minimum = window->minimumSize().boundedTo(room);
    window->setMinimumSize(minimum);
    size = size.boundedTo(room).expandedTo(minimum);
    window->resize(size);
    QRect outer(top_left, size.grownBy(frame));
    // Right and bottom first, so that a window larger than the area keeps its top left (the
    // title bar and the first controls) on the screen.
    outer.moveRight(std::min(outer.right(), area.right()));
    outer.moveBottom(std::min(outer.bottom(), area.bottom()));
    outer.moveLeft(std::max(outer.left(), area.left()));
    outer.moveTop(std::max(outer.top(), area.top()));
    window->move(outer.topLeft());
}

}  // namespace

void place_on_screens(QWidget* window, QPoint top_left, QSize size) {
    const QRect wanted(top_left, size);
    QScreen* best = nullptr;
    qint64 best_overlap = 0;
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect overlap = screen->availableGeometry().intersected(wanted);
        const qint64 area = overlap.isEmpty() ? 0 : qint64(overlap.width()) * overlap.height();
        if (area > best_overlap) {
            best = screen;
            best_overlap = area;
        }
    }
    if (best == nullptr) {
        best = QGuiApplication::primaryScreen();
    }
    if (best == nullptr) {
        window->resize(size);
        return;
    }
    place_in(window, best->availableGeometry(), top_left, size);
}

void fit_to_screen(QWidget* window, QSize wanted, const QWidget* anchor) {
    QScreen* screen = anchor != nullptr && anchor->isVisible() ? anchor->screen() : nullptr;
    if (screen == nullptr) {
        screen = window->screen();
    }
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    if (screen == nullptr) {
        window->resize(wanted);
        return;
    }
    const QRect area = screen->availableGeometry();
    const QMargins frame = frame_margins(window);
    const QSize room = area.size().shrunkBy(frame);

    const QSize minimum = window->minimumSize().boundedTo(room);
    window->setMinimumSize(minimum);
    const QSize size = wanted.boundedTo(room).expandedTo(minimum);
    window->resize(size);

    QRect outer(QPoint(0, 0), size.grownBy(frame));
    const bool on_anchor = anchor != nullptr && anchor->isVisible() && anchor->screen() == screen;
    outer.moveCenter(on_anchor ? anchor->frameGeometry().center() : area.center());
    // Right and bottom first, so that a window larger than the area keeps its top left (the
    // title bar and the first controls) on the screen.
    outer.moveRight(std::min(outer.right(), area.right()));
    outer.moveBottom(std::min(outer.bottom(), area.bottom()));
    outer.moveLeft(std::max(outer.left(), area.left()));
    outer.moveTop(std::max(outer.top(), area.top()));
    window->move(outer.topLeft());
}

}  // namespace trovalen::ui
