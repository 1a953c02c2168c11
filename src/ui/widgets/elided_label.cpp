#include "ui/widgets/elided_label.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>

namespace trovalen::ui {

namespace {

// Enough for a few letters and the ellipsis: a label squeezed further is useless anyway.
constexpr const char* SHORTEST = "Abc\u2026";

}  // namespace

ElidedLabel::ElidedLabel(const QString& text, Qt::TextElideMode mode, QWidget* parent)
    : QLabel(text, parent), _mode(mode) {
    setWordWrap(false);
    setTextFormat(Qt::PlainText);
    // Wider when there is room, down to a few letters when there is not.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QString ElidedLabel::shown_text() const {
    const int width = std::max(0, contentsRect().width() - 2 * std::max(0, indent()));
    const QFontMetrics metrics = fontMetrics();
    const QString whole = text();
    if (_kept_suffix > 0 && _kept_suffix < whole.size() &&
        metrics.horizontalAdvance(whole) > width) {
        const QString suffix = whole.right(_kept_suffix);
        const QString head = whole.left(whole.size() - _kept_suffix);
        const int room = width - metrics.horizontalAdvance(suffix);
        if (room > 0) {
            return metrics.elidedText(head, _mode, room) + suffix;
        }
    }
    return metrics.elidedText(whole, _mode, width);
}

void ElidedLabel::set_kept_suffix(int characters) {
    _kept_suffix = std::max(0, characters);
    _update_tooltip();
    update();
}

QSize ElidedLabel::minimumSizeHint() const {
    const QSize full = QLabel::minimumSizeHint();
    const QMargins margins = contentsMargins();
    const int shortest = fontMetrics().horizontalAdvance(QString::fromUtf8(SHORTEST)) +
                         margins.left() + margins.right();
    return {std::min(full.width(), shortest), full.height()};
}

void ElidedLabel::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), static_cast<int>(alignment()), palette(),
                          isEnabled(), shown_text(), foregroundRole());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    _update_tooltip();
}

bool ElidedLabel::event(QEvent* event) {
    // A new text or font changes what fits; a tooltip event reads the state of now.
    if (event->type() == QEvent::ToolTip || event->type() == QEvent::FontChange ||
        event->type() == QEvent::Polish) {
        _update_tooltip();
    }
    return QLabel::event(event);
}

void ElidedLabel::_update_tooltip() {
    setToolTip(elided() ? text() : QString());
}

}  // namespace trovalen::ui
