/*
 * Builds each path once in a function-local static, which C++ initialises only once even when
 * threads race for the first call. The other paths start from the data folder, so whichever is
 * asked for first also creates it; the returned references last until static destruction.
 */
#include "core/fs/data_folder.h"

#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen {

const std::string& ensure_data_folder() {
    static const std::string dir = [] {
        std::string path =
            platform::join_path(platform::join_path(platform::home_dir(), "Documents"), "Trovalen");
        platform::create_directories(path);  // a failure shows up at the first save
        return path;
    }();
    return dir;
}

const std::string& config_file_path() {
    static const std::string path = platform::join_path(ensure_data_folder(), "backup_config.json");
    return path;
}

const std::string& default_log_file_path() {
    static const std::string path = platform::join_path(ensure_data_folder(), "backup_errors.log");
    return path;
}

const std::string& app_data_dir() {
    static const std::string folder =
        platform::case_fold_path(platform::normalize_path(ensure_data_folder()));
    return folder;
}

}  // namespace trovalen
