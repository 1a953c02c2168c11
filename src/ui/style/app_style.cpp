/*
 * Puts its own drawing of check boxes, radio buttons and frames over the Fusion style.
 * drawPrimitive() replaces Fusion's drawing of the elements it names, while drawComplexControl()
 * lets Fusion paint first and adds an outline. The drawing helpers look up their colours at each
 * paint; the style sheet is plain text that holds the colours from the moment it was built, so new
 * colours need a newly built sheet.
 */
#include "ui/style/app_style.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOption>

#include "ui/style/theme.h"

namespace trovalen::ui {

namespace {

// Sets the opacity to 45 % for a disabled control, replacing the colour's own alpha and not
// multiplying it.
QColor faded(QColor colour, const QStyleOption* option) {
    if (!(option->state & QStyle::State_Enabled)) {
        colour.setAlphaF(0.45);
    }
    return colour;
}

void draw_check_box(const QStyleOption* option, QPainter* painter) {
    // A pen of width 1 is centred on the path. Moving the edge in by half a pixel puts the stroke
    // on one pixel row: a box from 0 to 16 becomes 0.5 to 15.5 and covers pixels 0 and 15 fully,
    // where whole coordinates would smear it over two.
    const QRectF box = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
    const bool on = (option->state & QStyle::State_On) != 0;
    const bool partly = (option->state & QStyle::State_NoChange) != 0;
    painter->setPen(
        QPen(faded(on || partly ? pick(colours::ACCENT) : pick(colours::OUTLINE), option), 1));
    painter->setBrush(
        faded(on || partly ? pick(colours::ACCENT) : pick(colours::ENTRY_BG), option));
    painter->drawRoundedRect(box, 3, 3);
    // The mark grows with the box but stays at least 1.5 wide: a 16 pixel box has an inner width
    // of 15 and gets 15 / 7, about 2.1, while an 8 pixel box gets 1.5 instead of 1.
    QPen mark(faded(Qt::white, option), std::max(1.5, box.width() / 7.0));
    mark.setCapStyle(Qt::RoundCap);
    mark.setJoinStyle(Qt::RoundJoin);
    painter->setPen(mark);
    if (on) {
        QPainterPath tick;
        // The points are fractions of the box, so the tick scales with it: down to the low point
        // at 43 % across and 70 % down, then up to the right. The inner box of 15 from above has
        // that low point at about (6.95, 11).
        tick.moveTo(box.left() + box.width() * 0.25, box.top() + box.height() * 0.52);
        tick.lineTo(box.left() + box.width() * 0.43, box.top() + box.height() * 0.70);
        tick.lineTo(box.left() + box.width() * 0.76, box.top() + box.height() * 0.32);
        painter->setBrush(Qt::NoBrush);
        painter->drawPath(tick);
    } else if (partly) {
        const double y = box.center().y();
        painter->drawLine(QPointF(box.left() + box.width() * 0.28, y),
                          QPointF(box.right() - box.width() * 0.28, y));
    }
}

void draw_radio_button(const QStyleOption* option, QPainter* painter) {
    const QRectF circle = QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5);
    const bool on = (option->state & QStyle::State_On) != 0;
    painter->setPen(QPen(faded(on ? pick(colours::ACCENT) : pick(colours::OUTLINE), option), 1));
    painter->setBrush(faded(on ? pick(colours::ACCENT) : pick(colours::ENTRY_BG), option));
    painter->drawEllipse(circle);
    if (on) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(faded(Qt::white, option));
        // A fifth of the width as radius makes the dot 40 % as wide as the circle: radius 3 in a
        // circle of 15.
        const double r = circle.width() * 0.2;
        painter->drawEllipse(circle.center(), r, r);
    }
}

void draw_outline(const QStyleOption* option, QPainter* painter, double radius) {
    painter->setPen(QPen(faded(pick(colours::OUTLINE), option), 1));
    // Without a brush the inside stays as it was, which drawComplexControl() needs, since it draws
    // this over a finished control.
    painter->setBrush(Qt::NoBrush);
    painter->drawRoundedRect(QRectF(option->rect).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

}  // namespace

// QProxyStyle takes ownership of the Fusion style passed to it.
AppStyle::AppStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

void AppStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option,
                             QPainter* painter, const QWidget* widget) const {
    switch (element) {
        case PE_FrameFocusRect:
            return;
        case PE_IndicatorCheckBox:
        case PE_IndicatorItemViewItemCheck:
            // The helpers change the pen, the brush and the render hints. The painter belongs to
            // the caller, who goes on using it, so its state is put back after each drawing.
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            draw_check_box(option, painter);
            painter->restore();
            return;
        case PE_IndicatorRadioButton:
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            draw_radio_button(option, painter);
            painter->restore();
            return;
        case PE_FrameLineEdit:
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            draw_outline(option, painter, 2);
            painter->restore();
            return;
        default:
            QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
}

void AppStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                  QPainter* painter, const QWidget* widget) const {
    // Fusion has to paint first: it draws the whole control with its frame, and would cover an
    // outline drawn before it.
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    if (control == CC_ComboBox || control == CC_SpinBox) {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        draw_outline(option, painter, 2);
        painter->restore();
    }
}

// A vertical handle is 12 - 2 * 2 = 8 pixels wide, so its radius of 4 rounds the ends fully. Rules
// of equal weight are decided by their order: as :default comes after :hover, a default button
// keeps its accent colour under the mouse.
QString application_style_sheet() {
    return QStringLiteral(
               "QScrollBar:vertical { background: %1; width: 12px; margin: 0; border: none; }"
               "QScrollBar:horizontal { background: %1; height: 12px; margin: 0; border: none; }"
               "QScrollBar::handle:vertical { background: %2; min-height: 28px;"
               " border-radius: 4px; margin: 2px; }"
               "QScrollBar::handle:horizontal { background: %2; min-width: 28px;"
               " border-radius: 4px; margin: 2px; }"
               "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: %3; }"
               "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none;"
               " background: none; }"
               "QScrollBar::add-page, QScrollBar::sub-page { background: none; }"
               "QMessageBox QPushButton, QDialogButtonBox QPushButton { background-color: %4;"
               " color: white; border: none; border-radius: 6px; padding: 5px 16px;"
               " min-width: 64px; }"
               "QMessageBox QPushButton:hover, QDialogButtonBox QPushButton:hover"
               " { background-color: %5; }"
               "QMessageBox QPushButton:default, QDialogButtonBox QPushButton:default"
               " { background-color: %6; }")
        .arg(css(colours::WINDOW_BG), css(colours::SCROLL_HANDLE),
             css(colours::SCROLL_HANDLE_HOVER), css(colours::SECONDARY),
             css(colours::SECONDARY_HOVER), css(colours::ACCENT));
}

}  // namespace trovalen::ui
