// Path rules. They work on text alone; nothing is resolved on disk.
//
// Each rule reads a path by one of two styles: POSIX ('/' only, letter case counts) or Windows
// (either separator, drive letters, UNC shares, the "\\?\" form, letter case folded). The
// running system's style is the default; the other can be asked for on any system, so the
// Windows rules are tested in the Linux build too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trovalen::platform {

enum class PathStyle { posix, windows };

#ifdef _WIN32
inline constexpr PathStyle NATIVE_PATH_STYLE = PathStyle::windows;
#else
inline constexpr PathStyle NATIVE_PATH_STYLE = PathStyle::posix;
#endif

char path_separator(PathStyle style = NATIVE_PATH_STYLE);  // '\\' for Windows, '/' for POSIX
// Every character that separates components: "\\/" for Windows, which reads both, "/" for POSIX.
std::string_view path_separators(PathStyle style = NATIVE_PATH_STYLE);
// Whether names that differ only in letter case are the same file (Windows).
bool folds_case(PathStyle style = NATIVE_PATH_STYLE);
// Unified separators, redundant separators and "." / ".." steps removed; a root keeps its
// separator ("E:\\", "/"). For Windows, the long forms "\\?\E:\x" and "\\?\UNC\server\share"
// become "E:\x" and "\\server\share"; other device paths ("\\.\COM1") stay as written.
std::string normalize_path(std::string_view path, PathStyle style = NATIVE_PATH_STYLE);
// Normalised, then letter case folded where the style ignores case (Windows only).
std::string case_fold_path(std::string_view path, PathStyle style = NATIVE_PATH_STYLE);
// By the style's case rule.
bool names_equal(std::string_view a, std::string_view b, PathStyle style = NATIVE_PATH_STYLE);
std::string join_path(std::string_view base, std::string_view name,
                      PathStyle style = NATIVE_PATH_STYLE);
// "" for a bare name.
std::string parent_path(std::string_view path, PathStyle style = NATIVE_PATH_STYLE);
// The last component.
std::string file_name(std::string_view path, PathStyle style = NATIVE_PATH_STYLE);
// The key a name is matched on where the file system ignores letter case, whatever this
// system's own rule: FAT, exFAT and NTFS compare names by upper-casing each UTF-16 unit through
// their up-case table, and two names are one name there exactly when their keys are equal
// (the Kelvin sign and "k" are two names, "σ" and "ς" one). ASCII letters fold to lower case.
// The one-way engine and sync alike match names by it; the Windows path rules use it too.
std::string fold_letter_case(std::string_view text);
// path below base (both normalised), or nullopt when path is not inside base.
std::optional<std::string> relative_path(std::string_view path, std::string_view base,
                                         PathStyle style = NATIVE_PATH_STYLE);
bool is_absolute_path(std::string_view path, PathStyle style = NATIVE_PATH_STYLE);

}  // namespace trovalen::platform
