/*
 * Normalises and case-folds the base folder on the first call, then returns that same string.
 */
#include "core/engine/data_folder.h"

#include "core/config/config.h"
#include "platform/paths.h"

namespace trovalen {

const std::string& app_data_dir() {
    static const std::string folder =
        platform::case_fold_path(platform::normalize_path(BASE_DIR()));
    return folder;
}

}  // namespace trovalen
