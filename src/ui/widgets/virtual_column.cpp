#include "ui/widgets/virtual_column.h"

#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>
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
        QWidget* widget = _make(index);
        widget->setParent(this);
        widget->setGeometry(0, top, width(), std::max(0, height - _spacing));
        widget->show();
        _rows[index] = widget;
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

std::pair<int, int> VirtualColumn::_wanted_span() const {
    int top = 0;
    int height = UNLAID_VIEWPORT;
    if (_scroll && _scroll->viewport()->isAncestorOf(this)) {
        top = mapFrom(_scroll->viewport(), QPoint(0, 0)).y();
        if (isVisible() && _scroll->viewport()->height() > 0) {
            height = _scroll->viewport()->height();
        }
    }
    const int margin = static_cast<int>(MARGIN * height);
    return {top - margin, top + height + margin};
}

void VirtualColumn::_update_rows() {
    if (_updating || !_make || count() == 0) {
        return;
    }
    _updating = true;
    const auto [from, to] = _wanted_span();
    // The first row that ends below `from`, and the first that starts at or below `to`.
    const auto first = static_cast<int>(std::upper_bound(_tops.begin() + 1, _tops.end(), from) -
                                        (_tops.begin() + 1));
    const auto end =
        static_cast<int>(std::lower_bound(_tops.begin(), _tops.end() - 1, to) - _tops.begin());
    for (auto it = _rows.begin(); it != _rows.end();) {
        const int index = it->first;
        ++it;
        if (index < first || index >= end) {
            _drop(index);
        }
    }
    const int n = count();
    for (int i = std::max(0, first); i < std::min(end, n); ++i) {
        if (_rows.count(i) != 0) {
            continue;
        }
        QWidget* widget = _make(i);
        widget->setParent(this);
        const auto at = static_cast<std::size_t>(i);
        widget->setGeometry(0, _tops[at], width(),
                            _tops[at + 1] - _tops[at] - (i + 1 < n ? _spacing : 0));
        widget->show();
        _rows[i] = widget;
    }
    _updating = false;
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
