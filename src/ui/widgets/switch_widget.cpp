/*
 * Paints a sliding switch by hand on top of QAbstractButton, which supplies the checked state,
 * clicks and keyboard handling. Colours and knob position are worked out afresh at each paint from
 * the checked, enabled and hover state, so a change of appearance or hover only has to request a
 * repaint.
 */
#include "ui/widgets/switch_widget.h"

#include <QPainter>

#include "ui/style/theme.h"

namespace trovalen::ui {

SwitchWidget::SwitchWidget(const QString& caption, QWidget* parent) : QAbstractButton(parent) {
    setText(caption);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    // Tab reaches the switch, but a click toggles it without taking the focus from another
    // control.
    setFocusPolicy(Qt::TabFocus);
    on_appearance_change(this, [this] { update(); });
}

QSize SwitchWidget::sizeHint() const {
    // The extra 4 leaves 2 pixels on each side of the track. A caption 60 pixels wide gives 36 + 4
    // + 8 + 60 = 108.
    int width = TRACK_WIDTH + 4;
    if (!text().isEmpty()) {
        width += GAP + fontMetrics().horizontalAdvance(text());
    }
    return {width, std::max(TRACK_HEIGHT + 6, fontMetrics().height() + 4)};
}

void SwitchWidget::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track(2, (height() - TRACK_HEIGHT) / 2.0, TRACK_WIDTH, TRACK_HEIGHT);
    QColor track_colour = isChecked() ? pick(_hovered ? colours::ACCENT_HOVER : colours::ACCENT)
                                      : pick(colours::SWITCH_OFF);
    QColor knob_colour = dark_mode() ? QColor(0xd5, 0xd9, 0xde) : QColor(Qt::white);
    if (!isEnabled()) {
        track_colour.setAlphaF(0.45);
        knob_colour.setAlphaF(0.6);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(track_colour);
    painter.drawRoundedRect(track, TRACK_HEIGHT / 2.0, TRACK_HEIGHT / 2.0);
    const double knob = TRACK_HEIGHT - 6;
    // The knob is 12 pixels wide and keeps 3 from the track's edge. With the track from 2 to 38 it
    // starts at 5 when off and at 23 when on.
    const double knob_x = isChecked() ? track.right() - 3 - knob : track.left() + 3;
    painter.setBrush(knob_colour);
    painter.drawEllipse(QRectF(knob_x, track.top() + 3, knob, knob));
    if (!text().isEmpty()) {
        painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                                       QPalette::WindowText));
        const QRect text_rect(static_cast<int>(track.right()) + GAP, 0,
                              width() - static_cast<int>(track.right()) - GAP, height());
        painter.drawText(text_rect, Qt::AlignVCenter | Qt::AlignLeft, text());
    }
}

void SwitchWidget::enterEvent(QEnterEvent* event) {
    // Only the track of a switched-on control changes colour under the pointer; paintEvent ignores
    // the flag when off.
    _hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void SwitchWidget::leaveEvent(QEvent* event) {
    _hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

}  // namespace trovalen::ui
