// Letter case folded the way FAT, exFAT and NTFS compare names, for the Windows path rules and
// for names on a case-blind file system. Private to the platform layer; one portable
// implementation (name_case.cpp) over the file systems' up-case table (name_case_table.inc).
#pragma once

#include <string>
#include <string_view>

namespace trovalen::platform {

// text (UTF-8) with each character that is one UTF-16 unit replaced by its key: two names are
// one name on those file systems exactly when their folded texts are equal. ASCII letters fold
// to lower case; characters of two units and bytes that are not UTF-8 stay as they are.
std::string fold_utf16_case(std::string_view text);

}  // namespace trovalen::platform
