// Whether a folder's file system keeps coarse modification times, asked of the file system: by
// its type, then by what it does. The same system can mount both kinds, and FUSE hides the type
// of what it mounts.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_time.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen::platform {

namespace {

// Shaped as the engine's own temporary copies are ("{name}.{16 hex}.trovalen.~part"), so that
// a probe left behind by a crash is never taken for a user's file.
constexpr const char* PROBE_NAME = "Trovalen-time-probe.0000000000000000.trovalen.~part";

constexpr FileTime NS_PER_SECOND = 1'000'000'000;
// Files whose times are asked before the probe is written.
constexpr std::size_t FILES_ASKED = 16;
// Fewer whole-second times than this prove nothing: a folder of files unpacked from an archive
// holds whole seconds anywhere.
constexpr std::size_t WHOLE_SECONDS_NEEDED = 8;

std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

}  // namespace

std::optional<bool> type_keeps_coarse_times(const std::string& type) {
    static const std::vector<std::string> COARSE = {"vfat",  "msdos", "fat",    "fat12", "fat16",
                                                    "fat32", "exfat", "umsdos", "uvfat"};
    static const std::vector<std::string> FINE = {
        "ext2", "ext3",  "ext4", "xfs",  "btrfs", "tmpfs",   "zfs",     "f2fs",  "jfs",
        "ntfs", "ntfs3", "refs", "apfs", "hfs",   "hfsplus", "overlay", "ramfs", "reiserfs"};
    const std::string name = lower(type);
    if (std::find(COARSE.begin(), COARSE.end(), name) != COARSE.end()) {
        return true;
    }
    if (std::find(FINE.begin(), FINE.end(), name) != FINE.end()) {
        return false;
    }
    return std::nullopt;  // FUSE, network and unknown file systems: only their behaviour tells
}

namespace {

// The root given to imitate_fat_times_below; empty when none. Set before runs start.
std::string& imitated_fat_root() {
    static std::string root;
    return root;
}

bool below_imitated_fat(const std::string& path) {
    const std::string& root = imitated_fat_root();
    if (root.empty()) {
        return false;
    }
    const std::string at = normalize_path(path);
    return at == root || relative_path(at, root).has_value();
}

}  // namespace

void imitate_fat_times_below(const std::string& root) {
    imitated_fat_root() = root.empty() ? std::string() : normalize_path(root);
}

FileTime time_kept_at(const std::string& path, FileTime time) {
    if (!below_imitated_fat(path)) {
        return time;
    }
    constexpr FileTime STEP = 2 * NS_PER_SECOND;
    const FileTime rest = time % STEP;
    return time - (rest < 0 ? rest + STEP : rest);
}

std::optional<bool> folder_keeps_coarse_times(const std::string& folder, bool may_write) {
    if (below_imitated_fat(folder)) {
        return true;
    }
    std::string existing = normalize_path(folder);
    while (!is_directory(existing)) {
        const std::string parent = parent_path(existing);
        if (parent.empty() || parent == existing) {
            return std::nullopt;
        }
        existing = parent;
    }
    if (std::optional<bool> by_type = type_keeps_coarse_times(file_system_type(existing))) {
        return by_type;
    }
    // One time with a fraction of a second proves fine times; many whole seconds, coarse ones.
    std::vector<DirEntry> entries;
    ListOptions options;
    options.file_status = true;
    if (!list_directory(existing, entries, options)) {
        std::size_t whole = 0;
        std::size_t asked = 0;
        for (const auto& entry : entries) {
            if (entry.type != EntryType::file || !entry.has_status) {
                continue;
            }
            if (entry.mtime % NS_PER_SECOND != 0) {
                return false;
            }
            ++whole;
            if (++asked == FILES_ASKED) {
                break;
            }
        }
        if (whole >= WHOLE_SECONDS_NEEDED) {
            return true;
        }
    }
    if (!may_write) {
        return std::nullopt;
    }
    const std::string probe = join_path(existing, PROBE_NAME);
    if (append_file(probe, {})) {
        return std::nullopt;
    }
    // Half a second past an odd second: FAT gives back an even second, exFAT through FUSE a
    // whole one; a file system with fine times gives it back as it was set.
    const FileTime asked = (1'700'000'001 * NS_PER_SECOND) + NS_PER_SECOND / 2;
    std::optional<bool> answer;
    FileStatus status;
    if (!set_file_time(probe, asked) && !file_status(probe, status, false)) {
        const FileTime off = status.mtime > asked ? status.mtime - asked : asked - status.mtime;
        answer = off >= NS_PER_SECOND / 100;
    }
    remove_quietly(probe);
    return answer;
}

}  // namespace trovalen::platform
