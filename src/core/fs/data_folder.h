// The program's own data folder, where the configuration and the default log live and which no
// walk of the engine enters.
#pragma once

#include <string>

namespace trovalen {

// The data folder: home + "Documents" + "Trovalen". The first call creates it (with parents);
// later calls give the same path without touching the disk.
const std::string& ensure_data_folder();
// The data folder (created as above) joined with "backup_config.json".
const std::string& config_file_path();
// The data folder (created as above) joined with "backup_errors.log".
const std::string& default_log_file_path();

// The data folder, normalised and case-folded, as walks compare folder paths with it.
const std::string& app_data_dir();

}  // namespace trovalen
