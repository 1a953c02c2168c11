// Path rules for POSIX systems: '/' separates components, names are compared byte for byte
// (the common file systems here keep and respect letter case), and nothing touches the disk.
#include "platform/paths.h"

#include <vector>

namespace trovalen::platform {

namespace {

constexpr char SEP = '/';

std::string_view strip_trailing_separators(std::string_view path) {
    while (path.size() > 1 && path.back() == SEP) {
        path.remove_suffix(1);
    }
    return path;
}

}  // namespace

char path_separator() {
    return SEP;
}

std::string_view path_separators() {
    return "/";
}

bool folds_case() {
    return false;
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

}  // namespace trovalen::platform
