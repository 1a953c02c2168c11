// A check of JSON text from outside (hand-edited files, a web server) before it is parsed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trovalen {

// Building a JSON document, and tearing it down again, recurses once per level, so a hostile
// text nested without end would exhaust the stack. Real files nest a few levels; texts are
// refused before they are parsed beyond this.
inline constexpr int MAX_JSON_NESTING = 100;

// Where text opens its (max_depth + 1)-th level of arrays and objects, outside strings: "nested
// deeper than 100 levels at line L, column C (char N)"; nullopt when it never does.
std::optional<std::string> json_nesting_fault(std::string_view text,
                                              int max_depth = MAX_JSON_NESTING);

}  // namespace trovalen
