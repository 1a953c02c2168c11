// A list of one widget per backup set (the cards of the sets page, the rows of the schedule
// table), rebuilt whole whenever the sets change.
#pragma once

class QBoxLayout;

namespace trovalen::ui {

// Empties layout before a rebuild. Its widgets leave at once, so that nothing finds them any
// more, and are deleted later: the click that asked for the rebuild may still be running inside
// one of them.
void discard_widgets(QBoxLayout* layout);

}  // namespace trovalen::ui
