/*
 * Holds the process-wide choice between light and dark and turns it into the palette, style
 * sheets, fonts and page layouts the widgets use. apply_appearance settles the choice, restyles
 * the application and then emits ThemeNotifier's changed signal. pick() and css() answer for the
 * moment of the call, so a sheet built from them goes stale at the next switch.
 * on_appearance_change, and the keep_ helpers built on it, therefore run their action at once and
 * again at each signal. The state is plain globals without a lock, so it belongs to the UI thread.
 */
#include "ui/style/theme.h"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QPalette>
#include <QPointer>
#include <QScrollArea>
#include <QStyle>
#include <QStyleFactory>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "platform/desktop.h"
#include "ui/style/app_style.h"

namespace trovalen::ui {

namespace {

// g_mode is what was asked for and g_dark what came of it: under "system" g_dark may be either.
// apply_appearance sets both.
std::string g_mode = "dark";
bool g_dark = true;
std::optional<QPalette> g_platform_palette;

QPalette make_palette(bool dark) {
    auto side = [dark](const ColourPair& pair) { return dark ? pair.dark : pair.light; };
    QPalette palette;
    const QColor window = side(colours::WINDOW_BG);
    const QColor text = side(colours::TEXT);
    const QColor base = side(colours::ENTRY_BG);
    const QColor button = side(colours::CARD_BG);
    const QColor accent = side(colours::ACCENT);
    const QColor dimmed = side(colours::TEXT_GREY);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, side(colours::SIDEBAR_BG));
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, dimmed);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, button);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Highlight, accent);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, side(colours::LINK_BLUE));
    palette.setColor(QPalette::Mid, side(colours::CARD_BORDER));
    // setColor without a group sets the role for all groups, so the disabled colours must come
    // after the lines above or they would be overwritten.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, dimmed);
    }
    return palette;
}

}  // namespace

// Asks the desktop first, then judges by the palette kept from before the first override, or the
// current one if none was kept. Lightness runs from 0 to 255: a window colour of #202020 has 32
// and counts as dark, #f0f0f0 has 240 and counts as light.
bool system_prefers_dark() {
    if (auto desktop = platform::desktop_prefers_dark()) {
        return *desktop;
    }
    const QPalette palette = g_platform_palette ? *g_platform_palette : QGuiApplication::palette();
    return palette.color(QPalette::Window).lightness() < 128;
}

void apply_appearance(const std::string& mode) {
    // Anything but "light" and "system", an empty string included, becomes "dark".
    g_mode = (mode == "light" || mode == "system") ? mode : "dark";
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (app != nullptr && !g_platform_palette) {
        // Taken before the first override: afterwards the application palette is our own.
        g_platform_palette = QGuiApplication::palette();
    }
    // The desktop's preference enters g_dark only here, so under "system" a later change shows at
    // the next call.
    g_dark = g_mode == "dark" || (g_mode == "system" && system_prefers_dark());
    if (app != nullptr) {
        // The application takes ownership of the new style and deletes the one set before.
        QApplication::setStyle(new AppStyle);
        QApplication::setPalette(make_palette(g_dark));
        app->setStyleSheet(application_style_sheet());
    }
    // Comes last because the connected actions read g_dark through pick() and css().
    emit ThemeNotifier::instance().changed();
}

// The WCAG contrast ratio: 1 for equal colours up to 21 for black on white, (1 + 0.05) / (0 +
// 0.05). The order of the arguments does not matter, and alpha is ignored.
double contrast_ratio(const QColor& a, const QColor& b) {
    auto luminance = [](const QColor& colour) {
        // Turns an sRGB channel from 0 to 1 into linear light, so 0.5 becomes about 0.21; the
        // weights below add up to 1.
        auto channel = [](double c) {
            return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) +
               0.0722 * channel(colour.blueF());
    };
    const double first = luminance(a);
    const double second = luminance(b);
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

std::string appearance_mode() {
    return g_mode;
}

bool dark_mode() {
    return g_dark;
}

QColor pick(const ColourPair& pair) {
    return g_dark ? pair.dark : pair.light;
}

QString css(const ColourPair& pair) {
    return pick(pair).name(QColor::HexRgb);
}

// The widget is also the context of the connection, so the captured pointer is not used after its
// deletion. make_sheet is kept and called again at each switch: whatever it captures must live as
// long as the widget.
void keep_styled(QWidget* widget, std::function<QString()> make_sheet) {
    on_appearance_change(widget,
                         [widget, make = std::move(make_sheet)] { widget->setStyleSheet(make()); });
}

// The connection ends when context is deleted. Each call adds another one, so a second call for
// the same widget does not replace the first: both actions run, in the order they were connected.
void on_appearance_change(QObject* context, std::function<void()> action) {
    action();
    QObject::connect(&ThemeNotifier::instance(), &ThemeNotifier::changed, context,
                     [action = std::move(action)] { action(); });
}

QString text_colour_style(const ColourPair& pair) {
    return QStringLiteral("color: %1;").arg(css(pair));
}

void keep_text_colour(QWidget* widget, const ColourPair& pair) {
    // The pair is captured by value, so the caller's reference need not outlive this call.
    keep_styled(widget, [pair] { return text_colour_style(pair); });
}

// The sheet applies only to a QFrame whose object name is object_name, which keeps the border off
// frames nested in the card. It holds the colours of the moment; pass it through keep_styled to
// follow a switch.
QString card_style(const QString& object_name) {
    return QStringLiteral(
               "QFrame#%1 { background-color: %2; border: 1px solid %3; border-radius: 10px; }")
        .arg(object_name, css(colours::CARD_BG), css(colours::CARD_BORDER));
}

QFrame* make_rule(QWidget* parent) {
    auto* rule = new QFrame(parent);
    rule->setFixedHeight(1);
    keep_styled(rule,
                [] { return QStringLiteral("background-color: %1;").arg(css(colours::RULE)); });
    return rule;
}

QString button_style(const ColourPair& bg, const ColourPair& hover, int height) {
    // A disabled button keeps its colour, faded into the surface behind it, so that a red
    // button still reads as the same button, only unavailable.
    const QColor base = pick(bg);
    const QString faded =
        QStringLiteral("rgba(%1, %2, %3, 0.4)").arg(base.red()).arg(base.green()).arg(base.blue());
    QString sheet = QStringLiteral(
                        "QPushButton { background-color: %1; color: white; border: none;"
                        " border-radius: 6px; padding: 4px 14px; }"
                        "QPushButton:hover { background-color: %2; }"
                        "QPushButton:disabled { background-color: %3; color: %4; }")
                        .arg(css(bg), css(hover), faded,
                             g_dark ? QStringLiteral("#9a9a9a") : QStringLiteral("#f4f4f4"));
    // min-height and max-height measure the content without its padding: at height 32 the 4px
    // above and below would make the button 40 tall, so they are set to 0. This later rule
    // overrides the first one's vertical padding and leaves the 14px at the sides. A height of 0
    // or less keeps the natural height.
    if (height > 0) {
        sheet += QStringLiteral(
                     "QPushButton { min-height: %1px; max-height: %1px;"
                     " padding-top: 0px; padding-bottom: 0px; }")
                     .arg(height);
    }
    return sheet;
}

QString accent_button_style(int height) {
    return button_style(colours::ACCENT, colours::ACCENT_HOVER, height);
}

QString secondary_button_style(int height) {
    return button_style(colours::SECONDARY, colours::SECONDARY_HOVER, height);
}

QString danger_button_style(int height) {
    return button_style(colours::DANGER, colours::DANGER_HOVER, height);
}

QFont ui_font(int point_size, bool bold) {
    QFont font = QApplication::font();
    font.setPointSize(point_size);
    font.setBold(bold);
    return font;
}

QFont heading_font() {
    return ui_font(22, true);
}

// Replaces the margins of column. The returned row ends in a stretch, so widgets the caller adds
// to it line up at the right edge. label, when given, receives the title, which belongs to the
// row's widget.
QHBoxLayout* add_page_heading(QVBoxLayout* column, const QString& heading, QLabel** label) {
    column->setContentsMargins(PAGE_MARGIN_SIDE, PAGE_MARGIN_TOP, PAGE_MARGIN_SIDE,
                               PAGE_MARGIN_BOTTOM);
    auto* row_widget = new QWidget;
    row_widget->setObjectName(QStringLiteral("heading_row"));
    row_widget->setFixedHeight(HEADING_ROW_HEIGHT);
    auto* row = new QHBoxLayout(row_widget);
    row->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(heading, row_widget);
    title->setObjectName(QStringLiteral("heading"));
    title->setFont(heading_font());
    row->addWidget(title, 0, Qt::AlignLeft | Qt::AlignVCenter);
    row->addStretch(1);
    column->addWidget(row_widget);
    if (label != nullptr) {
        *label = title;
    }
    return row;
}

namespace {

// Holds the body of a page at the width of its viewport: the page never grows sideways past the
// window, where nothing could scroll it back into view. What is too wide for the width shortens
// itself (elided labels, wrapped hints) rather than widening the page.
//
// The viewport is held itself, not asked of the scroll area: it still sends events while the
// scroll area is being destroyed, when the area is no longer a scroll area to ask.
class FitToViewport : public QObject {
public:
    // Being a child of the scroll area, the filter is deleted with it and needs no other owner.
    FitToViewport(QScrollArea* scroll, QWidget* body)
        : QObject(scroll), _viewport(scroll->viewport()), _body(body) {
        _viewport->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        // _body is a QPointer because the viewport may still send events after the body is gone.
        // Equal minimum and maximum pin the width.
        if (object == _viewport && event->type() == QEvent::Resize && _body) {
            const int width = _viewport->width();
            _body->setMinimumWidth(width);
            _body->setMaximumWidth(width);
        }
        // The event is only observed; the viewport still handles it.
        return false;
    }

private:
    QWidget* _viewport;
    QPointer<QWidget> _body;
};

}  // namespace

// Returns the layout inside the scrolled body, where the page's content goes. The scroll area is
// added with stretch 1 and takes the height left over in column, so a heading has to be added
// before this call to stand above it.
QVBoxLayout* add_page_body(QVBoxLayout* column, int spacing) {
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet("QScrollArea { background: transparent; }");
    auto* body = new QWidget;
    auto* body_column = new QVBoxLayout(body);
    body_column->setContentsMargins(0, 0, 6, 0);
    body_column->setSpacing(spacing);
    scroll->setWidget(body);
    new FitToViewport(scroll, body);
    scroll->viewport()->setAutoFillBackground(false);
    // Has to follow setWidget, which turns this property on for the body; otherwise the body would
    // paint over the surface behind it.
    body->setAutoFillBackground(false);
    column->addWidget(scroll, 1);
    return body_column;
}

QFont mono_font(int point_size) {
    QFont font(QStringLiteral("Courier New"));
    font.setStyleHint(QFont::Monospace);
    // The family and hint are only a request; QFontInfo tells which font was really matched. If
    // that one is not fixed-pitch, the system's fixed font replaces it, and the size is set
    // afterwards because the replacement brings its own.
    if (!QFontInfo(font).fixedPitch()) {
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    }
    font.setPointSize(point_size);
    return font;
}

// Created on first use and shared by the whole process, so emitter and listeners meet at the same
// object.
ThemeNotifier& ThemeNotifier::instance() {
    static ThemeNotifier notifier;
    return notifier;
}

}  // namespace trovalen::ui
