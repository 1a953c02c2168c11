// Names and paths as one line of valid UTF-8 that cannot steer what shows it.
#pragma once

#include <string>
#include <string_view>

#include "platform/paths.h"

namespace trovalen {

// File names are bytes: they may hold line breaks, other control characters, terminal escape
// sequences and byte sequences that are not UTF-8. Written raw into the log they end an entry
// early, forge further entries (also through U+0085, U+2028 and U+2029, which some viewers take
// as line ends) or make the whole file invalid UTF-8; printed raw on a terminal they move the
// cursor, recolour or retitle it.
//
// The escapes depend on the path style. For POSIX the text comes back with CR, LF and TAB as
// \r, \n and \t; every other C0 control and DEL as \xHH; the C1 controls and U+2028/U+2029 as
// \uHHHH; each byte that is not part of valid UTF-8 as \xHH. For Windows, where a backslash
// separates the names of a path and "C:\x01\tab" would read as three of them, every such
// character is <U+HHHH> and every such byte <0xHH>: '<' and '>' cannot stand in a Windows name,
// so an escape is never taken for part of one. Everything else, backslashes included, stays as
// it is, so ordinary names read unchanged.
std::string escape_controls(std::string_view text,
                            platform::PathStyle style = platform::NATIVE_PATH_STYLE);

}  // namespace trovalen
