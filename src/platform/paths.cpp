// The lexical path rules of both styles, on the text alone: nothing here touches the disk, so
// either style's rules run on every system (the Windows rules are tested in the Linux build).
//
// POSIX: '/' separates components, names are compared byte for byte (the common file systems
// there keep and respect letter case).
//
// Windows: both separators are accepted on input; results use the backslash. Drive letters
// ("E:"), UNC shares ("\\server\share") and the device and long-path forms ("\\?\...",
// "\\.\...") are the prefixes a path can start with. Letter case is folded for comparisons only,
// the way NTFS compares names: per UTF-16 unit (case_folding.h).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/case_folding.h"
#include "platform/paths.h"

namespace trovalen::platform {

namespace {

namespace posix_rules {

constexpr char SEP = '/';

std::string_view strip_trailing_separators(std::string_view path) {
    while (path.size() > 1 && path.back() == SEP) {
        path.remove_suffix(1);
    }
    return path;
}

char path_separator() {
    return SEP;
}

std::string normalize_path(std::string_view path) {
    if (path.empty()) {
        return {};
    }
    const bool absolute = path.front() == SEP;
    // Components are kept as views into the input; only the result is allocated.
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t end = path.find(SEP, pos);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view part = path.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                // A relative path may climb above its start; the root has nothing above it.
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    out.reserve(path.size());
    if (absolute) {
        out.push_back(SEP);
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out.push_back(SEP);
        }
        out.append(parts[i]);
    }
    if (out.empty()) {
        out.push_back('.');
    }
    return out;
}

std::string case_fold_path(std::string_view path) {
    return normalize_path(path);
}

bool names_equal(std::string_view a, std::string_view b) {
    return a == b;
}

std::string join_path(std::string_view base, std::string_view name) {
    if (base.empty()) {
        return std::string(name);
    }
    if (name.empty()) {
        return std::string(base);
    }
    std::string out;
    out.reserve(base.size() + 1 + name.size());
    out.append(base);
    if (out.back() != SEP) {
        out.push_back(SEP);
    }
    out.append(name.front() == SEP ? name.substr(1) : name);
    return out;
}

std::string parent_path(std::string_view path) {
    path = strip_trailing_separators(path);
    const std::size_t slash = path.rfind(SEP);
    if (slash == std::string_view::npos) {
        return {};
    }
    if (slash == 0) {
        return std::string(1, SEP);
    }
    return std::string(strip_trailing_separators(path.substr(0, slash)));
}

std::string file_name(std::string_view path) {
    path = strip_trailing_separators(path);
    if (path == "/") {
        return {};
    }
    const std::size_t slash = path.rfind(SEP);
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> relative_path(std::string_view path, std::string_view base) {
    const std::string p = normalize_path(path);
    const std::string b = normalize_path(base);
    if (p == b) {
        return std::string();
    }
    if (b == ".") {
        // Every relative path that does not climb out lies below the current folder.
        if (p.front() == SEP || p == ".." || p.starts_with("../")) {
            return std::nullopt;
        }
        return p;
    }
    if (b == "/") {
        if (p.front() != SEP) {
            return std::nullopt;
        }
        return p.substr(1);
    }
    if (p.size() > b.size() && p.compare(0, b.size(), b) == 0 && p[b.size()] == SEP) {
        return p.substr(b.size() + 1);
    }
    return std::nullopt;
}

bool is_absolute_path(std::string_view path) {
    return !path.empty() && path.front() == SEP;
}

}  // namespace posix_rules

namespace windows_rules {

constexpr char SEPARATOR = '\\';

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

bool is_ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

std::string lower_case(std::string_view text) {
    std::string result(text);
    if (is_ascii(text)) {
        for (char& c : result) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return result;
    }
    return fold_utf16_case(text);
}

std::string with_backslashes(std::string_view path) {
    std::string result(path);
    for (char& c : result) {
        if (c == '/') {
            c = SEPARATOR;
        }
    }
    return result;
}

// "\\?\" and "\\.\" paths are handed to the system without its own normalisation, so they are
// taken as they are written.
bool is_device_path(std::string_view path) {
    return path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) &&
           (path[2] == '?' || path[2] == '.') && is_separator(path[3]);
}

struct PathParts {
    std::string_view drive;  // "E:", "\\server\share", "\\?\E:", or empty
    std::string_view root;   // a separator right after the drive, or empty
    std::string_view rest;   // what follows, separators at its start already taken as the root
};

std::size_t find_separator(std::string_view text, std::size_t from) {
    for (std::size_t i = from; i < text.size(); ++i) {
        if (is_separator(text[i])) {
            return i;
        }
    }
    return std::string_view::npos;
}

std::size_t drive_length(std::string_view path) {
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        // "\\server\share", "\\?\UNC\server\share", "\\?\E:"
        std::size_t start = 2;
        if (is_device_path(path)) {
            start = 4;
            std::string_view after = path.substr(4);
            if (after.size() >= 2 && after[1] == ':') {
                return 6;
            }
            if (after.size() >= 4 && (after[0] == 'U' || after[0] == 'u') &&
                (after[1] == 'N' || after[1] == 'n') && (after[2] == 'C' || after[2] == 'c') &&
                is_separator(after[3])) {
                start = 8;
            }
        }
        const std::size_t server_end = find_separator(path, start);
        if (server_end == std::string_view::npos || server_end == start) {
            return is_device_path(path) ? path.size() : 0;
        }
        const std::size_t share_end = find_separator(path, server_end + 1);
        if (share_end == server_end + 1) {
            return 0;
        }
        return share_end == std::string_view::npos ? path.size() : share_end;
    }
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
        return 2;
    }
    return 0;
}

PathParts split_parts(std::string_view path) {
    PathParts parts;
    const std::size_t drive = drive_length(path);
    parts.drive = path.substr(0, drive);
    std::size_t i = drive;
    while (i < path.size() && is_separator(path[i])) {
        ++i;
    }
    parts.root = path.substr(drive, i > drive ? 1 : 0);
    parts.rest = path.substr(i);
    return parts;
}

std::vector<std::string_view> components(std::string_view rest) {
    std::vector<std::string_view> result;
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = find_separator(rest, start);
        if (end == std::string_view::npos) {
            end = rest.size();
        }
        if (end > start) {
            result.push_back(rest.substr(start, end - start));
        }
        start = end + 1;
    }
    return result;
}

// Head and tail at the last separator; the head loses its trailing separators unless it is
// nothing but separators (the root).
std::pair<std::string, std::string> split_last(std::string_view path) {
    const std::size_t drive = drive_length(path);
    std::string_view rest = path.substr(drive);
    std::size_t i = rest.size();
    while (i > 0 && !is_separator(rest[i - 1])) {
        --i;
    }
    std::string_view head = rest.substr(0, i);
    std::string_view tail = rest.substr(i);
    std::size_t end = head.size();
    while (end > 0 && is_separator(head[end - 1])) {
        --end;
    }
    if (end > 0) {
        head = head.substr(0, end);
    }
    return {std::string(path.substr(0, drive)) + std::string(head), std::string(tail)};
}

// "D:\Backups\" names the same folder as "D:\Backups"; a root keeps its separator.
std::string_view strip_trailing_separators(std::string_view path) {
    const std::size_t keep = drive_length(path) + 1;
    while (path.size() > keep && is_separator(path.back())) {
        path.remove_suffix(1);
    }
    return path;
}

char path_separator() {
    return SEPARATOR;
}

// "\\?\E:\x" names what "E:\x" names and "\\?\UNC\server\share\x" what "\\server\share\x"
// names: the plain form of such a path, so that both forms compare, nest and join alike (the
// system's calls get the long form back from win/common.cpp). Empty for every other device path
// ("\\.\COM1", "\\?\Volume{...}\"), which is taken as written.
std::string plain_form(std::string_view path) {
    if (path[2] != '?') {
        return {};
    }
    const std::string_view rest = path.substr(4);
    const bool letter =
        !rest.empty() && ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'));
    if (letter && rest.size() >= 2 && rest[1] == ':' &&
        (rest.size() == 2 || is_separator(rest[2]))) {
        // "\\?\E:" alone is the volume; as a folder it can only mean its root.
        return rest.size() == 2 ? std::string(rest) + SEPARATOR : std::string(rest);
    }
    if (rest.size() > 4 && (rest[0] == 'U' || rest[0] == 'u') &&
        (rest[1] == 'N' || rest[1] == 'n') && (rest[2] == 'C' || rest[2] == 'c') &&
        is_separator(rest[3]) && !is_separator(rest[4])) {
        return std::string(2, SEPARATOR) + std::string(rest.substr(4));
    }
    return {};
}

std::string normalize_path(std::string_view path) {
    if (is_device_path(path)) {
        const std::string plain = plain_form(path);
        if (plain.empty()) {
            return std::string(path);
        }
        return normalize_path(plain);
    }
    if (path.empty()) {
        return {};
    }
    const std::string text = with_backslashes(path);
    const PathParts parts = split_parts(text);
    std::vector<std::string_view> kept;
    for (const std::string_view part : components(parts.rest)) {
        if (part == ".") {
            continue;
        }
        if (part == "..") {
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
                continue;
            }
            if (!parts.root.empty()) {
                continue;  // ".." above a root stays at the root
            }
        }
        kept.push_back(part);
    }
    std::string result = std::string(parts.drive) + std::string(parts.root);
    if (result.empty() && kept.empty()) {
        return ".";
    }
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) {
            result += SEPARATOR;
        }
        result += kept[i];
    }
    return result;
}

std::string case_fold_path(std::string_view path) {
    return lower_case(normalize_path(path));
}

bool names_equal(std::string_view a, std::string_view b) {
    if (a.size() == b.size() && a == b) {
        return true;
    }
    return lower_case(a) == lower_case(b);
}

std::string join_path(std::string_view base, std::string_view name) {
    if (base.empty()) {
        return std::string(name);
    }
    while (!name.empty() && is_separator(name.front())) {
        name.remove_prefix(1);
    }
    if (name.empty()) {
        return std::string(base);
    }
    std::string result(base);
    if (!is_separator(result.back())) {
        result += SEPARATOR;
    }
    result += name;
    return result;
}

std::string parent_path(std::string_view path) {
    return split_last(strip_trailing_separators(path)).first;
}

std::string file_name(std::string_view path) {
    return split_last(strip_trailing_separators(path)).second;
}

std::optional<std::string> relative_path(std::string_view path, std::string_view base) {
    const std::string full = normalize_path(path);
    const std::string folder = normalize_path(base);
    const PathParts p = split_parts(full);
    const PathParts b = split_parts(folder);
    // A share is always rooted ("\\server\share" is "\\server\share\"); a drive letter
    // without its separator is the drive's current folder, another place than its root.
    const bool share = p.drive.size() > 2 && is_separator(p.drive[0]);
    if (!names_equal(p.drive, b.drive) || (!share && p.root.size() != b.root.size())) {
        return std::nullopt;
    }
    std::vector<std::string_view> path_parts = components(p.rest);
    std::vector<std::string_view> base_parts = components(b.rest);
    if (base_parts.size() == 1 && base_parts[0] == "." && p.drive.empty() && p.root.empty()) {
        base_parts.clear();  // "." is the current folder, which holds every relative path
    }
    if (path_parts.size() == 1 && path_parts[0] == ".") {
        path_parts.clear();
    }
    if (base_parts.size() > path_parts.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < base_parts.size(); ++i) {
        if (!names_equal(path_parts[i], base_parts[i])) {
            return std::nullopt;
        }
    }
    if (base_parts.size() < path_parts.size() && path_parts[base_parts.size()] == "..") {
        return std::nullopt;  // climbs out of a relative base
    }
    std::string result;
    for (std::size_t i = base_parts.size(); i < path_parts.size(); ++i) {
        if (!result.empty()) {
            result += SEPARATOR;
        }
        result += path_parts[i];
    }
    return result;
}

bool is_absolute_path(std::string_view path) {
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        return true;  // a UNC share or a device path
    }
    return path.size() >= 3 && drive_length(path) == 2 && is_separator(path[2]);
}

}  // namespace windows_rules

}  // namespace

char path_separator(PathStyle style) {
    return style == PathStyle::windows ? windows_rules::path_separator()
                                       : posix_rules::path_separator();
}

std::string_view path_separators(PathStyle style) {
    return style == PathStyle::windows ? "\\/" : "/";
}

bool folds_case(PathStyle style) {
    return style == PathStyle::windows;
}

std::string normalize_path(std::string_view path, PathStyle style) {
    return style == PathStyle::windows ? windows_rules::normalize_path(path)
                                       : posix_rules::normalize_path(path);
}

std::string case_fold_path(std::string_view path, PathStyle style) {
    return style == PathStyle::windows ? windows_rules::case_fold_path(path)
                                       : posix_rules::case_fold_path(path);
}

bool names_equal(std::string_view a, std::string_view b, PathStyle style) {
    return style == PathStyle::windows ? windows_rules::names_equal(a, b)
                                       : posix_rules::names_equal(a, b);
}

std::string join_path(std::string_view base, std::string_view name, PathStyle style) {
    return style == PathStyle::windows ? windows_rules::join_path(base, name)
                                       : posix_rules::join_path(base, name);
}

std::string parent_path(std::string_view path, PathStyle style) {
    return style == PathStyle::windows ? windows_rules::parent_path(path)
                                       : posix_rules::parent_path(path);
}

std::string file_name(std::string_view path, PathStyle style) {
    return style == PathStyle::windows ? windows_rules::file_name(path)
                                       : posix_rules::file_name(path);
}

std::optional<std::string> relative_path(std::string_view path, std::string_view base,
                                         PathStyle style) {
    return style == PathStyle::windows ? windows_rules::relative_path(path, base)
                                       : posix_rules::relative_path(path, base);
}

bool is_absolute_path(std::string_view path, PathStyle style) {
    return style == PathStyle::windows ? windows_rules::is_absolute_path(path)
                                       : posix_rules::is_absolute_path(path);
}

}  // namespace trovalen::platform
