// Text between the core, which speaks UTF-8 std::string, and the widgets, which speak QString.
#pragma once

#include <QString>
#include <string>

namespace trovalen::ui {

inline QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

inline std::string ss(const QString& text) {
    return text.toStdString();
}

}  // namespace trovalen::ui
