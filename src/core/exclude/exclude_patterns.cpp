/*
 * Compiles gitignore-like lines into matchers and tests names and paths against them. Each line is
 * trimmed, split at unescaped slashes and cut into tokens; unanchored plain names and "*suffix"
 * patterns go to quick lookups, the rest become globs. A query folds the name as the patterns were
 * folded, tries the quick lookups, then the globs, and stops at the first match, since without
 * negation no later pattern could undo it. A whole path goes through the same query one name at a
 * time. Matching relies on the token forms built here: adjoining literal text merged, neighbouring
 * stars reduced to one.
 */
#include "core/exclude/exclude_patterns.h"

#include <algorithm>

namespace trovalen {

namespace {

// Length of the UTF-8 sequence that starts with lead; a stray byte counts as one character.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0xC0) {
        return 1;
    }
    if (lead < 0xE0) {
        return 2;
    }
    if (lead < 0xF0) {
        return 3;
    }
    return 4;
}

// The code point at text[at] and its length, never reading past the end.
char32_t code_point(std::string_view text, std::size_t at, std::size_t& length) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // A sequence cut off by the end of text is shortened to the bytes that are left, so at +
    // length never passes text.size(). The caller must ensure at < text.size().
    length = std::min(sequence_length(lead), text.size() - at);
    if (length == 1) {
        return lead;
    }
    static constexpr unsigned char LEAD_MASK[] = {0, 0, 0x1F, 0x0F, 0x07};
    // The lead byte gives its low bits and each later byte six more: for C3 A9, 0xC3 & 0x1F is 3,
    // and (3 << 6) | 0x29 is 0xE9.
    char32_t value = lead & LEAD_MASK[length];
    for (std::size_t i = 1; i < length; ++i) {
        value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    }
    return value;
}

// Turns a byte offset into a column counted from 1 by stepping over whole characters. In "é*[" the
// bracket is at byte 3: the steps land on 0, 2 and 3, which gives column 3.
std::size_t column_of(std::string_view line, std::size_t byte) {
    std::size_t column = 1;
    for (std::size_t i = 0; i < byte && i < line.size(); i += sequence_length(line[i])) {
        ++column;
    }
    return column;
}

// A fault found inside one segment. The byte is already relative to the whole line, so compile can
// turn it into a column without knowing the segment.
struct Refusal {
    std::size_t byte;
    std::string reason;
};

}  // namespace

std::string PatternFault::text() const {
    return "Exclude pattern on line " + std::to_string(line) + ", column " +
           std::to_string(column) + ": " + reason;
}

// Matches tokens from t on against name from byte at on, and succeeds only when both are used up.
// It recurses just for a star, once for each place where the rest might begin. The position at
// must not exceed name.size(), because compare throws beyond it.
bool ExcludePatterns::match_name(const std::vector<Token>& tokens, std::size_t t,
                                 std::string_view name, std::size_t at) {
    for (; t < tokens.size(); ++t) {
        const Token& token = tokens[t];
        switch (token.kind) {
            case Token::literal:
                // The compared part is clamped to what is left of the name, so a name that is too
                // short compares unequal instead of being read past its end.
                if (name.compare(at, token.text.size(), token.text) != 0) {
                    return false;
                }
                at += token.text.size();
                break;
            case Token::any_one:
                if (at >= name.size()) {
                    return false;
                }
                at += std::min(sequence_length(name[at]), name.size() - at);
                break;
            case Token::set: {
                if (at >= name.size()) {
                    return false;
                }
                std::size_t length = 0;
                const char32_t c = code_point(name, at, length);
                bool member = false;
                // The ranges lie flat as first, last, first, last, both ends included; a single
                // character is stored as a pair of equal values.
                for (std::size_t i = 0; i + 1 < token.ranges.size(); i += 2) {
                    if (token.ranges[i] <= c && c <= token.ranges[i + 1]) {
                        member = true;
                        break;
                    }
                }
                // One test serves both kinds of set: a plain set fails on a character outside it,
                // a negated one on a character inside it.
                if (member == token.negated) {
                    return false;
                }
                at += length;
                break;
            }
            case Token::any_run:
                if (t + 1 == tokens.size()) {
                    return true;  // the rest of the name, whatever it is
                }
                if (tokens[t + 1].kind == Token::literal) {
                    // Only where the next literal text occurs can the rest match: found, not
                    // tried at every character.
                    const std::string& next = tokens[t + 1].text;
                    if (t + 2 == tokens.size()) {
                        // The length test keeps the suffix from reusing bytes matched before the
                        // star: "ab*b" must not match "ab", where no byte is left for the last b.
                        return name.size() - at >= next.size() && name.ends_with(next);
                    }
                    for (std::size_t from = name.find(next, at); from != std::string_view::npos;
                         from = name.find(next, from + 1)) {
                        // An early occurrence can fail where a later one fits. For "a*b?" and
                        // "abxbc", the b at 1 leaves "bc" unmatched, while the b at 3 takes c and
                        // ends the name.
                        if (match_name(tokens, t + 1, name, from)) {
                            return true;
                        }
                    }
                    return false;
                }
                // Here a "?" or a set follows the star, so each character start is tried. Stepping
                // by whole characters keeps "?" from matching in the middle of a UTF-8 sequence.
                for (std::size_t from = at;; from += sequence_length(name[from])) {
                    if (match_name(tokens, t + 1, name, from)) {
                        return true;
                    }
                    if (from >= name.size()) {
                        return false;
                    }
                }
            case Token::any_folders:
                return false;  // only ever a segment of its own
        }
    }
    return at == name.size();
}

// Matches pattern segments from s on against path names from n on; both lists must run out
// together. So "a/b" matches that entry alone, not "a/b/c", whose exclusion comes from its folder
// being left out.
bool ExcludePatterns::match_segments(const Glob& glob, std::size_t s,
                                     const std::vector<std::string_view>& names, std::size_t n) {
    if (s == glob.segments.size()) {
        return n == names.size();
    }
    const auto& segment = glob.segments[s];
    if (segment.size() == 1 && segment[0].kind == Token::any_folders) {
        if (s + 1 == glob.segments.size()) {
            return n < names.size();  // "a/**": everything inside a, not a itself
        }
        for (std::size_t k = n; k <= names.size(); ++k) {
            if (match_segments(glob, s + 1, names, k)) {
                return true;
            }
        }
        return false;
    }
    return n < names.size() && match_name(segment, 0, names[n], 0) &&
           match_segments(glob, s + 1, names, n + 1);
}

namespace {

// Splits one segment of a pattern into tokens; byte is the segment's place in the line.
std::optional<Refusal> tokenize(std::string_view segment, std::size_t byte,
                                std::vector<ExcludePatterns::Token>& tokens);

}  // namespace

// All or nothing: the first bad line ends the work with nullopt, and patterns already compiled are
// dropped. Text is folded before it is parsed, so the stored literals and ranges can be compared
// directly with folded names.
std::optional<ExcludePatterns> ExcludePatterns::compile(const std::vector<std::string>& lines,
                                                        PatternFault* fault, Fold fold_case) {
    ExcludePatterns patterns;
    patterns._fold = fold_case;
    for (std::size_t number = 0; number < lines.size(); ++number) {
        const std::string line = fold_case ? fold_case(lines[number]) : lines[number];
        auto refuse = [&](std::size_t byte, std::string reason) {
            // Comments and blank lines are counted too, so the reported number is the place in the
            // caller's list.
            if (fault != nullptr) {
                *fault = {number + 1, column_of(line, byte), std::move(reason)};
            }
        };
        // Trailing blanks (and the carriage return of a pasted Windows line) are not part of
        // the pattern, unless the last is escaped.
        std::size_t end = line.size();
        while (end > 0 &&
               (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r')) {
            std::size_t backslashes = 0;
            while (backslashes + 1 < end && line[end - 2 - backslashes] == '\\') {
                ++backslashes;
            }
            // An odd count means the last backslash escapes the blank; an even count is made of
            // escaped backslashes. One backslash before a final space keeps that space, two let it
            // be dropped.
            if (backslashes % 2 == 1) {
                break;
            }
            --end;
        }
        // The view starts at the line's first byte and is only ever shortened at its end, so an
        // offset in it is also an offset in line, as refuse needs. Leading blanks stay part of the
        // pattern.
        std::string_view text(line.data(), end);
        if (text.empty() || text.front() == '#') {
            continue;
        }
        if (text.front() == '!') {
            refuse(0, "negation ('!') is not supported; write \\! for a name that begins with !");
            return std::nullopt;
        }
        Glob glob;
        std::size_t start = 0;
        if (text.back() == '/' && (text.size() < 2 || text[text.size() - 2] != '\\')) {
            glob.folders_only = true;
            text.remove_suffix(1);
        }
        if (!text.empty() && text.front() == '/') {
            glob.anchored = true;
            start = 1;
        }
        if (start >= text.size()) {
            refuse(0, "the pattern names nothing");
            return std::nullopt;
        }
        // Segments at the unescaped slashes.
        std::vector<std::pair<std::size_t, std::size_t>> spans;  // [begin, end) in line
        std::size_t begin = start;
        for (std::size_t i = start; i <= text.size(); ++i) {
            // Steps over the escaped character as well, so that an escaped slash does not end a
            // segment.
            if (i + 1 < text.size() && text[i] == '\\') {
                ++i;
                continue;
            }
            // The end of the text closes the last segment just as a slash would. "/a/b" gives [1,
            // 2) and [3, 4); "a//b" gives an empty [2, 2), which is refused below.
            if (i == text.size() || text[i] == '/') {
                spans.emplace_back(begin, std::min(i, text.size()));
                begin = i + 1;
            }
        }
        // A slash between names ties the pattern to the root even without a leading one, while
        // "name/" has lost its slash by now and still matches at any depth.
        if (spans.size() > 1) {
            glob.anchored = true;
        }
        for (const auto& [from, to] : spans) {
            const std::string_view segment = text.substr(from, to - from);
            if (segment.empty()) {
                refuse(from, "an empty name between two slashes");
                return std::nullopt;
            }
            if (segment == "." || segment == "..") {
                refuse(from, "'" + std::string(segment) + "' is not a name a folder can hold");
                return std::nullopt;
            }
            std::vector<Token> tokens;
            if (segment == "**") {
                tokens.push_back({Token::any_folders, {}, {}, false});
            } else if (auto refusal = tokenize(segment, from, tokens)) {
                refuse(refusal->byte, std::move(refusal->reason));
                return std::nullopt;
            }
            glob.segments.push_back(std::move(tokens));
        }
        // "**/name" is name at any depth.
        if (glob.segments.size() == 2 && glob.segments[0][0].kind == Token::any_folders &&
            glob.segments[1][0].kind != Token::any_folders) {
            glob.segments.erase(glob.segments.begin());
            glob.anchored = false;
        }
        if (!glob.anchored) {
            const auto& tokens = glob.segments[0];
            if (tokens.size() == 1 && tokens[0].kind == Token::literal) {
                (glob.folders_only ? patterns._literal_folders : patterns._literal_names)
                    .insert(tokens[0].text);
                continue;
            }
            if (tokens.size() == 2 && tokens[0].kind == Token::any_run &&
                tokens[1].kind == Token::literal) {
                (glob.folders_only ? patterns._folder_suffixes : patterns._suffixes)
                    .push_back(tokens[1].text);
                // Records only the final byte, enough for a query to skip the whole suffix list
                // when no suffix could fit.
                patterns._suffix_ends.set(static_cast<unsigned char>(tokens[1].text.back()));
                continue;
            }
        } else {
            patterns._any_anchored = true;
            for (const auto& segment : glob.segments) {
                if (segment[0].kind != Token::any_folders) {
                    ++glob.names;
                } else {
                    glob.open = true;
                }
            }
        }
        if (const auto& last = glob.segments.back().back(); last.kind == Token::literal) {
            // Lets a query reject most names with one integer comparison. A pattern that ends in a
            // star, "?", a set or "**" keeps -1, as its last byte is not fixed.
            glob.last_byte = static_cast<unsigned char>(last.text.back());
        }
        patterns._globs.push_back(std::move(glob));
    }
    return patterns;
}

namespace {

std::optional<Refusal> tokenize(std::string_view segment, std::size_t byte,
                                std::vector<ExcludePatterns::Token>& tokens) {
    using Token = ExcludePatterns::Token;
    // Appends to the previous literal where there is one, so two literal tokens never stand side
    // by side. The star search in match_name then looks for the longest fixed text: "a\*b" becomes
    // the single literal "a*b".
    auto literal = [&](std::string_view text) {
        if (tokens.empty() || tokens.back().kind != Token::literal) {
            tokens.push_back({Token::literal, {}, {}, false});
        }
        tokens.back().text += text;
    };
    for (std::size_t i = 0; i < segment.size();) {
        const char c = segment[i];
        if (c == '\\') {
            if (i + 1 == segment.size()) {
                return Refusal{byte + i, "'\\' at the end escapes nothing"};
            }
            const std::size_t length = sequence_length(segment[i + 1]);
            literal(segment.substr(i + 1, length));
            i += 1 + length;
        } else if (c == '*') {
            // Stars inside a name are one star, as git takes them.
            if (tokens.empty() || tokens.back().kind != Token::any_run) {
                tokens.push_back({Token::any_run, {}, {}, false});
            }
            ++i;
        } else if (c == '?') {
            tokens.push_back({Token::any_one, {}, {}, false});
            ++i;
        } else if (c == '[') {
            Token set{Token::set, {}, {}, false};
            std::size_t j = i + 1;
            if (j < segment.size() && (segment[j] == '!' || segment[j] == '^')) {
                set.negated = true;
                ++j;
            }
            bool closed = false;
            // A "]" in first place is a member, not the end: "[]a]" holds "]" and "a". The flag
            // also covers the place right after "!" or "^".
            for (bool first = true; j < segment.size(); first = false) {
                if (segment[j] == ']' && !first) {
                    closed = true;
                    ++j;
                    break;
                }
                if (segment[j] == '\\' && j + 1 < segment.size()) {
                    ++j;
                }
                std::size_t length = 0;
                const char32_t low = code_point(segment, j, length);
                const std::size_t low_at = j;
                j += length;
                char32_t high = low;
                // A "-" just before "]" is an ordinary member: "[a-]" holds "a" and "-", while
                // "[a-z]" stores the one pair a, z.
                if (j + 1 < segment.size() && segment[j] == '-' && segment[j + 1] != ']') {
                    ++j;
                    if (segment[j] == '\\' && j + 1 < segment.size()) {
                        ++j;
                    }
                    high = code_point(segment, j, length);
                    j += length;
                    if (high < low) {
                        return Refusal{byte + low_at, "the range ends below where it starts"};
                    }
                }
                set.ranges.push_back(low);
                set.ranges.push_back(high);
            }
            if (!closed) {
                // Slashes were split off earlier, so a set cannot span one: "[a/b]" arrives here
                // as "[a" and is refused at its bracket.
                return Refusal{byte + i, "'[' is never closed"};
            }
            tokens.push_back(std::move(set));
            i = j;
        } else {
            const std::size_t length = sequence_length(c);
            literal(segment.substr(i, length));
            i += length;
        }
    }
    return std::nullopt;
}

}  // namespace

// Compiles without folding and throws the result away, so the columns refer to the text as given.
std::optional<PatternFault> ExcludePatterns::check(const std::vector<std::string>& lines) {
    PatternFault fault;
    if (compile(lines, &fault)) {
        return std::nullopt;
    }
    return fault;
}

bool ExcludePatterns::excluded(std::string_view parent, std::string_view name, bool folder) const {
    std::string folded;
    if (_fold != nullptr) {
        folded = _fold(name);
        // The name now views the local string, which must therefore live until the function
        // returns.
        name = folded;
    }
    if (!_literal_names.empty() && _literal_names.find(name) != _literal_names.end()) {
        return true;
    }
    if (folder && !_literal_folders.empty() &&
        _literal_folders.find(name) != _literal_folders.end()) {
        return true;
    }
    const int last_byte = name.empty() ? -1 : static_cast<unsigned char>(name.back());
    // Most names end in a byte no suffix ends in, and need no comparison.
    if (last_byte >= 0 && _suffix_ends.test(static_cast<std::size_t>(last_byte))) {
        for (const std::string& suffix : _suffixes) {
            if (name.ends_with(suffix)) {
                return true;
            }
        }
    }
    if (folder) {
        for (const std::string& suffix : _folder_suffixes) {
            if (name.ends_with(suffix)) {
                return true;
            }
        }
    }
    if (_globs.empty()) {
        return false;
    }
    // The names of the path, split only when an anchored pattern needs them.
    std::vector<std::string_view> names;
    std::string folded_parent;
    bool split = false;
    for (const Glob& glob : _globs) {
        // These two tests cost almost nothing and come before any token matching. An empty name
        // has -1 as its last byte and so fails every glob that asks for a particular one.
        if ((glob.folders_only && !folder) ||
            (glob.last_byte >= 0 && glob.last_byte != last_byte)) {
            continue;
        }
        if (!glob.anchored) {
            if (match_name(glob.segments[0], 0, name, 0)) {
                return true;
            }
            continue;
        }
        // The entry's own name must match the last segment (unless that is "**"), and a pattern
        // without "**" names one depth only: both are told without splitting the path.
        const auto& last = glob.segments.back();
        if (last[0].kind != Token::any_folders && !match_name(last, 0, name, 0)) {
            continue;
        }
        // Counts the names without building the list: an empty parent gives 1, and "a/b" holds one
        // slash, so 2 + 1 = 3 names with the entry's own. Once the path is split, the check below
        // does this work.
        if (!glob.open && !split &&
            (parent.empty() ? 1 : 2 + std::count(parent.begin(), parent.end(), '/')) !=
                static_cast<std::ptrdiff_t>(glob.names)) {
            continue;
        }
        // Done at most once per query, then shared by the remaining globs. The names are views
        // into parent or folded_parent, which is why the folded copy is declared outside the loop.
        if (!split) {
            split = true;
            std::string_view rest = parent;
            if (_fold != nullptr && !parent.empty()) {
                folded_parent = _fold(parent);
                rest = folded_parent;
            }
            while (!rest.empty()) {
                const std::size_t slash = rest.find('/');
                names.push_back(rest.substr(0, slash));
                rest =
                    slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
            }
            names.push_back(name);
        }
        // A pattern without "**" names one depth only.
        if (names.size() < glob.names || (!glob.open && names.size() != glob.names)) {
            continue;
        }
        if (match_segments(glob, 0, names, 0)) {
            return true;
        }
    }
    return false;
}

// Rebuilds the path from its first name, asking excluded about each prefix, with "/" as the joint
// whatever separators were given. An empty path is not excluded.
bool ExcludePatterns::excluded_path(std::string_view relative, bool folder,
                                    std::string_view separators) const {
    // A path lies under each of its folders: it is left out when any of them is.
    std::string parent;
    std::size_t begin = 0;
    while (begin <= relative.size()) {
        const std::size_t cut = relative.find_first_of(separators, begin);
        const bool last = cut == std::string_view::npos;
        const std::string_view name =
            relative.substr(begin, last ? std::string_view::npos : cut - begin);
        // Leading, doubled and trailing separators yield empty names, which are skipped.
        if (!name.empty()) {
            // Each name with a separator after it is tested as a folder. With "a/b/" that includes
            // b, whatever the folder argument says.
            if (excluded(parent, name, last ? folder : true)) {
                return true;
            }
            if (!parent.empty()) {
                parent += '/';
            }
            parent += name;
        }
        if (last) {
            break;
        }
        begin = cut + 1;
    }
    return false;
}

}  // namespace trovalen
