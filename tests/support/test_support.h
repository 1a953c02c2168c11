// Fixtures shared by the core tests: real trees in a fresh temporary folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace trovalen::test {

namespace fs = std::filesystem;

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
std::string read_file(const fs::path& path);
// Sets the modification time, in seconds since the Unix epoch (fractions kept).
void set_mtime(const fs::path& path, double unix_seconds);
double get_mtime(const fs::path& path);
// Number of regular files below root.
std::size_t count_files(const fs::path& root);

// True when running as root on POSIX, where permission bits deny nothing.
bool running_as_root();

}  // namespace trovalen::test
