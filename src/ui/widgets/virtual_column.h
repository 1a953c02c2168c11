// A column of rows of which only those in or near the visible part exist as widgets. The
// column takes the height of all its rows, so the scroll area it stands in scrolls as over
// the whole list; rows are made as they come near the viewport and dropped as they leave, so
// that its cost grows with what is on screen, not with the list. Rows are real widgets: what
// is shown keeps its accessibility, focus and tests like any other widget.
//
// A row that gives its focus to a child (a focus proxy) keeps its place in the Tab order,
// between the rows above and below it, whenever it is made.
//
// The rows' heights come from the owner (for a given width), so that the whole column can be
// laid out without making a row.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <vector>

class QScrollArea;

namespace trovalen::ui {

class VirtualColumn : public QWidget {
    Q_OBJECT
public:
    // Makes the widget of row index (the column becomes its parent).
    using RowFactory = std::function<QWidget*(int index)>;
    // The height of row index at this width.
    using RowHeight = std::function<int(int index, int width)>;

    explicit VirtualColumn(QWidget* parent = nullptr);

    // Drops every row and starts again with count rows.
    void reset(int count, RowFactory make, RowHeight height, int spacing);
    int count() const { return static_cast<int>(_tops.empty() ? 0 : _tops.size() - 1); }

    // The widget of a row while it exists, or null.
    QWidget* row_widget(int index) const;
    // The rows that exist now, top to bottom.
    std::vector<QWidget*> made_rows() const;
    // Scrolls the enclosing scroll area so that the row is in view, and returns its widget.
    QWidget* bring_into_view(int index);

    // How far beyond the viewport rows are made, in viewport heights, above and below. Rows in
    // view are made at once; those in the margin a few at a time while the event loop is
    // idle, so that a jump across the list never waits for more than a screenful.
    static constexpr double MARGIN = 1.0;
    static constexpr int MARGIN_ROWS_PER_TURN = 2;
    // The height assumed for a viewport not laid out yet (the column hidden or never shown):
    // enough rows for a first drawing, and for a test to reach the first few.
    static constexpr int UNLAID_VIEWPORT = 1600;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _attach_to_scroll_area();
    void _relayout();
    void _update_rows();
    // The part of the column in the viewport, and with its margins, in the column's
    // coordinates.
    std::pair<int, int> _visible_span() const;
    std::pair<int, int> _wanted_span() const;
    // The rows that meet a span: [first, end).
    std::pair<int, int> _rows_in(std::pair<int, int> span) const;
    void _make_row(int index);
    void _chain_focus();
    void _fill_margin();
    void _drop(int index);

    RowFactory _make;
    RowHeight _height;
    int _spacing = 0;
    int _laid_width = -1;
    // _tops[i] is the top of row i; _tops[count] the column's height.
    std::vector<int> _tops;
    std::map<int, QWidget*> _rows;
    QPointer<QScrollArea> _scroll;
    bool _updating = false;
    bool _fill_posted = false;
};

}  // namespace trovalen::ui
