/*
 * Turns a set's fields into findings that either block it or ask a question. The fields are tested
 * in a fixed order, and the first refusal is returned alone. The sources are read from disk only
 * once all four refusals have been ruled out, because the last question lists them through
 * shared_top_names. Duplicate folder names and shared paths are tested independently, so both
 * questions can come back together.
 */
#include "core/engine/set_checks.h"

#include <algorithm>

#include "core/engine/source_overlap.h"
#include "core/exclude/exclude_patterns.h"
#include "platform/paths.h"

namespace trovalen {

// A path without a last component falls back to its own text minus trailing separators, so "C:\"
// gives "C:". The size test keeps at least one character, so "/" stays "/" and does not become
// empty.
std::string source_folder_name(const std::string& source) {
    std::string name = platform::file_name(source, platform::PathStyle::windows);
    if (!name.empty()) {
        return name;
    }
    name = source;
    while (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) {
        name.pop_back();
    }
    return name;
}

std::vector<SetFinding> check_set(const BackupSet& set) {
    using Kind = SetFinding::Kind;
    if (set.name.empty()) {
        return {{Kind::missing_name, "Missing Name", "Please enter a set name."}};
    }
    if (set.sources.empty()) {
        return {{Kind::no_sources, "No Sources", "Add at least one source folder."}};
    }
    if (set.destination.empty()) {
        return {{Kind::no_destination, "No Destination", "Please choose a destination folder."}};
    }
    if (const auto fault = ExcludePatterns::check(set.exclude)) {
        return {{Kind::bad_exclude, "Exclude Patterns", fault->text()}};
    }
    std::vector<SetFinding> findings;
    std::vector<std::string> names;
    for (const auto& source : set.sources) {
        names.push_back(source_folder_name(source));
    }
    // Sorting puts equal names side by side, the only place adjacent_find looks for them.
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
        findings.push_back({Kind::same_folder_names, "Duplicate Folder Names",
                            "Two or more source folders share the same name.\n"
                            "Their contents may overwrite each other in the destination.\n\n"
                            "Continue anyway?"});
    }
    // Sources' contents land together in the destination: a name two of them hold at their top
    // may be one path in both, which a run refuses.
    const auto shared = shared_top_names(set.sources);
    if (!shared.empty()) {
        const auto& [shared_name, holders] = shared.front();
        std::string text =
            "'" + holders.first + "' and '" + holders.second + "' both hold '" + shared_name + "'";
        // The first name is already spelled out, so three shared names read "and 2 more names".
        if (shared.size() > 1) {
            text += " (and " + std::to_string(shared.size() - 1) + " more names)";
        }
        text +=
            ".\nTheir contents land together in the destination, and a run refuses the set "
            "while two sources hold the same path.\n\nContinue anyway?";
        findings.push_back({Kind::shared_paths, "Sources Share Paths", std::move(text)});
    }
    return findings;
}

}  // namespace trovalen
