/*
 * Reads a PowerShell line and a desktop entry back into the values they carry. parse_powershell
 * separates statements from literals in one pass. For a desktop entry, raw_keys leaves the escapes
 * in the values; parse_exec undoes them itself, so it must get the raw value and not one already
 * passed through unescape_string_value. Malformed text is reported as a non-fatal googletest
 * failure, and the functions still return what they have read.
 */
#include "launcher_text.h"

#include <gtest/gtest.h>

namespace trovalen::test {

namespace {

const char* const PS_QUOTES[] = {"'", "\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A",
                                 "\xE2\x80\x9B"};

// Length in bytes of the quote mark that starts at pos, or 0 when there is none: 1 for the plain
// quote, 3 for the others. pos may equal text.size(), where nothing matches, but a larger pos
// would make compare throw.
std::size_t ps_quote_at(const std::string& text, std::size_t pos) {
    for (const std::string q : PS_QUOTES) {
        if (text.compare(pos, q.size(), q) == 0)
            return q.size();
    }
    return 0;
}

}  // namespace

// The line a 'it''s; x'; b gives the statements "a <0>" and "b" and the literal "it's; x". The
// semicolon inside the quotes splits nothing, because the inner loop consumes a whole literal
// before the outer loop looks for separators again.
ParsedScript parse_powershell(const std::string& script) {
    ParsedScript out;
    std::string statement;
    for (std::size_t pos = 0; pos < script.size();) {
        if (script[pos] == ';') {
            out.statements.push_back(statement);
            statement.clear();
            ++pos;
            while (pos < script.size() && script[pos] == ' ')
                ++pos;
            continue;
        }
        const std::size_t open = ps_quote_at(script, pos);
        if (open == 0) {
            statement += script[pos++];
            continue;
        }
        pos += open;
        std::string value;
        for (;;) {
            if (pos >= script.size()) {
                ADD_FAILURE() << "unterminated literal: " << script;
                return out;
            }
            const std::size_t q = ps_quote_at(script, pos);
            if (q == 0) {
                value += script[pos++];
                continue;
            }
            // Two quote marks in a row are one quote inside the literal, and a single one closes
            // it. So '' is an empty literal and '''' holds one quote.
            const std::size_t next = ps_quote_at(script, pos + q);
            if (next == 0) {
                pos += q;
                break;
            }
            value += script.substr(pos, q);  // a doubled quote stands for the first one
            pos += q + next;
        }
        statement += "<" + std::to_string(out.literals.size()) + ">";
        out.literals.push_back(value);
    }
    // The last statement has no semicolon to store it, so it is added here. An empty script
    // therefore gives one empty statement.
    out.statements.push_back(statement);
    return out;
}

namespace {

// A final newline adds no empty line, but a blank line inside the text is kept, so raw_keys
// reports it as stray.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

// Goes once from left to right, so an escaped backslash cannot join with what follows: \\n becomes
// a backslash and an n, not a newline. A lone backslash at the end is kept, and an unknown escape
// is reported and dropped.
std::string unescape_string_value(const std::string& raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            out += raw[i];
            continue;
        }
        const char c = raw[++i];
        switch (c) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                ADD_FAILURE() << "unknown escape \\" << c << " in " << raw;
        }
    }
    return out;
}

// Raw values by key; every line after the group header must be a key of that group.
std::map<std::string, std::string> raw_keys(const std::string& text) {
    std::map<std::string, std::string> keys;
    const auto lines = lines_of(text);
    EXPECT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[Desktop Entry]");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto eq = lines[i].find('=');
        EXPECT_NE(eq, std::string::npos) << "stray line: " << lines[i];
        if (eq == std::string::npos)
            continue;
        const std::string key = lines[i].substr(0, eq);
        EXPECT_EQ(keys.count(key), 0u) << "key given twice: " << key << "\n" << text;
        keys[key] = lines[i].substr(eq + 1);
    }
    return keys;
}

// Exec= as a launcher splits it: string escapes first, then the quoting rules, then %% → %.
std::vector<std::string> parse_exec(const std::string& raw) {
    // Both layers use the backslash: inside quotes, four in the file become two here and one after
    // the quoting rules.
    const std::string value = unescape_string_value(raw);
    const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::vector<std::string> args;
    std::string current;
    // Tells an empty quoted argument, which is kept, from the gap between two spaces, which adds
    // none.
    bool have = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == ' ') {
            if (have)
                args.push_back(current);
            current.clear();
            have = false;
        } else if (c == '"') {
            have = true;
            for (++i; i < value.size() && value[i] != '"'; ++i) {
                if (value[i] == '\\') {
                    ++i;
                    EXPECT_TRUE(i < value.size() &&
                                std::string("\"`$\\").find(value[i]) != std::string::npos)
                        << "bad escape inside quotes: " << raw;
                } else {
                    EXPECT_EQ(std::string("\"`$").find(value[i]), std::string::npos)
                        << "unescaped " << value[i] << " inside quotes: " << raw;
                }
                if (value[i] == '%') {
                    EXPECT_EQ(value[i + 1], '%') << "field code in " << raw;
                    ++i;
                }
                current += value[i];
            }
            EXPECT_LT(i, value.size()) << "unterminated quote: " << raw;
        } else if (c == '%') {
            EXPECT_TRUE(i + 1 < value.size() && value[i + 1] == '%') << "field code in " << raw;
            current += '%';
            ++i;
            have = true;
        } else {
            EXPECT_EQ(reserved.find(c), std::string::npos)
                << "reserved character " << c << " outside quotes: " << raw;
            current += c;
            have = true;
        }
    }
    if (have)
        args.push_back(current);
    return args;
}

}  // namespace trovalen::test
