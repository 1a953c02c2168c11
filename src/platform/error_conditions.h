// The portable conditions (std::errc) that a system's or a library's own error codes compare
// equal to, given as a table by each error category of the platform layer.
#pragma once

#include <optional>
#include <span>
#include <system_error>

namespace trovalen::platform {

struct CodeCondition {
    int code;
    std::errc condition;
};

// The condition that the table gives the code, if it names the code.
inline std::optional<std::errc> condition_in(std::span<const CodeCondition> table, int code) {
    for (const CodeCondition& entry : table) {
        if (entry.code == code) {
            return entry.condition;
        }
    }
    return std::nullopt;
}

}  // namespace trovalen::platform
