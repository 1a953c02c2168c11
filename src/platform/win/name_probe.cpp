#include "platform/name_probe.h"

namespace trovalen::platform {

std::optional<bool> folder_takes_character(const std::string&, char c, bool) {
    // The system refuses these in a name on every file system it mounts (a ':' would even name
    // a stream of another file), so nothing is written to ask.
    const unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
        case '"':
        case '*':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
        case '/':
            return false;
        default:
            return u >= 32;
    }
}

}  // namespace trovalen::platform
