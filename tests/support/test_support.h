// Fixtures shared by the core tests: real trees in a fresh temporary folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/common/result.h"

namespace trovalen::test {

namespace fs = std::filesystem;

// The message of a failed Result, empty when it holds a value: for assertion messages.
template <class R>
std::string failure_of(const R& result) {
    return result ? std::string() : result.error().message;
}

// Paths as UTF-8 text in the system's form, and back (C++20's u8string is char8_t).
std::string utf8(const fs::path& path);
fs::path from_utf8(const std::string& text);

// A fresh folder under TMPDIR (the build tree's test-tmp), removed with everything in it when
// the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return _path; }
    // path() / relative, as UTF-8 text in the system's form.
    std::string str(const std::string& relative = "") const;

private:
    fs::path _path;
};

// Writes content to path, creating parent folders.
void write_file(const fs::path& path, const std::string& content);
// The same, then sets the modification time (seconds since the Unix epoch, as set_mtime).
void write_file(const fs::path& path, const std::string& content, double unix_seconds);
std::string read_file(const fs::path& path);
// Sets the modification time, in seconds since the Unix epoch (fractions kept).
void set_mtime(const fs::path& path, double unix_seconds);
double get_mtime(const fs::path& path);
// Number of regular files below root, the run lock that every run leaves in its destination
// left out.
std::size_t count_files(const fs::path& root);
// The engine's temporary copies ("{name}.{16 hex}.trovalen.~part") in root and below, as paths
// relative to root; none when root does not exist.
std::vector<std::string> temporary_copies(const fs::path& root);

// The names of the update downloads ("Trovalen_update_*") in the system's temporary folder now,
// to tell those a test leaves behind.
std::set<std::string> update_files();

// Seconds since the Unix epoch, now.
double now_seconds();
// The stored text of a local date-time (as the run view records last_run) for an instant.
std::string iso_at(double unix_seconds);

// A completion message with its trailing elapsed time ("elapsed 00:03", "elapsed 1:02:03")
// replaced by "elapsed ##:##", so tests compare the counts and wording without depending on how
// fast a loaded machine or an emulator runs; anything else is returned unchanged, so a message
// with a malformed time still fails the comparison.
std::string mask_elapsed(const std::string& message);

// Tests that write into the data folder under HOME call this once: it ends the program unless
// it runs through ctest, whose registration points HOME at a private folder.
bool require_private_home();

// True when running as root on POSIX, where permission bits deny nothing.
bool running_as_root();

// A tiny file system of its own (a tmpfs of `kib` KiB mounted at a fresh folder), for tests of a
// full disk. Needs root and mount(8); ok() is false where that is not possible, and the test
// should skip. Unmounted when the object goes.
class SmallDisk {
public:
    explicit SmallDisk(std::size_t kib);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool ok() const { return _mounted; }
    const fs::path& path() const { return _dir.path(); }
    std::string str(const std::string& relative = "") const { return _dir.str(relative); }
    // Fills the remaining space with one file, so the next write fails.
    void fill();

private:
    TempDir _dir;
    bool _mounted = false;
};

// A file system that ignores letter case, as a FAT or exFAT stick does on Linux: an exFAT image
// made in a fresh folder, attached to a loop device and mounted through FUSE. Needs root,
// mkfs.exfat, losetup and mount.exfat-fuse; ok() is false where any of them is missing, and
// reason() says what failed, for the test's skip. Unmounted and detached when the object goes.
class CaseBlindDisk {
public:
    CaseBlindDisk();
    ~CaseBlindDisk();
    CaseBlindDisk(const CaseBlindDisk&) = delete;
    CaseBlindDisk& operator=(const CaseBlindDisk&) = delete;

    bool ok() const { return _mounted; }
    const std::string& reason() const { return _reason; }
    fs::path path() const { return _dir.path() / "mnt"; }
    std::string str(const std::string& relative = "") const;

private:
    TempDir _dir;
    std::string _device;
    std::string _reason;
    bool _mounted = false;
};

// A FAT file system as a stick carries one: times in two-second steps and in local time, letter
// case ignored. A FAT image made in a fresh folder and mounted through FUSE (fusefat), which
// shows no FAT magic number, only "fuse.fusefat". The mounting program reads local time by the
// time zone given, so that remount() with another zone moves every time the side shows by the
// difference, as a daylight-saving change does. fusefat keeps a file's time when the file is
// written and has no permission bits to set: tests that edit files there set their times, as
// a FAT driver would. Needs root, mkfs.vfat and fusefat; ok() is false
// where any is missing, and reason() says what failed. Unmounted when the object goes.
class FatLikeDisk {
public:
    explicit FatLikeDisk(const std::string& time_zone = "UTC");
    ~FatLikeDisk();
    FatLikeDisk(const FatLikeDisk&) = delete;
    FatLikeDisk& operator=(const FatLikeDisk&) = delete;

    bool ok() const { return _mounted; }
    const std::string& reason() const { return _reason; }
    fs::path path() const { return _dir.path() / "mnt"; }
    std::string str(const std::string& relative = "") const;
    // Unmounts and mounts the image again, the mounting program reading times by time_zone
    // (a TZ value such as "UTC" or "UTC-1"). False with reason() when it failed.
    bool remount(const std::string& time_zone);

private:
    bool mount(const std::string& time_zone);
    void unmount();

    TempDir _dir;
    std::string _reason;
    bool _mounted = false;
};

}  // namespace trovalen::test
