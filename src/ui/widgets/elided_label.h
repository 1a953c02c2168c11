// A one-line label that never asks for more width than it is given: what does not fit is
// shortened with "…" (at the end for names, in the middle for paths, so that both the drive and
// the last folder stay readable), and the whole text is then its tooltip. text() is always the
// whole text.
#pragma once

#include <QLabel>

namespace trovalen::ui {

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text = {}, Qt::TextElideMode mode = Qt::ElideRight,
                         QWidget* parent = nullptr);

    // The text as it is drawn at the present width.
    QString shown_text() const;
    // The last `characters` of the text stay whole whatever the width, and the part before
    // them is shortened instead (a copy's date after its name): what tells two texts apart is
    // never the part cut away.
    void set_kept_suffix(int characters);
    bool elided() const { return shown_text() != text(); }

    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void _update_tooltip();

    Qt::TextElideMode _mode;
    int _kept_suffix = 0;
};

}  // namespace trovalen::ui
