#include "ui/widgets/virtual_column.h"

#include <QApplication>
#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>

namespace trovalen::ui {

VirtualColumn::VirtualColumn(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setFixedHeight(0);
}

void VirtualColumn::reset(int count, RowFactory make, RowHeight height, int spacing) {
    while (!_rows.empty()) {
        _drop(_rows.begin()->first);
    }
    _make = std::move(make);
    _height = std::move(height);
    _spacing = spacing;
    _tops.assign(static_cast<std::size_t>(std::max(0, count)) + 1, 0);
    _laid_width = -1;
    _attach_to_scroll_area();
    _relayout();
    _update_rows();
}

QWidget* VirtualColumn::row_widget(int index) const {
    const auto it = _rows.find(index);
    return it == _rows.end() ? nullptr : it->second;
}

std::vector<QWidget*> VirtualColumn::made_rows() const {
    std::vector<QWidget*> rows;
    rows.reserve(_rows.size());
    for (const auto& [index, widget] : _rows) {
        rows.push_back(widget);
    }
    return rows;
}

QWidget* VirtualColumn::bring_into_view(int index) {
    if (index < 0 || index >= count()) {
        return nullptr;
    }
    const int top = _tops[static_cast<std::size_t>(index)];
    const int height = _tops[static_cast<std::size_t>(index) + 1] - top;
    if (_scroll && _scroll->widget() != nullptr && _scroll->widget()->isAncestorOf(this)) {
        const QPoint at = mapTo(_scroll->widget(), QPoint(0, top + height / 2));
        _scroll->ensureVisible(at.x(), at.y(), 0, height / 2);
    }
    _update_rows();
    if (row_widget(index) == nullptr && _make) {
        // Not laid out yet (the page was never shown): made where it belongs all the same; the
        // next pass keeps it only if it is near the viewport.
        _make_row(index);
        _chain_focus();
    }
    return row_widget(index);
}

void VirtualColumn::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    _relayout();
    _update_rows();
}

void VirtualColumn::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    _update_rows();
}

void VirtualColumn::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    _attach_to_scroll_area();
    _update_rows();
}

bool VirtualColumn::eventFilter(QObject* watched, QEvent* event) {
    if (_scroll && watched == _scroll->viewport() &&
        (event->type() == QEvent::Resize || event->type() == QEvent::Show)) {
        _update_rows();
    }
    return QWidget::eventFilter(watched, event);
}

void VirtualColumn::_attach_to_scroll_area() {
    if (_scroll) {
        return;
    }
    for (QWidget* up = parentWidget(); up != nullptr; up = up->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(up)) {
            _scroll = area;
            connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this,
                    [this] { _update_rows(); });
            area->viewport()->installEventFilter(this);
            return;
        }
    }
}

void VirtualColumn::_relayout() {
    const int w = width();
    if (w == _laid_width || !_height) {
        return;
    }
    _laid_width = w;
    const int n = count();
    for (int i = 0; i < n; ++i) {
        const auto at = static_cast<std::size_t>(i);
        _tops[at + 1] = _tops[at] + _height(i, w) + (i + 1 < n ? _spacing : 0);
    }
    for (auto& [index, widget] : _rows) {
        const auto at = static_cast<std::size_t>(index);
        widget->setGeometry(0, _tops[at], w,
                            _tops[at + 1] - _tops[at] - (index + 1 < n ? _spacing : 0));
    }
    // Last: a new height resizes the column again, at the width just laid out.
    setFixedHeight(_tops.back());
}

std::pair<int, int> VirtualColumn::_visible_span() const {
    int top = 0;
    int height = UNLAID_VIEWPORT;
    if (_scroll && _scroll->viewport()->isAncestorOf(this)) {
        top = mapFrom(_scroll->viewport(), QPoint(0, 0)).y();
        if (isVisible() && _scroll->viewport()->height() > 0) {
            height = _scroll->viewport()->height();
        }
    }
    return {top, top + height};
}

std::pair<int, int> VirtualColumn::_wanted_span() const {
    const auto [top, bottom] = _visible_span();
    const int margin = static_cast<int>(MARGIN * (bottom - top));
    return {top - margin, bottom + margin};
}

std::pair<int, int> VirtualColumn::_rows_in(std::pair<int, int> span) const {
    // The first row that ends below the span's top, and the first that starts at or below its
    // bottom.
    const auto first = static_cast<int>(
        std::upper_bound(_tops.begin() + 1, _tops.end(), span.first) - (_tops.begin() + 1));
    const auto end = static_cast<int>(
        std::lower_bound(_tops.begin(), _tops.end() - 1, span.second) - _tops.begin());
    return {std::max(0, first), std::min(end, count())};
}

void VirtualColumn::_make_row(int index) {
    QWidget* widget = _make(index);
    widget->setParent(this);
    const auto at = static_cast<std::size_t>(index);
    widget->setGeometry(0, _tops[at], width(),
                        _tops[at + 1] - _tops[at] - (index + 1 < count() ? _spacing : 0));
    widget->show();
    _rows[index] = widget;
}

void VirtualColumn::_chain_focus() {
    // A row made after its neighbours (one above the viewport) would otherwise come last in
    // the Tab order. Rows whose focus goes to a child of theirs are compound widgets to Qt:
    // putting each after the one above keeps every row's own order and makes the chain follow
    // the column from top to bottom.
    QWidget* above = nullptr;
    for (const auto& [index, widget] : _rows) {
        if (widget->focusProxy() == nullptr) {
            continue;
        }
        if (above != nullptr) {
            QWidget::setTabOrder(above, widget);
        }
        above = widget;
    }
}

void VirtualColumn::_update_rows() {
    if (_updating || !_make || count() == 0) {
        return;
    }
    _updating = true;
    const auto [first, end] = _rows_in(_wanted_span());
    const QWidget* focused = QApplication::focusWidget();
    for (auto it = _rows.begin(); it != _rows.end();) {
        const int index = it->first;
        QWidget* widget = it->second;
        ++it;
        // The row that holds the keyboard focus stays while it does: scrolling away with the
        // wheel must not take the focus, and what a screen reader is reading, away.
        if ((index < first || index >= end) &&
            (focused == nullptr || !widget->isAncestorOf(focused))) {
            _drop(index);
        }
    }
    const auto [shown_first, shown_end] = _rows_in(_visible_span());
    for (int i = shown_first; i < shown_end; ++i) {
        if (_rows.count(i) == 0) {
            _make_row(i);
        }
    }
    _chain_focus();
    _updating = false;
    if (!_fill_posted && static_cast<int>(_rows.size()) < end - first) {
        _fill_posted = true;
        QTimer::singleShot(0, this, [this] { _fill_margin(); });
    }
}

void VirtualColumn::_fill_margin() {
    _fill_posted = false;
    if (!_make || count() == 0) {
        return;
    }
    const auto [first, end] = _rows_in(_wanted_span());
    int made = 0;
    // Nearest the viewport first: below it, where scrolling usually goes, then above.
    const auto [shown_first, shown_end] = _rows_in(_visible_span());
    std::vector<int> order;
    for (int i = shown_end; i < end; ++i) {
        order.push_back(i);
    }
    for (int i = shown_first - 1; i >= first; --i) {
        order.push_back(i);
    }
    for (int i = shown_first; i < shown_end; ++i) {
        order.push_back(i);
    }
    for (int index : order) {
        if (_rows.count(index) != 0) {
            continue;
        }
        if (made == MARGIN_ROWS_PER_TURN) {
            _fill_posted = true;
            QTimer::singleShot(0, this, [this] { _fill_margin(); });
            break;
        }
        _make_row(index);
        ++made;
    }
    if (made > 0) {
        _chain_focus();
    }
}

void VirtualColumn::_drop(int index) {
    const auto it = _rows.find(index);
    if (it == _rows.end()) {
        return;
    }
    QWidget* widget = it->second;
    _rows.erase(it);
    // Out of the column at once, so nothing finds it any more; deleted later, since the click
    // that asked for a rebuild may still be running inside it.
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
}

}  // namespace trovalen::ui
