// Names a file system cannot hold: exFAT, FAT and NTFS refuse " * : < > ? \ | and the control
// characters in a name. Such a name is told before anything is written under it, with one text
// that says what happened, shared by the one-way run and sync.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace trovalen {

// Whether c is one of the characters some file systems refuse in a name.
constexpr bool is_restricted_name_character(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32) {
        return true;
    }
    switch (c) {
        case '"':
        case '*':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            return true;
        default:
            return false;
    }
}

// Where a name was found not to fit, which the text names.
enum class NameTarget {
    destination,      // "...on the destination's file system" (one-way runs)
    that_file_system  // "...on that file system" (sync, where either side may be the one)
};

// "this name is not allowed on the destination's file system" / "...on that file system".
std::string name_not_allowed_text(NameTarget target);
// "'{path}': " and that text, the message of one name left out.
std::string name_not_allowed_message(const std::string& path, NameTarget target);

// Which restricted characters the file system of one folder takes, asked of it once per
// character and only when a name holds one, so a tree of ordinary names asks nothing. Safe to
// share between threads.
class NameFit {
public:
    // may_write: the folder may be asked with a probe file (never for a preview).
    NameFit(std::string folder, bool may_write)
        : _folder(std::move(folder)), _may_write(may_write) {}

    // False when name holds a character the folder's file system refuses. A character it could
    // not be asked about counts as taken: the write then tells what it tells.
    bool fits(std::string_view name);

private:
    std::string _folder;
    bool _may_write;
    std::mutex _lock;
    // Per character 0-127: 0 not asked yet, 1 taken, 2 refused.
    std::array<unsigned char, 128> _answers{};
};

}  // namespace trovalen
