// Whether a folder's file system ignores letter case, asked of the file system itself: the same
// system can mount both kinds (an exFAT stick on Linux, a case-sensitive folder on Windows).
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen::platform {

namespace {

// The probe file's name has letters of both cases, and is shaped as the engine's own temporary
// copies are ("{name}.{16 hex}.trovalen.~part"), so that a probe left behind by a crash is
// never taken for a user's file, by a backup or by a sync.
constexpr const char* PROBE_NAME = "Trovalen-case-probe.0000000000000000.trovalen.~part";

bool has_ascii_letter(std::string_view name) {
    for (const char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            return true;
        }
    }
    return false;
}

std::string swap_ascii_case(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// True or false once one entry has answered.
std::optional<bool> ask(const std::string& folder, const std::string& name) {
    FileStatus status;
    const std::error_code error =
        file_status(join_path(folder, swap_ascii_case(name)), status, false);
    if (!error) {
        return true;
    }
    if (error == std::errc::no_such_file_or_directory) {
        return false;
    }
    return std::nullopt;
}

constexpr std::size_t MOST_ENTRIES_ASKED = 8;

}  // namespace

std::optional<bool> folder_folds_case(const std::string& folder, bool may_write) {
    std::string existing = normalize_path(folder);
    while (!is_directory(existing)) {
        const std::string parent = parent_path(existing);
        if (parent.empty() || parent == existing) {
            return std::nullopt;
        }
        existing = parent;
    }
    std::vector<DirEntry> entries;
    if (!list_directory(existing, entries)) {
        std::vector<std::string> names;
        names.reserve(entries.size());
        for (const auto& entry : entries) {
            names.push_back(entry.name);
        }
        std::size_t asked = 0;
        for (const auto& entry : entries) {
            if (!has_ascii_letter(entry.name)) {
                continue;
            }
            const std::string swapped = swap_ascii_case(entry.name);
            bool listed = false;
            for (const auto& name : names) {
                listed = listed || name == swapped;
            }
            if (listed) {
                continue;  // both spellings are there: this file system keeps them apart
            }
            if (std::optional<bool> answer = ask(existing, entry.name)) {
                return answer;
            }
            if (++asked == MOST_ENTRIES_ASKED) {
                break;
            }
        }
    }
    if (!may_write) {
        return std::nullopt;
    }
    const std::string probe = join_path(existing, PROBE_NAME);
    if (append_file(probe, {})) {
        return std::nullopt;
    }
    std::optional<bool> answer = ask(existing, PROBE_NAME);
    remove_quietly(probe);
    return answer;
}

}  // namespace trovalen::platform
