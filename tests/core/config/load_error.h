// What a configuration store says when it refuses to read its file.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/config/config.h"

namespace trovalen::test {

// The message of the ConfigError that config.load() throws; a load that throws nothing fails
// the test.
inline std::string load_error(ConfigManager& config) {
    try {
        config.load();
    } catch (const ConfigError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no error";
    return {};
}

}  // namespace trovalen::test
