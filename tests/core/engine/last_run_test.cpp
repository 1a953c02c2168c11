#include "core/engine/last_run.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace trovalen {
namespace {

TEST(LastRunAfter, MovesOnOnlyAfterASuccessThatLeftBothSidesInStep) {
    const LocalDateTime now{2025, 3, 7, 2, 14, 9, 604113};
    const std::optional<std::string> stamped = "2025-03-07T02:14:09.604113";
    const struct {
        bool success;
        std::string mode;
        std::int64_t errors;
        std::optional<std::string> expected;
    } cases[] = {
        {true, "full", 0, stamped},
        {true, "incremental", 0, stamped},
        {true, "sync", 0, stamped},
        // One-way runs leave nothing behind that a later run would take as deleted.
        {true, "full", 3, stamped},
        {true, "incremental", 1, stamped},
        // A sync with files left uncopied must not look in step.
        {true, "sync", 1, std::nullopt},
        {false, "full", 0, std::nullopt},
        {false, "incremental", 0, std::nullopt},
        {false, "sync", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(last_run_after(c.success, c.mode, c.errors, now), c.expected)
            << c.success << " " << c.mode << " " << c.errors;
    }
}

}  // namespace
}  // namespace trovalen
