// Appearance of the window: the dark, light and system modes, every light/dark colour pair the
// window uses, the blue accent and the fonts. Widgets pick a pair's side through pick()/css() and
// restyle themselves when the mode changes (keep_styled).
#pragma once

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QObject>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <string>

namespace trovalen::ui {

struct ColourPair {
    QColor light;
    QColor dark;
};

namespace colours {

// Greys named "grayN" by the X11 colour names are given by their X11 values.

// The toolkit's blue accent (buttons, switches, the selected segment, progress bars).
inline const ColourPair ACCENT{QColor(0x2a, 0x6d, 0xbd), QColor(0x1f, 0x6a, 0xa5)};
inline const ColourPair ACCENT_HOVER{QColor(0x1f, 0x5a, 0x9e), QColor(0x14, 0x48, 0x70)};

// Surfaces and plain text.
inline const ColourPair WINDOW_BG{QColor(0xeb, 0xeb, 0xeb), QColor(0x24, 0x24, 0x24)};
inline const ColourPair SIDEBAR_BG{QColor(0xdb, 0xdb, 0xdb), QColor(0x2b, 0x2b, 0x2b)};
inline const ColourPair CARD_BG{QColor(0xdb, 0xdb, 0xdb), QColor(0x2b, 0x2b, 0x2b)};
inline const ColourPair CARD_BORDER{QColor(0xa6, 0xa6, 0xa6), QColor(0x47, 0x47, 0x47)};
inline const ColourPair RULE{QColor(0xa6, 0xa6, 0xa6), QColor(0x47, 0x47, 0x47)};
inline const ColourPair TEXT{QColor(0x1a, 0x1a, 0x1a), QColor(0xdc, 0xe4, 0xee)};
inline const ColourPair TEXT_GREY{QColor(0x5c, 0x5c, 0x5c), QColor(0xa3, 0xa3, 0xa3)};
inline const ColourPair ENTRY_BG{QColor(0xf9, 0xf9, 0xfa), QColor(0x34, 0x36, 0x38)};
// Outlines of entries, menus, check boxes, radio buttons and the switch when off: at least 3:1
// against the surfaces they stand on.
inline const ColourPair OUTLINE{QColor(0x76, 0x76, 0x76), QColor(0x8a, 0x8f, 0x96)};
inline const ColourPair SWITCH_OFF{QColor(0x70, 0x76, 0x7d), QColor(0x7b, 0x80, 0x87)};
// The keyboard focus ring: the accent, lightened in the dark appearance to stand out there.
inline const ColourPair FOCUS_RING{QColor(0x2a, 0x6d, 0xbd), QColor(0x4a, 0x9f, 0xe0)};
inline const ColourPair SCROLL_HANDLE{QColor(0x85, 0x85, 0x85), QColor(0x6e, 0x73, 0x78)};
inline const ColourPair SCROLL_HANDLE_HOVER{QColor(0x6b, 0x6b, 0x6b), QColor(0x8a, 0x8f, 0x96)};
inline const ColourPair TRACK{QColor(0x93, 0x9b, 0xa2), QColor(0x4a, 0x4d, 0x50)};

// Grey (secondary) buttons.
inline const ColourPair SECONDARY{QColor(0x6b, 0x70, 0x78), QColor(0x4a, 0x4d, 0x50)};
inline const ColourPair SECONDARY_HOVER{QColor(0x58, 0x5c, 0x63), QColor(0x5e, 0x62, 0x66)};

// Sidebar.
inline const ColourPair NAV_HIGHLIGHT{QColor(0xbf, 0xbf, 0xbf), QColor(0x40, 0x40, 0x40)};
inline const ColourPair NAV_HOVER{QColor(0xb3, 0xb3, 0xb3), QColor(0x4d, 0x4d, 0x4d)};
inline const ColourPair RUNNING_GREEN{QColor(0x14, 0x66, 0x35), QColor(0x27, 0xae, 0x60)};
inline const ColourPair QUIT{QColor(0x8b, 0x1a, 0x1a), QColor(0x6b, 0x12, 0x12)};
inline const ColourPair QUIT_HOVER{QColor(0xc0, 0x39, 0x2b), QColor(0x92, 0x2b, 0x21)};
inline const ColourPair CREDIT{QColor(0x5e, 0x5e, 0x5e), QColor(0xa0, 0xa0, 0xa0)};
inline const ColourPair CREDIT_HOVER{QColor(0x24, 0x5a, 0xa0), QColor(0x5b, 0xa3, 0xe8)};
inline const ColourPair UPDATE_BADGE{QColor(0x13, 0x5a, 0x8c), QColor(0x3b, 0x9d, 0xe8)};
inline const ColourPair UPDATE_BADGE_HOVER{QColor(0x0b, 0x4a, 0x80), QColor(0x5c, 0xb8, 0xff)};

// Stopping and destructive buttons (Cancel of a run, Delete, Clear Log).
inline const ColourPair DANGER{QColor(0xc0, 0x39, 0x2b), QColor(0x92, 0x2b, 0x21)};
inline const ColourPair DANGER_HOVER{QColor(0xa9, 0x32, 0x26), QColor(0xc0, 0x39, 0x2b)};

// Outcome texts: a successful run, a failed run or download, error counts.
inline const ColourPair SUCCESS_TEXT{QColor(0x14, 0x66, 0x35), QColor(0x27, 0xae, 0x60)};
inline const ColourPair FAILURE_TEXT{QColor(0xa9, 0x32, 0x26), QColor(0xf0, 0x6a, 0x5c)};
inline const ColourPair ERROR_ORANGE{QColor(0x93, 0x4a, 0x00), QColor(0xe6, 0x7e, 0x22)};
// A run that completed with errors: the title in orange.
inline const ColourPair WARNING_TEXT{QColor(0x93, 0x4a, 0x00), QColor(0xe6, 0x7e, 0x22)};

// Text on these reaches 4.5:1 (white on the filled ones), outlines 3:1.
// Set cards: badges, the sync button and the clickable path texts.
inline const ColourPair BADGE_INCREMENTAL{QColor(0x2a, 0x6d, 0xbd), QColor(0x2f, 0x6f, 0xc0)};
inline const ColourPair BADGE_SYNC{QColor(0x0e, 0x74, 0x90), QColor(0x0b, 0x7a, 0x96)};
inline const ColourPair BADGE_FULL{QColor(0x55, 0x55, 0x55), QColor(0x6e, 0x6e, 0x6e)};
inline const ColourPair BADGE_ACTIVE{QColor(0x1a, 0x7a, 0x3a), QColor(0x1e, 0x84, 0x49)};
inline const ColourPair BADGE_SILENT{QColor(0x5a, 0x5a, 0x5a), QColor(0x3a, 0x3a, 0x3a)};
inline const ColourPair SYNC_BUTTON{QColor(0x0e, 0x74, 0x90), QColor(0x0b, 0x7a, 0x96)};
inline const ColourPair SYNC_BUTTON_HOVER{QColor(0x0c, 0x64, 0x78), QColor(0x09, 0x65, 0x7d)};
inline const ColourPair LINK_BLUE{QColor(0x24, 0x5a, 0xa0), QColor(0x5b, 0xa3, 0xe8)};
inline const ColourPair PATH_GREY{QColor(0x4d, 0x4d, 0x4d), QColor(0xbf, 0xbf, 0xbf)};

}  // namespace colours

// The contrast ratio of two colours, 1 to 21 (relative luminance, as accessibility guides
// measure it).
double contrast_ratio(const QColor& a, const QColor& b);

// "dark", "light" or "system"; anything else counts as "dark", the stored default.
void apply_appearance(const std::string& mode);
std::string appearance_mode();
// The side of the colour pairs in use now ("system" resolved).
bool dark_mode();
// What "system" resolves to: the desktop's colour-scheme preference where one can be read,
// else the lightness of the platform's own palette.
bool system_prefers_dark();

QColor pick(const ColourPair& pair);
// The chosen side as "#rrggbb", for style sheets.
QString css(const ColourPair& pair);

// Sets widget's style sheet from make_sheet now and again after every appearance change, for as
// long as the widget lives.
void keep_styled(QWidget* widget, std::function<QString()> make_sheet);
// Runs action now and after every appearance change, while context lives.
void on_appearance_change(QObject* context, std::function<void()> action);
// "color: #rrggbb;" of the pair's side: the style sheet of a text in one colour.
QString text_colour_style(const ColourPair& pair);
// keep_styled with text_colour_style(pair): the widget's text follows the appearance.
void keep_text_colour(QWidget* widget, const ColourPair& pair);
// The rounded card of the run and sets pages: the QFrame named object_name in the card colour
// with a one-pixel border.
QString card_style(const QString& object_name);
// A one-pixel line in the rule colour, as wide as its layout makes it.
QFrame* make_rule(QWidget* parent = nullptr);

// A filled, rounded push button in bg (hover colour when pointed at), white text; the disabled
// state is dimmed. height 0 leaves the height to the layout.
QString button_style(const ColourPair& bg, const ColourPair& hover, int height = 0);
QString accent_button_style(int height = 0);
QString secondary_button_style(int height = 0);
QString danger_button_style(int height = 0);

QFont ui_font(int point_size, bool bold = false);
// The large bold page headings ("Backup Sets", "Run Backup", ...).
QFont heading_font();

// A page's column: its margins and, at the top, the heading row of a fixed height with the
// heading at the left, so that the heading sits at the same place on every page whatever the
// row holds besides. The caller adds the row's buttons at its right end. label, when given,
// receives the heading.
inline constexpr int PAGE_MARGIN_SIDE = 30;
inline constexpr int PAGE_MARGIN_TOP = 24;
inline constexpr int PAGE_MARGIN_BOTTOM = 20;
inline constexpr int HEADING_ROW_HEIGHT = 40;
QHBoxLayout* add_page_heading(QVBoxLayout* column, const QString& heading,
                              QLabel** label = nullptr);
// Below the heading, the page's scrolling column, taking the rest of the page: no frame, never
// sideways and never wider than the page (its contents shorten or wrap instead), the page's
// background showing through, and room kept at its right for the scroll bar. Returns the
// column's layout, with this spacing.
QVBoxLayout* add_page_body(QVBoxLayout* column, int spacing);
// "Courier New", falling back to the system's monospaced font.
QFont mono_font(int point_size);

// Emits changed() after every apply_appearance.
class ThemeNotifier : public QObject {
    Q_OBJECT
public:
    static ThemeNotifier& instance();

signals:
    void changed();
};

}  // namespace trovalen::ui
