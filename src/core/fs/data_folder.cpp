#include "core/fs/data_folder.h"

#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen {

const std::string& BASE_DIR() {
    static const std::string dir = [] {
        std::string path =
            platform::join_path(platform::join_path(platform::home_dir(), "Documents"), "Trovalen");
        platform::create_directories(path);  // a failure shows up at the first save
        return path;
    }();
    return dir;
}

const std::string& CONFIG_FILE() {
    static const std::string path = platform::join_path(BASE_DIR(), "backup_config.json");
    return path;
}

const std::string& DEFAULT_LOG_FILE() {
    static const std::string path = platform::join_path(BASE_DIR(), "backup_errors.log");
    return path;
}

const std::string& app_data_dir() {
    static const std::string folder =
        platform::case_fold_path(platform::normalize_path(BASE_DIR()));
    return folder;
}

}  // namespace trovalen
