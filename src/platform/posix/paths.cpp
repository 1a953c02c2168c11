// Path rules for POSIX systems: '/' separates components, names are compared byte for byte
// (the common file systems here keep and respect letter case), and nothing touches the disk.
#include "platform/paths.h"

#include <locale.h>
#include <wctype.h>

#include <vector>

namespace trovalen::platform {

namespace {

constexpr char SEP = '/';

// At least one character stays, so "/" and "//" both come out as "/" and the root is never lost;
// "a//" becomes "a". The result is a view into the caller's text.
std::string_view strip_trailing_separators(std::string_view path) {
    while (path.size() > 1 && path.back() == SEP) {
        path.remove_suffix(1);
    }
    return path;
}

}  // namespace

char path_separator() {
    return SEP;
}

std::string_view path_separators() {
    return "/";
}

bool folds_case() {
    return false;
}

// Works on the text alone, left to right with parts as a stack, so symbolic links are not
// followed: "/a/./b//../c/" pushes a and b, pops b, pushes c and gives "/a/c". An empty path stays
// empty.
std::string normalize_path(std::string_view path) {
    if (path.empty()) {
        return {};
    }
    const bool absolute = path.front() == SEP;
    // Components are kept as views into the input; only the result is allocated.
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos < path.size()) {
        std::size_t end = path.find(SEP, pos);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        const std::string_view part = path.substr(pos, end - pos);
        // After the last component this lands one past the end of path, which the loop condition
        // accepts as finished.
        pos = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            // A kept ".." can't be cancelled by another: "a/../../.." pops a, then keeps two,
            // giving "../..". In an absolute path the extra ones are dropped, so "/.." is "/".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                // A relative path may climb above its start; the root has nothing above it.
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    out.reserve(path.size());
    if (absolute) {
        out.push_back(SEP);
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out.push_back(SEP);
        }
        out.append(parts[i]);
    }
    // A relative path whose components all cancelled, such as "a/..", names the current folder; an
    // empty result would read as no path at all.
    if (out.empty()) {
        out.push_back('.');
    }
    return out;
}

// Letter case is kept, in agreement with folds_case() and names_equal().
std::string case_fold_path(std::string_view path) {
    return normalize_path(path);
}

bool names_equal(std::string_view a, std::string_view b) {
    return a == b;
}

// Folds case whatever folds_case() says. A first pass lowers A to Z and notes whether other bytes
// occur; only then is the text decoded and folded again as UTF-8.
std::string fold_letter_case(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool ascii = true;
    for (const char c : text) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    if (ascii) {
        return out;
    }
    // The C.UTF-8 locale carries Unicode's case mappings whatever the user's locale is.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    // Without that locale only the ASCII letters are lowered. The static holds the failure too, so
    // it isn't tried again.
    if (utf8 == static_cast<locale_t>(0)) {
        return out;
    }
    out.clear();
    std::size_t at = 0;
    // Encodes one code point as UTF-8: U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
    auto put = [&out](char32_t code) {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    };
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        // The lead byte's high bits give the sequence length; 0 marks a byte that can't start one,
        // such as a stray continuation byte.
        const std::size_t length = lead < 0x80         ? 1
                                   : lead >> 5 == 0x6  ? 2
                                   : lead >> 4 == 0xE  ? 3
                                   : lead >> 3 == 0x1E ? 4
                                                       : 0;
        // The bounds test must come before the loop below, which reads up to length - 1 bytes past
        // at.
        bool valid = length > 0 && at + length <= text.size();
        char32_t code = length == 1   ? lead
                        : length == 2 ? lead & 0x1F
                        : length == 3 ? lead & 0x0F
                                      : lead & 0x07;
        for (std::size_t i = 1; valid && i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        if (!valid) {
            // Bytes that are not UTF-8 are names too; they are kept as they are.
            out.push_back(text[at]);
            // Only one byte is skipped, so a valid character right after a broken sequence is
            // still decoded.
            ++at;
            continue;
        }
        put(static_cast<char32_t>(::towlower_l(static_cast<wint_t>(code), utf8)));
        at += length;
    }
    return out;
}

std::string join_path(std::string_view base, std::string_view name) {
    if (base.empty()) {
        return std::string(name);
    }
    if (name.empty()) {
        return std::string(base);
    }
    std::string out;
    out.reserve(base.size() + 1 + name.size());
    out.append(base);
    if (out.back() != SEP) {
        out.push_back(SEP);
    }
    // One leading separator is dropped, so an absolute name lands below base: "/a" and "/b" give
    // "/a/b". Nothing is normalized, and ".." in name stays.
    out.append(name.front() == SEP ? name.substr(1) : name);
    return out;
}

// "/a/b/" gives "/a", "/a" gives "/", the root is its own parent, and a bare name such as "a"
// gives an empty string.
std::string parent_path(std::string_view path) {
    path = strip_trailing_separators(path);
    const std::size_t slash = path.rfind(SEP);
    if (slash == std::string_view::npos) {
        return {};
    }
    if (slash == 0) {
        return std::string(1, SEP);
    }
    // Repeated separators before the last name go too: "a//b" gives "a", not "a/".
    return std::string(strip_trailing_separators(path.substr(0, slash)));
}

std::string file_name(std::string_view path) {
    path = strip_trailing_separators(path);
    if (path == "/") {
        return {};
    }
    const std::size_t slash = path.rfind(SEP);
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Compares the normalized forms; equal paths give an empty string, which is distinct from nullopt.
std::optional<std::string> relative_path(std::string_view path, std::string_view base) {
    const std::string p = normalize_path(path);
    const std::string b = normalize_path(base);
    if (p == b) {
        return std::string();
    }
    // Needs its own case because normalized relative paths carry no "./" prefix to match. A name
    // like "..x" doesn't count as climbing out.
    if (b == ".") {
        // Every relative path that does not climb out lies below the current folder.
        if (p.front() == SEP || p == ".." || p.starts_with("../")) {
            return std::nullopt;
        }
        return p;
    }
    // The root already ends in its separator, so the general test below would look for a second
    // one.
    if (b == "/") {
        if (p.front() != SEP) {
            return std::nullopt;
        }
        return p.substr(1);
    }
    // The separator must follow the prefix directly: "/a/bc" is not below "/a/b", while "/a/b/c"
    // gives "c". The size test keeps the index in range.
    if (p.size() > b.size() && p.compare(0, b.size(), b) == 0 && p[b.size()] == SEP) {
        return p.substr(b.size() + 1);
    }
    return std::nullopt;
}

bool is_absolute_path(std::string_view path) {
    return !path.empty() && path.front() == SEP;
}

}  // namespace trovalen::platform
