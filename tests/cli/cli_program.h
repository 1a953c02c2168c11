// trovalen-cli as its tests run it: a separate program, the one TROVALEN_CLI names.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process.h"

namespace trovalen::test {

// Runs the program with these arguments and waits for it: its exit status, and its standard
// output and error together. Windows consoles end lines with CR LF; the CRs are dropped, so the
// text compares the same on every system.
inline platform::ProcessResult cli(const std::vector<std::string>& args) {
    platform::ProcessResult result;
    const char* program = std::getenv("TROVALEN_CLI");
    if (program == nullptr) {
        ADD_FAILURE() << "TROVALEN_CLI is not set";
        return result;
    }
    const std::error_code error = platform::run_process(program, args, result);
    EXPECT_FALSE(error) << error.message();
    std::erase(result.output, '\r');
    return result;
}

}  // namespace trovalen::test
