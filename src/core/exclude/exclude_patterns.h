// A set's exclude patterns: a small subset of the gitignore rules, matched against paths
// relative to each source root.
//
//   *        any run of characters within one name        ?    one character
//   [abc]    one of the characters; [a-z] a range; [!a] or [^a] any other
//   **       as a whole name between slashes: any number of folders
//   \x       x itself (\# \* \[ \\)
//   name     without "/" (a trailing one aside): matches that name at any depth
//   a/b      with "/" at the start or inside: anchored to the source root
//   name/    a trailing "/": folders only
//   # ...    a comment line; blank lines are ignored
//
// Negation ("!") is refused rather than taken as a literal name: a user who writes it expects
// git's meaning, which the matcher does not have. Pure: no file system access.
#pragma once

#include <bitset>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace trovalen {

// Why a pattern was refused, and where: line is its place in the list (from 1), column the
// character (from 1, counting UTF-8 characters) where the fault lies.
struct PatternFault {
    std::size_t line = 0;
    std::size_t column = 0;
    std::string reason;

    // "Exclude pattern on line 3, column 5: '[' is never closed"
    std::string text() const;
};

class ExcludePatterns {
public:
    ExcludePatterns() = default;

    // The patterns of lines (one pattern each; comments and blank lines allowed). fold: letter
    // case is ignored, by fold_case applied to pattern and name alike (the case rule of the
    // file system that holds the source). On the first invalid pattern: nullopt and fault set.
    using Fold = std::string (*)(std::string_view);
    static std::optional<ExcludePatterns> compile(const std::vector<std::string>& lines,
                                                  PatternFault* fault = nullptr,
                                                  Fold fold_case = nullptr);
    // The first fault of lines, or nullopt when every pattern is valid.
    static std::optional<PatternFault> check(const std::vector<std::string>& lines);

    bool empty() const {
        return _literal_names.empty() && _literal_folders.empty() && _suffixes.empty() &&
               _folder_suffixes.empty() && _globs.empty();
    }

    // Whether the entry name in the folder parent (relative to the root, separated by "/",
    // empty for the root itself) is left out. A folder left out is never entered.
    bool excluded(std::string_view parent, std::string_view name, bool folder) const;
    // The same for a whole relative path; separators: the characters that separate names.
    bool excluded_path(std::string_view relative, bool folder,
                       std::string_view separators = "/") const;

    // One piece of a name's pattern.
    struct Token {
        enum Kind { literal, any_one, any_run, any_folders, set } kind = literal;
        std::string text;              // literal only
        std::vector<char32_t> ranges;  // set only: pairs of first and last code point
        bool negated = false;          // set only
    };

private:
    struct Glob {
        std::vector<std::vector<Token>> segments;  // one per name; any_folders alone in its own
        bool anchored = false;
        bool folders_only = false;
        std::size_t names = 0;  // segments that are not "**": the fewest names it can match
        bool open = false;      // holds "**": matches more names than that
        int last_byte = -1;     // the last byte a matching name must end in; -1: any
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
    static bool match_name(const std::vector<Token>& tokens, std::size_t t, std::string_view name,
                           std::size_t at);
    static bool match_segments(const Glob& glob, std::size_t s,
                               const std::vector<std::string_view>& names, std::size_t n);

    Fold _fold = nullptr;
    // Quick forms of the commonest patterns: a plain name at any depth, "*.ext" at any depth.
    TextSet _literal_names;
    TextSet _literal_folders;
    std::vector<std::string> _suffixes;
    std::vector<std::string> _folder_suffixes;
    std::bitset<256> _suffix_ends;  // the last byte of each suffix
    std::vector<Glob> _globs;
    bool _any_anchored = false;
};

}  // namespace trovalen
