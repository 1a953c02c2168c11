// The platform layer on Linux and other POSIX systems.
//
// Listing and copying are the hot paths of a backup over hundreds of thousands of files, so they
// make no system call beyond the ones they need and allocate nothing per entry but its name.
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include <curl/curl.h>

extern char** environ;

namespace trovalen::platform {

namespace {

std::atomic<std::uint64_t> g_status_calls{0};

void count_status_call() {
    g_status_calls.fetch_add(1, std::memory_order_relaxed);
}

std::error_code last_error() {
    return {errno, std::system_category()};
}

std::error_code errc(std::errc code) {
    return std::make_error_code(code);
}

FileTime to_file_time(const struct timespec& ts) {
    return static_cast<FileTime>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct timespec to_timespec(FileTime t) {
    struct timespec ts {};
    FileTime sec = t / 1'000'000'000;
    FileTime nsec = t % 1'000'000'000;
    if (nsec < 0) {
        nsec += 1'000'000'000;
        --sec;
    }
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(nsec);
    return ts;
}

// The access and modification times of a status, in the order utimensat and futimens take them.
std::array<struct timespec, 2> access_and_modification(const FileStatus& status) {
    return {to_timespec(status.atime), to_timespec(status.mtime)};
}

EntryType type_from_mode(mode_t mode) {
    if (S_ISREG(mode))
        return EntryType::file;
    if (S_ISDIR(mode))
        return EntryType::folder;
    if (S_ISLNK(mode))
        return EntryType::symlink;
    return EntryType::other;
}

EntryType type_from_dirent(unsigned char d_type) {
    switch (d_type) {
        case DT_REG:
            return EntryType::file;
        case DT_DIR:
            return EntryType::folder;
        case DT_LNK:
            return EntryType::symlink;
        case DT_UNKNOWN:
            return EntryType::unknown;
        default:
            return EntryType::other;
    }
}

void fill_status(const struct stat& st, FileStatus& out) {
    out.type = type_from_mode(st.st_mode);
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mtime = to_file_time(st.st_mtim);
    out.atime = to_file_time(st.st_atim);
    out.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
    out.read_only = (st.st_mode & 0222) == 0;
    out.reparse_point = false;
}

// Closes a descriptor once, whatever path the function leaves by.
class Fd {
public:
    explicit Fd(int fd = -1) : _fd(fd) {}
    ~Fd() {
        if (_fd >= 0)
            ::close(_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }
    bool valid() const { return _fd >= 0; }
    // Closes now and reports the close's own failure (a full disk can show here first).
    std::error_code close() {
        const int fd = _fd;
        _fd = -1;
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
            return last_error();
        }
        return {};
    }

private:
    int _fd;
};

int open_retry(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The next line of text, without its '\n'; text moves on past it.
std::string_view next_line(std::string_view& text) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    return line;
}

std::error_code write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Files and folders

std::error_code list_directory(const std::string& path, std::vector<DirEntry>& out,
                               const ListOptions& options) {
    out.clear();
    const int fd = open_retry(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return last_error();
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        const std::error_code ec = last_error();
        ::close(fd);
        return ec;
    }
    std::error_code result;
    for (;;) {
        errno = 0;
        const struct dirent* ent = ::readdir(dir);
        if (ent == nullptr) {
            if (errno != 0) {
                result = last_error();
            }
            break;
        }
        const char* name = ent->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
            continue;
        }
        DirEntry& entry = out.emplace_back();
        entry.name = name;
        entry.type = type_from_dirent(ent->d_type);
        const bool want_status = options.file_status;
        if (entry.type == EntryType::unknown || (want_status && entry.type == EntryType::file)) {
            // Some file systems leave d_type unset; one status read then tells the type and, for
            // a regular file, serves the size and time as well.
            struct stat st {};
            count_status_call();
            if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                entry.type = type_from_mode(st.st_mode);
                if (want_status && entry.type == EntryType::file) {
                    entry.has_status = true;
                    entry.size = static_cast<std::uint64_t>(st.st_size);
                    entry.mtime = to_file_time(st.st_mtim);
                }
            }
        }
    }
    ::closedir(dir);
    return result;
}

std::error_code file_status(const std::string& path, FileStatus& out, bool follow_links) {
    struct stat st {};
    count_status_call();
    const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) {
        return last_error();
    }
    fill_status(st, out);
    return {};
}

bool exists(const std::string& path) {
    struct stat st {};
    count_status_call();
    return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    count_status_call();
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::uint64_t status_call_count() {
    return g_status_calls.load(std::memory_order_relaxed);
}

std::error_code resolve_final_path(const std::string& path, std::string& out) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return last_error();
    }
    out = resolved;
    std::free(resolved);
    return {};
}

std::error_code create_directories(const std::string& path) {
    if (path.empty()) {
        return errc(std::errc::no_such_file_or_directory);
    }
    if (::mkdir(path.c_str(), 0777) == 0) {
        return {};
    }
    const int err = errno;
    if (err == EEXIST) {
        // Something is there already: fine when it is a folder (or a link to one).
        return is_directory(path) ? std::error_code()
                                  : std::error_code(EEXIST, std::system_category());
    }
    if (err != ENOENT) {
        return {err, std::system_category()};
    }
    const std::string parent = parent_path(path);
    if (parent.empty() || parent == path) {
        return {err, std::system_category()};
    }
    if (std::error_code ec = create_directories(parent)) {
        return ec;
    }
    if (::mkdir(path.c_str(), 0777) == 0) {
        return {};
    }
    if (errno == EEXIST && is_directory(path)) {
        return {};  // made by someone else in the meantime
    }
    return last_error();
}

std::error_code rename_replace(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return last_error();
    }
    return {};
}

std::error_code rename_no_replace(const std::string& from, const std::string& to) {
#if defined(SYS_renameat2)
    constexpr unsigned RENAME_NOREPLACE_FLAG = 1;  // RENAME_NOREPLACE of <linux/fs.h>
    if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE_FLAG) == 0) {
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return last_error();
    }
#endif
    // Without the flag, a hard link is the one call that refuses an existing name; the old name
    // goes only once the new one is in place.
    if (::link(from.c_str(), to.c_str()) != 0) {
        const int err = errno;
        if (err != EPERM && err != EOPNOTSUPP && err != EMLINK) {
            return {err, std::system_category()};
        }
        // Folders, and file systems without hard links (FAT, many FUSE mounts): look, then
        // rename. Only a name made in the instant between the two could be replaced.
        struct stat st {};
        count_status_call();
        if (::lstat(to.c_str(), &st) == 0) {
            return errc(std::errc::file_exists);
        }
        if (errno != ENOENT) {
            return last_error();
        }
        return rename_replace(from, to);
    }
    if (::unlink(from.c_str()) != 0) {
        const std::error_code ec = last_error();
        ::unlink(to.c_str());
        return ec;
    }
    return {};
}

DeleteOutcome delete_file(const std::string& path) {
    if (::unlink(path.c_str()) == 0) {
        return {};
    }
    DeleteOutcome outcome;
    outcome.error = last_error();
    switch (errno) {
        case EACCES:
        case EPERM:
            outcome.result = DeleteResult::access_denied;
            break;
        case ENOENT:
            outcome.result = DeleteResult::not_found;
            break;
        default:
            outcome.result = DeleteResult::failed;
            break;
    }
    return outcome;
}

void remove_quietly(const std::string& path) {
    (void)::unlink(path.c_str());
}

std::error_code copy_metadata(const FileStatus& src, const std::string& dest) {
    if (::utimensat(AT_FDCWD, dest.c_str(), access_and_modification(src).data(), 0) != 0) {
        return last_error();
    }
    if (::chmod(dest.c_str(), static_cast<mode_t>(src.permissions & 07777)) != 0) {
        return last_error();
    }
    return {};
}

std::error_code copy_file_contents(const std::string& src, const std::string& dest,
                                   const CopyProgress& progress, FileStatus& src_status) {
    // O_NONBLOCK keeps a FIFO put where a file was expected from hanging the open.
    Fd in(open_retry(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!in.valid()) {
        return last_error();
    }
    struct stat st {};
    count_status_call();
    if (::fstat(in.get(), &st) != 0) {
        return last_error();
    }
    fill_status(st, src_status);
    if (S_ISDIR(st.st_mode)) {
        return errc(std::errc::is_a_directory);
    }
    if (!S_ISREG(st.st_mode)) {
        return errc(std::errc::not_supported);
    }
    // Of the flags F_SETFL changes only O_NONBLOCK was set; reads of the file block again.
    (void)::fcntl(in.get(), F_SETFL, 0);
    // Owner-only until the caller copies the source's permission bits onto it.
    Fd out(open_retry(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600));
    if (!out.valid()) {
        return last_error();
    }
    const std::size_t chunk = progress.chunk_size > 0 ? progress.chunk_size : (4u << 20);
    const auto expected = static_cast<std::uint64_t>(st.st_size);
    if (expected > chunk) {
        (void)::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }

    // The bytes the status promised are copied; stopping there saves the read that would only
    // find the end, and a file that grows meanwhile keeps the size recorded in src_status.
    std::uint64_t total = 0;
    bool use_copy_range = true;
    std::vector<char> buffer;
    bool at_end = false;
    while (!at_end && total < expected) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk, expected - total));
        std::size_t done = 0;
        while (done < want) {
            ssize_t n = -1;
            if (use_copy_range) {
                n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, want - done, 0);
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                        errno == EOPNOTSUPP || errno == EPERM || errno == ETXTBSY) {
                        // Both offsets moved with what was copied, so plain reads and writes
                        // carry on from the same place.
                        use_copy_range = false;
                        continue;
                    }
                    return last_error();
                }
            } else {
                if (buffer.empty()) {
                    buffer.resize(std::min<std::size_t>(chunk, 1u << 20));
                }
                n = ::read(in.get(), buffer.data(), std::min(buffer.size(), want - done));
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    return last_error();
                }
                if (n > 0) {
                    if (std::error_code ec =
                            write_all(out.get(), buffer.data(), static_cast<std::size_t>(n))) {
                        return ec;
                    }
                }
            }
            if (n == 0) {
                at_end = true;  // the file shrank after its status was read
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        total += done;
        if (progress.on_chunk && !progress.on_chunk(total)) {
            return errc(std::errc::operation_canceled);
        }
    }
    if (progress.copy_metadata) {
        // After the last write, which would move the modification time again.
        if (::futimens(out.get(), access_and_modification(src_status).data()) != 0 ||
            ::fchmod(out.get(), static_cast<mode_t>(src_status.permissions & 07777)) != 0) {
            return last_error();
        }
    }
    if (std::error_code ec = out.close()) {
        return ec;
    }
    return {};
}

std::error_code write_file_atomic(const std::string& path, std::string_view data) {
    const std::string tmp = path + ".tmp";
    Fd fd(open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        return last_error();
    }
    // The new file keeps the permission bits of the one it replaces, so a file the user made
    // private stays private.
    struct stat old {};
    count_status_call();
    if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        (void)::fchmod(fd.get(), old.st_mode & 07777);
    }
    std::error_code ec = write_all(fd.get(), data.data(), data.size());
    if (!ec && ::fsync(fd.get()) != 0) {
        ec = last_error();
    }
    if (std::error_code close_ec = fd.close(); !ec) {
        ec = close_ec;
    }
    if (ec) {
        remove_quietly(tmp);
        return ec;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ec = last_error();
        remove_quietly(tmp);
        return ec;
    }
    // The rename lives in the folder; flushing it makes the new name survive a power cut.
    std::string folder = parent_path(path);
    if (folder.empty()) {
        folder = ".";
    }
    Fd dir(open_retry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) {
        (void)::fsync(dir.get());
    }
    return {};
}

std::error_code read_file(const std::string& path, std::string& out) {
    Fd fd(open_retry(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return last_error();
    }
    std::string data;
    struct stat st {};
    count_status_call();
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        data.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        if (n == 0)
            break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    out = std::move(data);
    return {};
}

std::error_code append_file(const std::string& path, std::string_view data) {
    Fd fd(open_retry(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        return last_error();
    }
    std::error_code ec = write_all(fd.get(), data.data(), data.size());
    if (std::error_code close_ec = fd.close(); !ec) {
        ec = close_ec;
    }
    return ec;
}

// ---------------------------------------------------------------------------------------------
// User folders and the desktop

std::string home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return home;
    }
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[16384];
    if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return {};
}

std::string temp_dir() {
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') {
        return normalize_path(tmp);
    }
    return "/tmp";
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

std::string executable_path() {
    char buffer[PATH_MAX + 1];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0) {
        return {};
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string data_install_dir() {
#if defined(TROVALEN_DATA_INSTALL_DIR)
    const std::string dir = TROVALEN_DATA_INSTALL_DIR;
    if (is_directory(dir)) {
        return dir;
    }
#endif
    return {};
}

namespace {

// $XDG_CONFIG_HOME when it names an absolute folder, else ~/.config.
std::string config_home() {
    if (const char* dir = std::getenv("XDG_CONFIG_HOME"); dir != nullptr && dir[0] == '/') {
        return normalize_path(dir);
    }
    return join_path(home_dir(), ".config");
}

std::string autostart_file() {
    return join_path(join_path(config_home(), "autostart"), "trovalen.desktop");
}

// XDG_DESKTOP_DIR from user-dirs.dirs, a file of shell assignments written by xdg-user-dirs:
// XDG_DESKTOP_DIR="$HOME/Desktop". Only a leading $HOME is expanded, as that tool documents;
// anything that is not an absolute path after that counts as not set.
std::string desktop_from_user_dirs() {
    std::string text;
    if (read_file(join_path(config_home(), "user-dirs.dirs"), text)) {
        return {};
    }
    std::string found;
    for (std::string_view rest(text); !rest.empty();) {
        std::string_view line = next_line(rest);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        while (!line.empty() &&
               (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
            line.remove_suffix(1);
        }
        constexpr std::string_view KEY = "XDG_DESKTOP_DIR=";
        if (!line.starts_with(KEY))
            continue;
        line.remove_prefix(KEY.size());
        if (line.size() < 2 || line.front() != '"' || line.back() != '"')
            continue;
        line = line.substr(1, line.size() - 2);
        std::string value;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size())
                ++i;
            value.push_back(line[i]);
        }
        if (value == "$HOME" || value.starts_with("$HOME/")) {
            value = home_dir() + value.substr(5);
        }
        if (is_absolute_path(value)) {
            found = normalize_path(value);  // the last assignment wins, as in the shell
        }
    }
    return found;
}

}  // namespace

std::string desktop_dir() {
    ProcessResult result;
    if (!run_process("xdg-user-dir", {"DESKTOP"}, result) && result.exit_code == 0) {
        std::string out = result.output;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
            out.pop_back();
        if (is_absolute_path(out) && out.find('\n') == std::string::npos) {
            return normalize_path(out);
        }
    }
    if (std::string dir = desktop_from_user_dirs(); !dir.empty()) {
        return dir;
    }
    return join_path(home_dir(), "Desktop");
}

bool running_on_windows() {
    return false;
}

namespace {

// Whether an autostart entry asks to be left out at log-on: desktops skip an entry whose main
// group says Hidden=true, and GNOME one that says X-GNOME-Autostart-enabled=false (what its
// startup-applications tool writes to switch an entry off).
bool autostart_entry_switched_off(std::string_view text) {
    bool in_main_group = false;
    for (std::string_view rest(text); !rest.empty();) {
        std::string_view line = next_line(rest);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (!in_main_group || equals == std::string_view::npos)
            continue;
        std::string_view key = line.substr(0, equals);
        std::string_view value = line.substr(equals + 1);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
            key.remove_suffix(1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool autostart_enabled() {
    // Whatever program the entry starts, it is this program's entry by its name; only an entry
    // the desktop would skip counts as off.
    std::string text;
    FileStatus st;
    if (file_status(autostart_file(), st) || st.type != EntryType::file ||
        read_file(autostart_file(), text)) {
        return false;
    }
    return !autostart_entry_switched_off(text);
}

std::error_code set_autostart(bool enabled, const std::string& executable,
                              const std::vector<std::string>& arguments) {
    const std::string file = autostart_file();
    if (!enabled) {
        const DeleteOutcome out = delete_file(file);
        return out.result == DeleteResult::not_found ? std::error_code() : out.error;
    }
    if (std::error_code ec = create_directories(parent_path(file))) {
        return ec;
    }
    Shortcut entry;
    entry.path = file;
    entry.name = "Trovalen";
    entry.target = executable;
    entry.arguments = arguments;
    entry.comment = "Start Trovalen at log-on";
    if (const std::string data = data_install_dir(); !data.empty()) {
        const std::string icon = join_path(join_path(data, "assets"), "app_icon.png");
        if (exists(icon)) {
            entry.icon = icon;
        }
    }
    return write_file_atomic(file, desktop_entry_text(entry));
}

std::error_code create_shortcut(const Shortcut& shortcut, std::string& error_text) {
    error_text.clear();
    const std::string& path = shortcut.path;
    if (std::error_code ec = write_file_atomic(path, desktop_entry_text(shortcut))) {
        error_text = "Could not write " + path + ": " + ec.message();
        return ec;
    }
    // Desktops start only launchers that are executable (and, on GNOME, marked trusted).
    if (::chmod(path.c_str(), 0755) != 0) {
        const std::error_code ec = last_error();
        error_text = "Could not make " + path + " executable: " + ec.message();
        return ec;
    }
    // Without gio, or without a desktop session for it, the launcher only lacks the trusted
    // mark; run_process's own PATH search tells whether gio is there.
    ProcessResult ignored;
    const std::string arg = path.front() == '-' ? "./" + path : path;
    (void)run_process("gio", {"set", arg, "metadata::trusted", "true"}, ignored);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Processes, the shell and the network

namespace {

std::vector<char*> make_argv(const std::string& program,
                             const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : arguments) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

// posix_spawn's file actions and attributes, destroyed on every way out. A test or a window may
// have ignored or blocked signals; every child starts clean, with none blocked and each at its
// default. extra_flags adds posix_spawn flags of the caller's (a session of its own).
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    explicit SpawnSetup(short extra_flags = 0) {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK |
                                                           POSIX_SPAWN_SETSIGDEF | extra_flags));
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Starts program, looked up on PATH, with these actions and attributes.
    std::error_code spawn(const std::string& program, const std::vector<std::string>& arguments,
                          pid_t& pid) const {
        std::vector<char*> argv = make_argv(program, arguments);
        const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
        return rc == 0 ? std::error_code() : std::error_code(rc, std::system_category());
    }
};

int decode_wait_status(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);  // as a shell reports it
    }
    return -1;
}

int wait_exit_code(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return decode_wait_status(status);
}

}  // namespace

std::error_code run_process(const std::string& program, const std::vector<std::string>& arguments,
                            ProcessResult& result) {
    result = {};
    if (program.empty()) {
        return errc(std::errc::no_such_file_or_directory);
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return last_error();
    }
    Fd read_end(pipe_fds[0]);
    Fd write_end(pipe_fds[1]);

    SpawnSetup setup;
    // The child reads nothing, and writes both its streams into the one pipe; the pipe's own
    // descriptors close at exec, so the child's end is only its 1 and 2.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 2);
    pid_t pid = 0;
    if (std::error_code ec = setup.spawn(program, arguments, pid)) {
        return ec;
    }
    (void)write_end.close();

    // Read until the pipe ends. A program may leave a background child behind that holds the
    // pipe open (a session daemon started on demand); once the program itself has ended and the
    // pipe has gone quiet, its output is complete.
    char buffer[8192];
    std::optional<int> exit_code;
    for (;;) {
        pollfd p{read_end.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, exit_code ? 0 : 100);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready > 0) {
            const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            result.output.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (exit_code)
            break;  // ended, and nothing more to read
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exit_code = decode_wait_status(status);
        }
    }
    (void)read_end.close();
    result.exit_code = exit_code ? *exit_code : wait_exit_code(pid);
    return {};
}

std::error_code start_detached(const std::string& program,
                               const std::vector<std::string>& arguments) {
    if (program.empty()) {
        return errc(std::errc::no_such_file_or_directory);
    }
    // Its own session: no terminal hang-up or Ctrl-C of ours reaches it, and it outlives us.
    SpawnSetup setup(POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (std::error_code ec = setup.spawn(program, arguments, pid)) {
        return ec;
    }
    // The child stays ours until it ends; a waiting thread collects its exit so that no zombie is
    // left while we run. The thread never keeps the process from ending.
    std::thread([pid] { (void)wait_exit_code(pid); }).detach();
    return {};
}

std::optional<bool> desktop_prefers_dark() {
    // GTK_THEME overrides everything else for GTK programs ("Adwaita:dark").
    if (const char* theme = std::getenv("GTK_THEME"); theme && *theme) {
        const std::string_view name(theme);
        return name.size() >= 5 && strcasecmp(theme + name.size() - 5, ":dark") == 0;
    }
    // GTK's own setting, which the GNOME and Xfce settings daemons mirror for older programs.
    std::string text;
    if (read_file(join_path(join_path(config_home(), "gtk-3.0"), "settings.ini"), text)) {
        return std::nullopt;
    }
    for (std::string_view rest(text); !rest.empty();) {
        std::string_view line = next_line(rest);
        constexpr std::string_view KEY = "gtk-application-prefer-dark-theme";
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            line.remove_prefix(1);
        }
        if (line.substr(0, KEY.size()) != KEY) {
            continue;
        }
        const std::size_t equals = line.find('=');
        std::string value(line.substr(equals == std::string_view::npos ? line.size() : equals + 1));
        std::erase_if(value, [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
        for (char& c : value) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return value == "1" || value == "true";
    }
    return std::nullopt;
}

std::error_code open_with_default_app(const std::string& path_or_url) {
    if (path_or_url.empty()) {
        return errc(std::errc::invalid_argument);
    }
    // A relative name beginning with '-' would be read as an option of xdg-open.
    const std::string target = path_or_url.front() == '-' ? "./" + path_or_url : path_or_url;
    return start_detached("xdg-open", {target});
}

namespace {

// libcurl's own result codes, with their texts, as std::error_code; the common failures also
// compare equal to the portable conditions (timed_out, connection_refused, ...).
class CurlCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "curl"; }
    std::string message(int code) const override {
        return curl_easy_strerror(static_cast<CURLcode>(code));
    }
    std::error_condition default_error_condition(int code) const noexcept override {
        switch (static_cast<CURLcode>(code)) {
            case CURLE_OPERATION_TIMEDOUT:
                return std::errc::timed_out;
            case CURLE_COULDNT_CONNECT:
                return std::errc::connection_refused;
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
                return std::errc::host_unreachable;
            case CURLE_ABORTED_BY_CALLBACK:
                return std::errc::operation_canceled;
            case CURLE_OUT_OF_MEMORY:
                return std::errc::not_enough_memory;
            case CURLE_UNSUPPORTED_PROTOCOL:
                return std::errc::protocol_not_supported;
            default:
                return {code, *this};
        }
    }
};

const std::error_category& curl_category() {
    static const CurlCategory category;
    return category;
}

struct HttpTransfer {
    const HttpOptions* options;
    HttpResult* result;
    bool aborted = false;
};

size_t http_write(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<HttpTransfer*>(user);
    const size_t bytes = size * count;
    if (transfer->options->on_body) {
        if (!transfer->options->on_body(std::string_view(data, bytes))) {
            transfer->aborted = true;
            return 0;  // anything short of bytes makes curl stop with CURLE_WRITE_ERROR
        }
    } else {
        transfer->result->body.append(data, bytes);
    }
    return bytes;
}

}  // namespace

std::error_code http_get(const std::string& url, const HttpOptions& options, HttpResult& result) {
    static const CURLcode global_init = curl_global_init(CURL_GLOBAL_DEFAULT);
    result = {};
    if (global_init != CURLE_OK) {
        return {static_cast<int>(global_init), curl_category()};
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        return errc(std::errc::not_enough_memory);
    }
    HttpTransfer transfer{&options, &result};
    // A secure address stays secure: its redirects may lead to https only.
    const bool secure = url.rfind("https://", 0) == 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout_ms));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout_ms));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM, safe in threads
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Trovalen");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, http_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    result.status = status;
    if (transfer.aborted) {
        return errc(std::errc::operation_canceled);
    }
    if (code != CURLE_OK) {
        return {static_cast<int>(code), curl_category()};
    }
    return {};
}

namespace {

// The value of the one CN attribute of an OpenSSL one-line name ("/O=Maker/CN=Maker Ltd").
// A name with no CN or with several has none.
std::optional<std::string> common_name(std::string_view subject) {
    constexpr std::string_view KEY = "/CN=";
    const std::size_t at = subject.find(KEY);
    if (at == std::string_view::npos || subject.find(KEY, at + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view value = subject.substr(at + KEY.size());
    // The value runs to the next "/KEY=" attribute.
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '/')
            continue;
        std::size_t j = i + 1;
        while (j < value.size() &&
               (std::isalnum(static_cast<unsigned char>(value[j])) || value[j] == '.')) {
            ++j;
        }
        if (j > i + 1 && j < value.size() && value[j] == '=') {
            value = value.substr(0, i);
            break;
        }
    }
    return std::string(value);
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::error_code verify_code_signature(const std::string& file, const std::string& expected_signer,
                                      std::string& detail) {
    detail.clear();
    if (expected_signer.empty()) {
        detail = "no expected signer is set";
        return errc(std::errc::invalid_argument);
    }
    ProcessResult result;
    if (std::error_code ec = run_process("osslsigncode", {"verify", "-in", file}, result)) {
        detail = "osslsigncode could not be started: " + ec.message();
        return ec;
    }
    // The signer of the primary signature is the first subject after "Signer's certificate:";
    // the chain check against the system's trusted roots shows in "Signature verification:".
    std::optional<std::string> signer;
    bool in_signer_block = false;
    bool verified = false;
    bool failed = false;
    for (std::string_view rest(result.output); !rest.empty();) {
        const std::string_view line = trim(next_line(rest));
        if (line == "Signer's certificate:") {
            in_signer_block = !signer.has_value();
        } else if (in_signer_block && line.starts_with("Subject:")) {
            signer = common_name(trim(line.substr(8)));
            if (!signer)
                signer = std::string();
            in_signer_block = false;
        } else if (line.starts_with("Signature verification:")) {
            const std::string_view verdict = trim(line.substr(23));
            (verdict == "ok" ? verified : failed) = true;
        }
    }
    if (result.exit_code != 0 || !verified || failed) {
        detail = signer ? "the signature is not valid or not trusted" : "the file is not signed";
        return errc(std::errc::permission_denied);
    }
    if (!signer || *signer != expected_signer) {
        detail = "signed by \"" + signer.value_or("") + "\", not by \"" + expected_signer + "\"";
        return errc(std::errc::permission_denied);
    }
    detail = "signed by \"" + *signer + "\"";
    return {};
}

std::error_code create_temp_file(const std::string& prefix, const std::string& suffix,
                                 std::string& path) {
    if (prefix.find('/') != std::string::npos || suffix.find('/') != std::string::npos) {
        return errc(std::errc::invalid_argument);
    }
    std::string name = join_path(temp_dir(), prefix + "XXXXXX" + suffix);
    const int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
    if (fd < 0) {
        return last_error();
    }
    ::close(fd);
    path = std::move(name);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Time

CivilTime to_local_time(FileTime unix_ns) {
    const struct timespec ts = to_timespec(unix_ns);
    struct tm tm {};
    CivilTime out;
    if (::localtime_r(&ts.tv_sec, &tm) == nullptr) {
        return out;
    }
    out.year = tm.tm_year + 1900;
    out.month = tm.tm_mon + 1;
    out.day = tm.tm_mday;
    out.hour = tm.tm_hour;
    out.minute = tm.tm_min;
    out.second = tm.tm_sec;
    out.microsecond = static_cast<int>(ts.tv_nsec / 1000);
    return out;
}

CivilTime local_now() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return to_local_time(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

std::optional<FileTime> from_local_time(const CivilTime& local) {
    if (local.microsecond < 0 || local.microsecond > 999'999) {
        return std::nullopt;
    }
    // mktime normalises impossible fields and guesses at daylight saving time; trying both
    // settings and keeping only results that read back as the same wall clock finds every
    // instant the local time names, of which the earliest is taken.
    std::optional<time_t> best;
    for (const int dst : {-1, 0, 1}) {
        struct tm tm {};
        tm.tm_year = local.year - 1900;
        tm.tm_mon = local.month - 1;
        tm.tm_mday = local.day;
        tm.tm_hour = local.hour;
        tm.tm_min = local.minute;
        tm.tm_sec = local.second;
        tm.tm_isdst = dst;
        errno = 0;
        const time_t t = ::mktime(&tm);
        if (t == static_cast<time_t>(-1) && errno != 0) {
            continue;
        }
        struct tm back {};
        if (::localtime_r(&t, &back) == nullptr) {
            continue;
        }
        if (back.tm_year != local.year - 1900 || back.tm_mon != local.month - 1 ||
            back.tm_mday != local.day || back.tm_hour != local.hour ||
            back.tm_min != local.minute || back.tm_sec != local.second) {
            continue;
        }
        if (!best || t < *best) {
            best = t;
        }
    }
    if (!best) {
        return std::nullopt;
    }
    return static_cast<FileTime>(*best) * 1'000'000'000 +
           static_cast<FileTime>(local.microsecond) * 1000;
}

}  // namespace trovalen::platform
