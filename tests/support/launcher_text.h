// Readers for the two texts handed to the system when a shortcut is made, written from the
// languages' own rules (PowerShell's single-quoted literals, the Desktop Entry format) so that a
// quoting fault in the writer shows up as a different value, or a test failure, here.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace trovalen::test {

// The statements of a PowerShell line (split at ';' outside literals) with every literal
// replaced by "<n>", and the values of the literals.
struct ParsedScript {
    std::vector<std::string> statements;
    std::vector<std::string> literals;
};
ParsedScript parse_powershell(const std::string& script);

// A string value of a desktop entry with its \s \n \t \r \\ escapes undone.
std::string unescape_string_value(const std::string& raw);
// Raw values by key; every line after the group header must be a key of that group.
std::map<std::string, std::string> raw_keys(const std::string& text);
// Exec= as a launcher splits it: string escapes first, then the quoting rules, then %% -> %.
std::vector<std::string> parse_exec(const std::string& raw);

}  // namespace trovalen::test
