/*
 * Gives the tests private folders, file and time helpers, and small mounted file systems to run
 * against. TempDir owns a folder and empties it on destruction; the disk classes keep their mount
 * points or images in one and undo their mounts before it goes. Disks that cannot be made stay
 * unmounted instead of throwing, while the file helpers throw when a read, write or time change
 * fails. Paths cross between fs::path and UTF-8 strings through utf8 and from_utf8.
 */
#include "test_support.h"

#include "core/common/date_time.h"
#include "core/fs/engine_constants.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "platform/process.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <vector>
#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace trovalen::test {

namespace {
fs::path temp_root() {
    if (const char* dir = std::getenv("TMPDIR"); dir && *dir) {
        // Under Wine TMPDIR stays a Unix path ("/work/..."), which Windows reads as rooted on
        // the current drive but not absolute; made absolute it names its drive ("Z:\work\...").
        return fs::absolute(dir);
    }
    return fs::temp_directory_path();
}
}  // namespace

// Copies the bytes through char8_t because on Windows a plain narrow string would be converted
// with the system's code page, damaging names outside it.
std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

fs::path from_utf8(const std::string& text) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    // create_directory returns false for a folder that already exists, so a taken name leads to
    // another attempt and is never shared. The counter keeps names apart within this process,
    // whatever random_device returns.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ostringstream name;
        name << "trovalen-test-" << random() << "-" << counter++;
        fs::path candidate = temp_root() / name.str();
        std::error_code ec;
        fs::create_directories(candidate.parent_path(), ec);
        if (fs::create_directory(candidate, ec)) {
            _path = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Read-only files and folders left by tests must not stop the clean-up.
    for (auto it = fs::recursive_directory_iterator(_path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Done before the iterator advances, because advancing is what opens a folder: one left
        // without read permission can then still be entered.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(_path, ec);
}

std::string TempDir::str(const std::string& relative) const {
    return utf8(relative.empty() ? _path : _path / from_utf8(relative));
}

void write_file(const fs::path& path, const std::string& content) {
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    // Cleared so that the message below cannot report an error left by some earlier call.
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + utf8(path) + ": " + std::strerror(errno));
    }
}

void write_file(const fs::path& path, const std::string& content, double unix_seconds) {
    // The content goes first, since writing it would replace the time just set.
    write_file(path, content);
    set_mtime(path, unix_seconds);
}

std::string read_file(const fs::path& path) {
    // Binary mode keeps "\r\n" as two bytes on Windows, so tests compare what is really on the
    // disk.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + utf8(path));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Through the platform layer: std::filesystem on Windows (mingw's libstdc++) keeps whole seconds
// only and cannot set a folder's time; the platform keeps each system's full precision.
void set_mtime(const fs::path& path, double unix_seconds) {
    // The present status is read first so that copy_metadata gets the file's own values back with
    // only the time changed.
    platform::FileStatus status;
    std::error_code ec = platform::file_status(utf8(path), status);
    if (!ec) {
        // floor keeps the fraction positive before 1970 too: -0.25 splits into -1 and 0.75, which
        // gives -1000000000 + 750000000 = -250000000 ns.
        const double whole = std::floor(unix_seconds);
        status.mtime = static_cast<platform::FileTime>(whole) * 1000000000 +
                       std::llround((unix_seconds - whole) * 1e9);
        ec = platform::copy_metadata(status, utf8(path));
    }
    if (ec) {
        throw std::runtime_error("cannot set the time of " + utf8(path) + ": " + ec.message());
    }
}

double get_mtime(const fs::path& path) {
    platform::FileStatus status;
    if (std::error_code ec = platform::file_status(utf8(path), status)) {
        throw std::runtime_error("cannot read the time of " + utf8(path) + ": " + ec.message());
    }
    const platform::FileTime ns = status.mtime;
    // Integer division rounds towards zero, so a negative remainder takes one more second off. For
    // -250000000 ns the quotient 0 becomes -1, the rest is 750000000, and the result is -0.25,
    // matching set_mtime.
    const platform::FileTime seconds = ns / 1000000000 - (ns % 1000000000 < 0 ? 1 : 0);
    return static_cast<double>(seconds) + static_cast<double>(ns - seconds * 1000000000) / 1e9;
}

std::size_t count_files(const fs::path& root) {
    std::size_t count = 0;
    for (auto& entry : fs::recursive_directory_iterator(root)) {
        // The run lock and a sync folder's id are the engine's, not files it copies.
        if (entry.is_regular_file() && entry.path().filename() != RUN_LOCK_FILENAME &&
            entry.path().filename() != SYNC_ID_FILENAME) {
            ++count;
        }
    }
    return count;
}

// Paths come back relative to root. A root that cannot be opened gives an empty list, and an error
// on the way ends the walk with what was found so far.
std::vector<std::string> temporary_copies(const fs::path& root) {
    std::vector<std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = utf8(it->path().filename());
        if (engine_file_kind(name) == EngineFile::copy_temporary) {
            found.push_back(utf8(it->path().lexically_relative(root)));
        }
    }
    return found;
}

std::set<std::string> update_files() {
    std::set<std::string> names;
    std::vector<platform::DirEntry> entries;
    (void)platform::list_directory(platform::temp_dir(), entries);
    for (const auto& entry : entries) {
        // rfind from position 0 can match only at the start, which makes this a prefix test.
        if (entry.name.rfind("Trovalen_update_", 0) == 0) {
            names.insert(entry.name);
        }
    }
    return names;
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Makes messages comparable whatever time a run took: "elapsed 01:23" and "elapsed 1:02:03" at the
// end both become "elapsed ##:##". Text without such an ending comes back unchanged.
std::string mask_elapsed(const std::string& message) {
    static const std::regex elapsed(R"(elapsed (\d+:)?\d\d:\d\d$)");
    return std::regex_replace(message, elapsed, "elapsed ##:##");
}

std::string iso_at(double unix_seconds) {
    const platform::CivilTime c =
        platform::to_local_time(static_cast<platform::FileTime>(unix_seconds * 1e9));
    return to_iso(LocalDateTime{c.year, c.month, c.day, c.hour, c.minute, c.second, c.microsecond});
}

bool require_private_home() {
    // The variable serves as the sign of a run through ctest. Without it the process exits here,
    // before a test can touch the user's real HOME, so a return value is always true.
    if (std::getenv("TROVALEN_SOURCE_DIR") == nullptr) {
        std::fprintf(stderr, "run through ctest: HOME must be the test's private folder\n");
        std::exit(2);
    }
    return true;
}

bool running_as_root() {
#if defined(_WIN32)
    return false;
#else
    // The effective user is what the system checks permissions against, so it decides here as
    // well.
    return geteuid() == 0;
#endif
}

SmallDisk::SmallDisk(std::size_t kib) {
    if (!running_as_root()) {
        return;
    }
    platform::ProcessResult result;
    // The size caps the whole tmpfs: 64 becomes "size=64k". If mount fails, _dir remains an
    // ordinary folder and _mounted stays false.
    const std::error_code ec = platform::run_process(
        "mount", {"-t", "tmpfs", "-o", "size=" + std::to_string(kib) + "k", "tmpfs", _dir.str()},
        result);
    _mounted = !ec && result.exit_code == 0;
}

SmallDisk::~SmallDisk() {
    if (_mounted) {
        platform::ProcessResult result;
        // A lazy unmount detaches the disk even while a file on it is open. It runs before _dir is
        // destroyed, so the clean-up finds a plain folder.
        platform::run_process("umount", {"-l", _dir.str()}, result);
    }
}

// Writes until the stream fails, so call it only on a mounted disk; otherwise it would fill the
// file system that holds the temporary folder.
void SmallDisk::fill() {
    std::ofstream out(_dir.path() / "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
}

CaseBlindDisk::CaseBlindDisk() {
    if (!running_as_root()) {
        _reason = "making a case-blind file system needs root";
        return;
    }
    auto run = [this](const std::string& program, const std::vector<std::string>& arguments,
                      std::string* output = nullptr) {
        platform::ProcessResult result;
        const std::error_code error = platform::run_process(program, arguments, result);
        if (error || result.exit_code != 0) {
            _reason = program + " failed: " + (error ? error.message() : result.output);
            return false;
        }
        if (output != nullptr) {
            *output = result.output;
        }
        return true;
    };
    const std::string image = _dir.str("exfat.img");
    fs::create_directories(path());
    std::string device;
    // The || chain stops at the first failure, so _reason names the step that went wrong.
    if (!run("truncate", {"-s", "32M", image}) || !run("mkfs.exfat", {image}) ||
        !run("losetup", {"-f", "--show", image}, &device)) {
        return;
    }
    // losetup prints the device name with a line end, which must not become part of the argument
    // passed on.
    while (!device.empty() && (device.back() == '\n' || device.back() == '\r')) {
        device.pop_back();
    }
    // Stored before mounting, so the destructor frees the loop device even when the mount fails.
    _device = device;
    // exfat-fuse run by root mounts block devices only; the loop device gives it one.
    _mounted = run("mount.exfat-fuse", {_device, str()});
}

CaseBlindDisk::~CaseBlindDisk() {
    platform::ProcessResult result;
    // Unmounting comes first because the loop device is in use for as long as the file system is
    // mounted.
    if (_mounted) {
        platform::run_process("umount", {str()}, result);
    }
    if (!_device.empty()) {
        platform::run_process("losetup", {"-d", _device}, result);
    }
}

std::string CaseBlindDisk::str(const std::string& relative) const {
    return utf8(relative.empty() ? path() : path() / from_utf8(relative));
}

FatLikeDisk::FatLikeDisk(const std::string& time_zone) {
    if (!running_as_root()) {
        _reason = "mounting a FAT image through FUSE needs root";
        return;
    }
    const std::string image = _dir.str("fat.img");
    fs::create_directories(path());
    platform::ProcessResult result;
    std::error_code error = platform::run_process("truncate", {"-s", "64M", image}, result);
    if (!error && result.exit_code == 0) {
        error = platform::run_process("mkfs.vfat", {image}, result);
    }
    if (error || result.exit_code != 0) {
        _reason = "mkfs.vfat failed: " + (error ? error.message() : result.output);
        return;
    }
    mount(time_zone);
}

bool FatLikeDisk::mount(const std::string& time_zone) {
    // FAT stores local times without a zone, so the same image shows other times under another TZ.
    // Setting it through env changes the zone for fusefat alone, not for the test program.
    platform::ProcessResult result;
    // "rw+" is fusefat's write mode; the zone reaches it through its environment.
    const std::error_code error = platform::run_process(
        "env", {"TZ=" + time_zone, "fusefat", "-o", "rw+", _dir.str("fat.img"), str()}, result);
    if (error || result.exit_code != 0) {
        _reason = "fusefat failed: " + (error ? error.message() : result.output);
        return false;
    }
    _mounted = true;
    return true;
}

void FatLikeDisk::unmount() {
    if (_mounted) {
        platform::ProcessResult result;
        platform::run_process("fusermount", {"-u", str()}, result);
        // Cleared so that a second call does nothing: remount and the destructor can both call
        // this.
        _mounted = false;
    }
}

// The image stays in _dir, so files written earlier are there again under the new zone. On false
// the disk is left unmounted, with the cause in _reason.
bool FatLikeDisk::remount(const std::string& time_zone) {
    unmount();
    return mount(time_zone);
}

FatLikeDisk::~FatLikeDisk() {
    unmount();
}

std::string FatLikeDisk::str(const std::string& relative) const {
    return utf8(relative.empty() ? path() : path() / from_utf8(relative));
}

}  // namespace trovalen::test
