/*
 * Turns operation kinds into words and back through one table, so both directions agree; a new
 * kind needs a row and a larger array size.
 */
#include "core/run/run_plan.h"

#include <array>
#include <utility>

namespace trovalen {

namespace {

constexpr std::array<std::pair<OperationKind, std::string_view>, 3> KIND_NAMES = {{
    {OperationKind::copy, "copy"},
    {OperationKind::remove, "delete"},
    {OperationKind::conflict, "conflict"},
}};

}  // namespace

std::string_view to_text(OperationKind kind) {
    for (const auto& [value, name] : KIND_NAMES) {
        if (value == kind) {
            return name;
        }
    }
    // Reached only by a kind without a row in the table.
    return "";
}

std::optional<OperationKind> parse_operation_kind(std::string_view text) {
    for (const auto& [value, name] : KIND_NAMES) {
        if (name == text) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace trovalen
