// Letter case folding on Windows: the system's own table, for the path rules and for names alike.
#include "platform/win/common.h"

#include <string>
#include <string_view>

#include "platform/case_folding.h"
#include "platform/paths.h"

namespace trovalen::platform {

std::string fold_utf16_case(std::string_view text) {
    std::wstring wide = win::widen(text);
    CharLowerBuffW(wide.data(), static_cast<DWORD>(wide.size()));
    return win::narrow(wide);
}

std::string fold_letter_case(std::string_view text) {
    return fold_utf16_case(text);
}

}  // namespace trovalen::platform
