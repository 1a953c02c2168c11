// trovalen-cli: headless use of the same core the window uses. One function per command, each
// in the file of its subject; main.cpp only dispatches.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/common/safe_text.h"
#include "core/config/config.h"

namespace trovalen::cli {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;  // a run that did not complete
inline constexpr int EXIT_USAGE = 2;
// A configuration that could not be read, or not written (a run's last_run not recorded).
inline constexpr int EXIT_CONFIG = 3;
// A run that completed, but with files it could not copy (or, in sync, not bring in step).
inline constexpr int EXIT_FILE_ERRORS = 4;

using Args = std::vector<std::string>;  // the command's own arguments, after its name

// Loads the store, printing a configuration error to standard error. False on failure. The
// commands use the store as constructed by default: at config_file_path(), with a failed save
// reported on standard error.
bool load_config(ConfigManager& config);
// A usage error: message and a pointer to --help on standard error; returns EXIT_USAGE.
int usage_error(const std::string& message);
// Names, paths and messages as they may be printed: escape_controls, so no file name can
// steer the terminal or forge output lines.
std::string shown(const std::string& text);

// A stored set by its id, or by its exact name when no id matches and one set has it; a usage
// error (printed, EXIT_USAGE) otherwise.
int find_set(const ConfigManager& config, const std::string& ref, std::optional<BackupSet>& found);

// A retention as --keep gives it: "all", "smart" or "last:N" (N ≥ 1); none for other text.
struct RetentionChoice {
    VersionsKeep keep = VersionsKeep::all;
    int last = DEFAULT_VERSIONS_KEEP_LAST;
};
std::optional<RetentionChoice> parse_retention(const std::string& text);  // cli_versions.cpp

int command_list(const Args& args);       // cli_config.cpp
int command_export(const Args& args);     // cli_config.cpp
int command_import(const Args& args);     // cli_config.cpp
int command_run(const Args& args);        // cli_run.cpp
int command_verify(const Args& args);     // cli_verify.cpp
int command_versions(const Args& args);   // cli_versions.cpp
int command_restore(const Args& args);    // cli_versions.cpp
int command_next_runs(const Args& args);  // cli_schedule.cpp
int command_size(const Args& args);       // cli_schedule.cpp

}  // namespace trovalen::cli
