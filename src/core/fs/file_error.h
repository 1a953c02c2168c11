// How a failed file operation is told to the run: its kind, its system error and its text.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace trovalen {

// The kinds that messages and the log tell apart.
enum class ErrorKind {
    file_not_found,
    permission,
    file_exists,
    is_a_directory,
    not_a_directory,
    os,  // any other failure
};

// The kind's name in messages and the log: "FileNotFoundError", "PermissionError",
// "FileExistsError", "IsADirectoryError", "NotADirectoryError", "OSError".
std::string_view to_text(ErrorKind kind);
std::optional<ErrorKind> parse_error_kind(std::string_view text);

// The kind of a system error.
ErrorKind error_kind(const std::error_code& error);

// One failed file operation. The kind follows the error code unless the operation knows
// better (a deletion refused after its retries is a denied access whatever code the system
// gave).
class FileError : public std::runtime_error {
public:
    FileError(std::error_code code, const std::string& text)
        : FileError(error_kind(code), code, text) {}
    FileError(ErrorKind kind, std::error_code code, const std::string& text)
        : std::runtime_error(text), _kind(kind), _code(code) {}
    ErrorKind kind() const { return _kind; }
    const std::error_code& code() const { return _code; }

private:
    ErrorKind _kind;
    std::error_code _code;
};

// "{kind}: {text}", the form of on_error messages.
std::string error_message(const FileError& error);
// The kind of any failure a file step throws: a FileError's own kind, else os.
ErrorKind failure_kind(const std::exception& failure);
// A FileError for a failed operation on path: the system's text followed by the path.
FileError file_error(const std::error_code& error, const std::string& path);

}  // namespace trovalen
