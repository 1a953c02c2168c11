/*
 * Words the message for a name a file system refuses, and finds such names by asking the folder's
 * file system about restricted characters and remembering each answer.
 */
#include "core/fs/name_rules.h"

#include "platform/name_probe.h"

namespace trovalen {

std::string name_not_allowed_text(NameTarget target) {
    return target == NameTarget::destination
               ? "this name is not allowed on the destination's file system"
               : "this name is not allowed on that file system";
}

std::string name_not_allowed_message(const std::string& path, NameTarget target) {
    return "'" + path + "': " + name_not_allowed_text(target);
}

bool NameFit::fits(std::string_view name) {
    for (const char c : name) {
        if (!is_restricted_name_character(c)) {
            continue;
        }
        // Only ASCII characters are restricted, so index stays below 128, within _answers.
        const auto index = static_cast<unsigned char>(c);
        // Every control character is refused or taken alike: one of them asks for all.
        const std::size_t slot = index < 32 ? 1 : index;
        // Held through the probe, so that two threads never ask about the same character.
        std::lock_guard guard(_lock);
        if (_answers[slot] == 0) {
            const std::optional<bool> takes =
                platform::folder_takes_character(_folder, index < 32 ? '\x01' : c, _may_write);
            // A probe without an answer is stored as taken, so it is not repeated.
            _answers[slot] = takes.value_or(true) ? 1 : 2;
        }
        if (_answers[slot] == 2) {
            return false;
        }
    }
    return true;
}

}  // namespace trovalen
