/*
 * Sorts system error codes into a few kinds and turns kinds into names and back through one shared
 * table. A code enters through file_error, whose FileError takes its kind from error_kind;
 * error_message later puts that kind's name before the stored text.
 */
#include "core/fs/file_error.h"

#include <array>
#include <utility>

namespace trovalen {

namespace {

// Both directions read this table, so a kind without a row would print as "OSError" and parse back
// as os.
constexpr std::array<std::pair<ErrorKind, std::string_view>, 6> KIND_NAMES = {{
    {ErrorKind::file_not_found, "FileNotFoundError"},
    {ErrorKind::permission, "PermissionError"},
    {ErrorKind::file_exists, "FileExistsError"},
    {ErrorKind::is_a_directory, "IsADirectoryError"},
    {ErrorKind::not_a_directory, "NotADirectoryError"},
    {ErrorKind::os, "OSError"},
}};

}  // namespace

std::string_view to_text(ErrorKind kind) {
    for (const auto& [value, name] : KIND_NAMES) {
        if (value == kind) {
            return name;
        }
    }
    return "OSError";
}

// The match is exact and case-sensitive; unknown or empty text gives nullopt, not os.
std::optional<ErrorKind> parse_error_kind(std::string_view text) {
    for (const auto& [value, name] : KIND_NAMES) {
        if (name == text) {
            return value;
        }
    }
    return std::nullopt;
}

ErrorKind error_kind(const std::error_code& error) {
    // Comparing with std::errc matches by meaning, so a platform's native codes count too.
    if (error == std::errc::no_such_file_or_directory) {
        return ErrorKind::file_not_found;
    }
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
        return ErrorKind::permission;
    }
    if (error == std::errc::file_exists) {
        return ErrorKind::file_exists;
    }
    if (error == std::errc::is_a_directory) {
        return ErrorKind::is_a_directory;
    }
    if (error == std::errc::not_a_directory) {
        return ErrorKind::not_a_directory;
    }
    return ErrorKind::os;
}

std::string error_message(const FileError& error) {
    return std::string(to_text(error.kind())) + ": " + error.what();
}

ErrorKind failure_kind(const std::exception& failure) {
    // The pointer cast yields null instead of throwing; a plain std::system_error is therefore os
    // even when its code says permission denied.
    if (const auto* file_failure = dynamic_cast<const FileError*>(&failure)) {
        return file_failure->kind();
    }
    return ErrorKind::os;
}

FileError file_error(const std::error_code& error, const std::string& path) {
    return FileError(error, error.message() + ": '" + path + "'");
}

}  // namespace trovalen
