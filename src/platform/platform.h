// The one place that knows which operating system Trovalen runs on.
//
// Every function here has one implementation per system: platform_posix.cpp (Linux and other
// POSIX systems) and platform_win.cpp (Windows, wide-character Win32 calls). Paths cross this
// interface as UTF-8 text in the system's own form (backslashes on Windows). Nothing here
// throws: failures come back as std::error_code, whose message() is the system's own text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace trovalen::platform {

// ---------------------------------------------------------------------------------------------
// Files and folders

enum class EntryType { file, folder, symlink, other, unknown };

// File times are nanoseconds since the Unix epoch (UTC), so every system's full precision fits.
using FileTime = std::int64_t;

// Windows' FILE_ATTRIBUTE_REPARSE_POINT; junctions and mount points carry it.
inline constexpr std::uint32_t REPARSE_POINT_ATTRIBUTE = 0x400;

struct DirEntry {
    std::string name;                     // as the listing returns it, UTF-8
    EntryType type = EntryType::unknown;  // judged without following a symbolic link
    bool reparse_point = false;           // the 0x400 attribute (never set on POSIX)
    bool has_status = false;              // size and mtime below are valid
    std::uint64_t size = 0;
    FileTime mtime = 0;
};

struct ListOptions {
    // Read size and modification time of every regular file in the listing. Windows gets them
    // from the listing itself; POSIX reads them with fstatat relative to the open folder.
    bool file_status = false;
};

// Lists one folder. Entries "." and ".." are left out. Entries whose type cannot be told come
// back as EntryType::unknown; entries whose status could not be read have has_status false.
std::error_code list_directory(const std::string& path, std::vector<DirEntry>& out,
                               const ListOptions& options = {});

struct FileStatus {
    EntryType type = EntryType::unknown;
    std::uint64_t size = 0;
    FileTime mtime = 0;
    FileTime atime = 0;
    std::uint32_t permissions = 0;  // POSIX mode bits (0 on Windows)
    bool read_only = false;         // no write permission for anyone / the read-only attribute
    bool reparse_point = false;
};

// Status of a path; follow_links false reports a symbolic link itself.
std::error_code file_status(const std::string& path, FileStatus& out, bool follow_links = true);
bool exists(const std::string& path);  // follows links
bool is_directory(const std::string& path);

// Number of status reads this process made through this layer (listing with file_status counts
// one per file on POSIX, none on Windows). Lets tests prove that a walk read no status.
std::uint64_t status_call_count();

// The final target of a path, every link and reparse point resolved.
std::error_code resolve_final_path(const std::string& path, std::string& out);

std::error_code create_directories(const std::string& path);
// Rename that replaces an existing target in one step.
std::error_code rename_replace(const std::string& from, const std::string& to);
// Rename that fails with std::errc::file_exists rather than replace an existing target.
std::error_code rename_no_replace(const std::string& from, const std::string& to);

enum class DeleteResult { deleted, not_found, access_denied, failed };
struct DeleteOutcome {
    DeleteResult result = DeleteResult::deleted;
    std::error_code error;
};
// Deletes one file; denied access (and, on Windows, sharing violations) is told apart.
DeleteOutcome delete_file(const std::string& path);
// Deletes a file, ignoring every failure; for temporary files.
void remove_quietly(const std::string& path);

// Times (full precision) and permission bits / the read-only attribute of src onto dest.
std::error_code copy_metadata(const FileStatus& src, const std::string& dest);

struct CopyProgress {
    // Called after each chunk with the bytes written so far; returning false stops the copy,
    // which then reports std::errc::operation_canceled.
    std::function<bool(std::uint64_t)> on_chunk;
    std::size_t chunk_size = 4u << 20;
    // Also give dest the source's times and permission bits / read-only attribute, as
    // copy_metadata would, but through the open file: no second look-up of the path per file.
    bool copy_metadata = false;
};
// Copies the bytes of src into dest (created or emptied), chunk by chunk; on Linux each chunk
// goes through copy_file_range, falling back to read/write where the file system refuses it.
// src_status receives the source's status, read from the open file. dest is not removed on
// failure; the caller owns the temporary-name protocol.
std::error_code copy_file_contents(const std::string& src, const std::string& dest,
                                   const CopyProgress& progress, FileStatus& src_status);

// Writes data to path through path + ".tmp": write, flush to disk, one replacing rename, then
// (where the system allows) flush the folder, so a power cut leaves the old or the new file.
std::error_code write_file_atomic(const std::string& path, std::string_view data);

std::error_code read_file(const std::string& path, std::string& out);

// Appends text to a file, creating it. Used for the log; one call is one write.
std::error_code append_file(const std::string& path, std::string_view data);

// ---------------------------------------------------------------------------------------------
// Path rules. They work on text alone; nothing is resolved on disk.

char path_separator();  // '\\' on Windows, '/' on POSIX
// Unified separators, redundant separators and "." / ".." steps removed; a root keeps its
// separator ("E:\\", "/").
std::string normalize_path(std::string_view path);
// Normalised, then letter case folded where the file system ignores case (Windows only).
std::string case_fold_path(std::string_view path);
bool names_equal(std::string_view a, std::string_view b);  // by the file system's case rule
std::string join_path(std::string_view base, std::string_view name);
std::string parent_path(std::string_view path);  // "" for a bare name
std::string file_name(std::string_view path);    // last component
// path below base (both normalised), or nullopt when path is not inside base.
std::optional<std::string> relative_path(std::string_view path, std::string_view base);
bool is_absolute_path(std::string_view path);

// ---------------------------------------------------------------------------------------------
// User folders and the desktop

std::string home_dir();     // Windows: USERPROFILE; POSIX: HOME, else the password database
std::string desktop_dir();  // Windows: registry "Shell Folders" value; Linux: XDG user dirs
std::string temp_dir();
std::string executable_path();
// The program's arguments (without the program name) as UTF-8. Windows hands main() its
// arguments in the ANSI code page, which cannot hold every file name, so they are read from the
// wide command line there; on POSIX they are argv as given. Also switches a Windows console to
// UTF-8 output, so the program's UTF-8 texts show as written.
std::vector<std::string> command_line_arguments(int argc, char** argv);
std::string data_install_dir();  // where an installed program's shared files lie ("" if none)

// The desktop's light/dark preference: Windows the AppsUseLightTheme value; Linux GTK_THEME, then
// GTK's prefer-dark setting. nullopt when the desktop states none.
std::optional<bool> desktop_prefers_dark();

// True in the Windows build: for the few texts that name the system the program runs on.
bool running_on_windows();

// Start at log-on: Windows the Run value "Trovalen"; Linux an XDG autostart .desktop file.
bool autostart_enabled();
std::error_code set_autostart(bool enabled, const std::string& executable,
                              const std::vector<std::string>& arguments);

struct Shortcut {
    std::string path;    // full path of the shortcut file (".lnk" / ".desktop")
    std::string name;    // display name
    std::string target;  // the program
    std::vector<std::string> arguments;
    std::string working_dir;
    std::string icon;
    std::string comment;
};
// Windows: a .lnk through PowerShell and WScript.Shell; Linux: a .desktop launcher. On failure
// error_text describes it (for a non-zero exit: the command and its exit status).
std::error_code create_shortcut(const Shortcut& shortcut, std::string& error_text);

// The texts create_shortcut hands to the system, built the same way on every system so tests
// can read them anywhere (platform_shortcut_text.cpp):
// the one-line PowerShell script that makes the .lnk through WScript.Shell, every value a
// single-quoted literal with U+0027 and U+2018..U+201B doubled;
std::string powershell_shortcut_script(const Shortcut& shortcut);
// the freedesktop launcher, with Exec= quoted by the Desktop Entry rules so that no name or
// path can add arguments.
std::string desktop_entry_text(const Shortcut& shortcut);

// ---------------------------------------------------------------------------------------------
// Processes, the shell and the network

std::error_code open_with_default_app(const std::string& path_or_url);

struct ProcessResult {
    int exit_code = -1;  // 128 + the signal's number when a signal ended it (POSIX)
    std::string output;  // standard output and standard error, together
};
// Runs a program (no shell) with the given arguments and waits for it. An error means it could
// not be started; a program that ran reports its exit status in result.
std::error_code run_process(const std::string& program, const std::vector<std::string>& arguments,
                            ProcessResult& result);
// Starts a program detached from this process (its own process group / session).
std::error_code start_detached(const std::string& program,
                               const std::vector<std::string>& arguments);

struct HttpOptions {
    int connect_timeout_ms = 10000;
    int total_timeout_ms = 60000;
    int max_redirects = 5;
    // Body chunks as they arrive; returning false aborts the transfer.
    std::function<bool(std::string_view)> on_body;
};
struct HttpResult {
    long status = 0;
    std::string body;  // filled only when on_body is empty
};
// Any HTTP status is a completed transfer (the caller judges result.status); errors are failures
// to connect, time-outs, certificate failures, too many redirects and an abort by on_body
// (std::errc::operation_canceled). Only http and https are fetched, and an https address is
// redirected to https addresses only.
std::error_code http_get(const std::string& url, const HttpOptions& options, HttpResult& result);

// Checks a downloaded installer's code signature and that its signer's name is expected_signer.
std::error_code verify_code_signature(const std::string& file, const std::string& expected_signer,
                                      std::string& detail);

// Creates a new empty file in the temporary folder whose name begins with prefix.
std::error_code create_temp_file(const std::string& prefix, const std::string& suffix,
                                 std::string& path);

// ---------------------------------------------------------------------------------------------
// Time

struct CivilTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, microsecond = 0;
};
// The local wall clock, and conversions by the local time-zone rules.
CivilTime local_now();
CivilTime to_local_time(FileTime unix_ns);
// nullopt when the local time does not exist; an ambiguous time takes the earlier instant.
std::optional<FileTime> from_local_time(const CivilTime& local);

}  // namespace trovalen::platform
