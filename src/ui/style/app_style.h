// The widget style of the window: Fusion, with check boxes, radio buttons, entries and menus
// drawn with an outline that stands out from both appearances' surfaces, and without Fusion's
// own focus rectangles (the focus ring draws the focus).
#pragma once

#include <QProxyStyle>

namespace trovalen::ui {

class AppStyle : public QProxyStyle {
    Q_OBJECT
public:
    AppStyle();

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                            QPainter* painter, const QWidget* widget = nullptr) const override;
};

// The application-wide style sheet: scroll bars and the buttons of message boxes in the
// appearance's colours.
QString application_style_sheet();

}  // namespace trovalen::ui
