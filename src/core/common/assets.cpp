/*
 * Tries up to three candidate folders in a fixed order and returns the first that exists as a
 * directory, skipping a candidate whose base path is empty.
 */
#include "core/common/assets.h"

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace trovalen {

std::string find_assets_dir(const std::string& executable) {
    const std::string exe_dir = platform::parent_path(executable);
    if (!exe_dir.empty()) {
        const std::string beside = platform::join_path(exe_dir, "assets");
        if (platform::is_directory(beside)) {
            return beside;
        }
    }
    const std::string installed = platform::data_install_dir();
    if (!installed.empty()) {
        const std::string dir = platform::join_path(installed, "assets");
        if (platform::is_directory(dir)) {
            return dir;
        }
    }
    // Goes up one more level from the executable's folder: for /opt/t/bin/app, exe_dir is
    // /opt/t/bin, prefix is /opt/t and the candidate is /opt/t/share/trovalen/assets.
    const std::string prefix = platform::parent_path(exe_dir);
    if (!prefix.empty()) {
        const std::string relocated = platform::join_path(
            platform::join_path(platform::join_path(prefix, "share"), "trovalen"), "assets");
        if (platform::is_directory(relocated)) {
            return relocated;
        }
    }
    return {};
}

}  // namespace trovalen
