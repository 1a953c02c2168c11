// The program's own data folder, where the configuration and the default log live and which no
// walk of the engine enters.
#pragma once

#include <string>

namespace trovalen {

// The data folder: home + "Documents" + "Trovalen", created (with parents) on first use.
const std::string& BASE_DIR();
// BASE_DIR joined with "backup_config.json".
const std::string& CONFIG_FILE();
// BASE_DIR joined with "backup_errors.log".
const std::string& DEFAULT_LOG_FILE();

// The data folder, normalised and case-folded, as walks compare folder paths with it.
const std::string& app_data_dir();

}  // namespace trovalen
