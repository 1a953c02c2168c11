#include "platform/name_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen::platform {

namespace {

constexpr int NAME_ATTEMPTS = 4;

std::string probe_name(char c) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::random_device device;
    const std::uint64_t bits = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    std::string name = "Trovalen-name-probe-";
    name += c;
    name += '.';
    for (int shift = 60; shift >= 0; shift -= 4) {
        name += DIGITS[(bits >> shift) & 0xF];
    }
    name += ".trovalen.~part";
    return name;
}

}  // namespace

std::optional<bool> folder_takes_character(const std::string& folder, char c, bool may_write) {
    if (c == '/' || c == '\0') {
        return false;
    }
    if (!may_write) {
        return std::nullopt;
    }
    std::string existing = normalize_path(folder);
    while (!is_directory(existing)) {
        const std::string parent = parent_path(existing);
        if (parent.empty() || parent == existing) {
            return std::nullopt;
        }
        existing = parent;
    }
    for (int attempt = 0; attempt < NAME_ATTEMPTS; ++attempt) {
        const std::string probe = join_path(existing, probe_name(c));
        const int fd =
            ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(probe.c_str());
            return true;
        }
        if (errno == EEXIST) {
            continue;
        }
        // FAT, exFAT and NTFS drivers refuse such a name as invalid; exFAT through FUSE says
        // the name is not there, although its folder is. Anything else (no right to write, a
        // full or read-only disk) says nothing.
        if (errno == EINVAL || errno == EILSEQ) {
            return false;
        }
        if (errno == ENOENT) {
            return is_directory(existing) ? std::optional<bool>(false) : std::nullopt;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace trovalen::platform
