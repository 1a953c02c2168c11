// An on/off switch with an optional caption to its right (the "Active" switch of a set card, the
// schedule switches, "Run on Windows startup"). It is a checkable button: toggled(bool) reports a
// change by the user or by setChecked.
#pragma once

#include <QAbstractButton>

namespace trovalen::ui {

class SwitchWidget : public QAbstractButton {
    Q_OBJECT
public:
    explicit SwitchWidget(const QString& caption = {}, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    static constexpr int TRACK_WIDTH = 36;
    static constexpr int TRACK_HEIGHT = 18;
    static constexpr int GAP = 8;
    bool _hovered = false;
};

}  // namespace trovalen::ui
