/*
 * Builds a checkable button for each label and lets an exclusive button group keep the selection.
 * The label's index ties everything together: it is the group id, the position in _buttons and the
 * position in _labels, so the labels must not change after construction. A click passes through
 * the group to value_changed, while set_value checks a button directly and emits nothing.
 */
#include "ui/widgets/segmented_choice.h"

#include <QHBoxLayout>

#include "ui/style/theme.h"

namespace trovalen::ui {

SegmentedChoice::SegmentedChoice(const QStringList& labels, QWidget* parent)
    : QWidget(parent), _labels(labels) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    _group.setExclusive(true);
    for (int i = 0; i < labels.size(); ++i) {
        auto* button = new QPushButton(labels[i], this);
        button->setCheckable(true);
        button->setCursor(Qt::PointingHandCursor);
        // The style sheet in _restyle selects the outer segments by these names to round their
        // outside corners.
        button->setObjectName(
            i == 0 ? QStringLiteral("first")
                   : (i == labels.size() - 1 ? QStringLiteral("last") : QStringLiteral("middle")));
        _group.addButton(button, i);
        _buttons.push_back(button);
        row->addWidget(button);
    }
    row->addStretch(1);
    // idClicked follows clicks, not changes of the checked state, so a click on the segment
    // already selected emits value_changed again with the same label.
    connect(&_group, &QButtonGroup::idClicked, this,
            [this](int id) { emit value_changed(_labels.value(id)); });
    on_appearance_change(this, [this] { _restyle(); });
}

void SegmentedChoice::set_value(const QString& label) {
    const int index = static_cast<int>(_labels.indexOf(label));
    if (index < 0) {
        // An exclusive group keeps one button checked; lift that rule to clear the selection.
        _group.setExclusive(false);
        for (auto* button : _buttons) {
            button->setChecked(false);
        }
        // Exclusivity has to be back before returning, or the next click would leave two segments
        // checked.
        _group.setExclusive(true);
        return;
    }
    _buttons[static_cast<std::size_t>(index)]->setChecked(true);
}

QString SegmentedChoice::value() const {
    // The group answers -1 when nothing is checked, as after set_value with an unknown label.
    const int id = _group.checkedId();
    return id < 0 ? QString() : _labels.value(id);
}

QPushButton* SegmentedChoice::segment(const QString& label) const {
    const int index = static_cast<int>(_labels.indexOf(label));
    return index < 0 ? nullptr : _buttons[static_cast<std::size_t>(index)];
}

// The colours are written into the style sheet as text, so a change of appearance needs the whole
// sheet built again. The :checked rule must stay after :hover, since the later of two equally
// specific rules wins.
void SegmentedChoice::_restyle() {
    setStyleSheet(
        QStringLiteral(
            "QPushButton { background-color: %1; color: %4; border: none; padding: 5px 14px;"
            " min-height: 20px; }"
            "QPushButton:hover { background-color: %2; }"
            "QPushButton:checked { background-color: %3; color: white; }"
            "QPushButton:checked:hover { background-color: %5; }"
            "QPushButton#first { border-top-left-radius: 6px; border-bottom-left-radius: 6px; }"
            "QPushButton#last { border-top-right-radius: 6px; border-bottom-right-radius: 6px; }")
            .arg(css(colours::SECONDARY), css(colours::SECONDARY_HOVER), css(colours::ACCENT),
                 QStringLiteral("white"), css(colours::ACCENT_HOVER)));
}

}  // namespace trovalen::ui
