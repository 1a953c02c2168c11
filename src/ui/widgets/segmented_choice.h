// A row of joined buttons of which exactly one is selected (the theme and turbo choices of the
// settings page). value_changed is emitted when the user picks a segment, not by set_value.
#pragma once

#include <QButtonGroup>
#include <QPushButton>
#include <QStringList>
#include <QWidget>
#include <vector>

namespace trovalen::ui {

class SegmentedChoice : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedChoice(const QStringList& labels, QWidget* parent = nullptr);

    // Selects the segment with this label; an unknown label selects nothing.
    void set_value(const QString& label);
    // The selected label, or empty when none is selected.
    QString value() const;
    QStringList labels() const { return _labels; }
    // The segment's button, for tests that click it.
    QPushButton* segment(const QString& label) const;

signals:
    void value_changed(const QString& label);

private:
    void _restyle();

    QStringList _labels;
    std::vector<QPushButton*> _buttons;
    QButtonGroup _group;
};

}  // namespace trovalen::ui
