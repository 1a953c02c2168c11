// Letter case folded the way Windows file systems compare names, for the Windows path rules.
// Private to the platform layer; one implementation per system (posix/ and win/case_folding.cpp).
#pragma once

#include <string>
#include <string_view>

namespace trovalen::platform {

// text (UTF-8) with each character that is one UTF-16 unit lowered on its own, as NTFS compares
// names; characters of two units are left as they are.
std::string fold_utf16_case(std::string_view text);

}  // namespace trovalen::platform
