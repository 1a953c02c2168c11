/*
 * Scans the bytes once with a counter instead of recursion, so its own stack use stays constant
 * however deep the text nests. Whether brackets pair up by kind is not checked.
 */
#include "core/common/json_nesting.h"

namespace trovalen {

std::optional<std::string> json_nesting_fault(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_text = false;
    bool escaped = false;
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        ++column;
        if (c == '\n') {
            ++line;
            column = 0;
        }
        if (in_text) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_text = false;
            }
            continue;
        }
        if (c == '"') {
            in_text = true;
        } else if (c == '[' || c == '{') {
            // With max_depth 2, "[[[" stops at column 3, char 2: columns count bytes from 1, char
            // from 0.
            if (++depth > max_depth) {
                return "nested deeper than " + std::to_string(max_depth) + " levels at line " +
                       std::to_string(line) + ", column " + std::to_string(column) + " (char " +
                       std::to_string(i) + ")";
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // Stray closers stop at zero; a negative depth would let later text nest deeper than
            // max_depth.
            --depth;
        }
    }
    return std::nullopt;
}

}  // namespace trovalen
