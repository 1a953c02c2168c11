// A list of one widget per backup set (the cards of the sets page, the rows of the schedule
// table), rebuilt whole whenever the sets change.
#pragma once

#include <string>

class QBoxLayout;
class QWidget;

namespace trovalen::ui {

// Marks widget as the one of this set, for set_widget.
void tag_with_set(QWidget* widget, const std::string& set_id);
// The child of parent tagged with this set, or null.
QWidget* set_widget(const QWidget* parent, const std::string& set_id);

// Empties layout before a rebuild. Its widgets leave at once, so that nothing finds them any
// more, and are deleted later: the click that asked for the rebuild may still be running inside
// one of them.
void discard_widgets(QBoxLayout* layout);

}  // namespace trovalen::ui
