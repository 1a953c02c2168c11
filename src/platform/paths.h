// Path rules. They work on text alone; nothing is resolved on disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trovalen::platform {

char path_separator();  // '\\' on Windows, '/' on POSIX
// Every character that separates components: "\\/" on Windows, which reads both, "/" on POSIX.
std::string_view path_separators();
// Whether names that differ only in letter case are the same file (Windows).
bool folds_case();
// Unified separators, redundant separators and "." / ".." steps removed; a root keeps its
// separator ("E:\\", "/").
std::string normalize_path(std::string_view path);
// Normalised, then letter case folded where the file system ignores case (Windows only).
std::string case_fold_path(std::string_view path);
bool names_equal(std::string_view a, std::string_view b);  // by the file system's case rule
// Letter case folded by Unicode's simple lower-case mapping, whatever this system's own rule:
// the matching text for names on a file system that ignores case (FAT and exFAT on Linux).
std::string fold_letter_case(std::string_view text);
std::string join_path(std::string_view base, std::string_view name);
std::string parent_path(std::string_view path);  // "" for a bare name
std::string file_name(std::string_view path);    // last component
// path below base (both normalised), or nullopt when path is not inside base.
std::optional<std::string> relative_path(std::string_view path, std::string_view base);
bool is_absolute_path(std::string_view path);

}  // namespace trovalen::platform
