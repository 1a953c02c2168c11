// What a set's own fields say against saving or running it, checked in one place for the
// window's editor and trovalen-cli's unsaved sets.
#pragma once

#include <string>
#include <vector>

#include "core/config/config.h"

namespace trovalen {

struct SetFinding {
    enum class Kind {
        // Refusals: the set cannot be saved or run as it is.
        missing_name,
        no_sources,
        no_destination,
        bad_exclude,  // text: what is wrong with the first faulty pattern
        // Questions: the set may go on if the user says so.
        same_folder_names,
        shared_paths,
    };
    Kind kind;
    std::string title;
    std::string text;

    bool refuses() const { return kind <= Kind::bad_exclude; }
};

// The findings in the order the editor asks about them, ending at the first refusal (the
// questions after it would not be asked). The sources' shared paths are looked for by listing
// the sources as given, so the caller gives them absolute.
std::vector<SetFinding> check_set(const BackupSet& set);

// The name under which a source's contents land in the destination: its last component, read
// at either separator, a root as its own text ("C:", "/").
std::string source_folder_name(const std::string& source);

}  // namespace trovalen
