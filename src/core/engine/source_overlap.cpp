/*
 * Finds paths that two sources would both write to. During a scan, folder and file report what
 * each source maps where; the first source to claim a destination stays its owner, and later ones
 * are checked against that owner. Clashes collect in one list in the order they are met, and
 * shared_paths_message turns such a list into text. shared_top_names works without a scan: it
 * lists the tops of the sources itself and keeps nothing between calls.
 */
#include "core/engine/source_overlap.h"

#include <map>
#include <unordered_set>

#include "core/fs/engine_constants.h"
#include "platform/paths.h"

namespace trovalen {

namespace {

constexpr std::size_t NAMED_IN_MESSAGE = 3;

// Two folders of one name merge without harm; anything else of one name lands on one path.
bool clashes(platform::EntryType a, platform::EntryType b) {
    return !(a == platform::EntryType::folder && b == platform::EntryType::folder);
}

}  // namespace

void SourceOverlap::folder(std::size_t source, const std::string& path,
                           const std::string& dest_folder,
                           const std::vector<platform::DirEntry>& entries) {
    // File sources land at the destination's top, which only the first listing of each
    // folder source maps onto.
    for (std::size_t i = 0; !_files.empty() && i < entries.size(); ++i) {
        const std::string destination = platform::join_path(dest_folder, entries[i].name);
        // Only file sources reported before this listing can match here; one reported later is
        // checked in file() against the folder's owner.
        auto it = _files.find(destination);
        if (it != _files.end() && it->second.source != source) {
            _found.push_back(
                {it->second.path, platform::join_path(path, entries[i].name), destination});
        }
    }
    // emplace leaves an existing owner in place, so a third source on this folder is compared with
    // the first one. The same source mapping here again is no overlap.
    auto [it, added] = _folders.emplace(dest_folder, Owner{source, path});
    if (!added && it->second.source != source) {
        _compare(it->second.path, path, dest_folder, entries);
    }
}

void SourceOverlap::file(std::size_t source, const std::string& path,
                         const std::string& destination) {
    auto [it, added] = _files.emplace(destination, Owner{source, path});
    if (!added) {
        _found.push_back({it->second.path, path, destination});
        return;
    }
    // A folder source already mapped onto the parent may hold the same name. Its entries were not
    // kept, so the disk is asked, and an entry of whatever type counts as a clash.
    auto folder = _folders.find(platform::parent_path(destination));
    if (folder == _folders.end()) {
        return;
    }
    platform::FileStatus status;
    const std::string earlier =
        platform::join_path(folder->second.path, platform::file_name(destination));
    if (!platform::file_status(earlier, status, false)) {
        _found.push_back({earlier, path, destination});
    }
}

// Only the owner's path was recorded, so its folder is listed again here. Names are matched first,
// then types decide: "docs" as a folder in both merges, while "docs" as a file in one of them is a
// clash.
void SourceOverlap::_compare(const std::string& earlier, const std::string& path,
                             const std::string& dest_folder,
                             const std::vector<platform::DirEntry>& entries) {
    std::vector<platform::DirEntry> theirs;
    if (platform::list_directory(earlier, theirs)) {
        return;  // the walk of that source has reported it
    }
    std::unordered_map<std::string, platform::EntryType> types;
    for (const auto& entry : theirs) {
        types.emplace(entry.name, entry.type);
    }
    for (const auto& entry : entries) {
        if (is_engine_file_name(entry.name)) {
            continue;
        }
        auto it = types.find(entry.name);
        if (it != types.end() && clashes(it->second, entry.type)) {
            _found.push_back({platform::join_path(earlier, entry.name),
                              platform::join_path(path, entry.name),
                              platform::join_path(dest_folder, entry.name)});
        }
    }
}

std::string shared_paths_message(const std::vector<SharedPath>& shared) {
    std::string text =
        "Two sources hold the same path, which would land on one file in the "
        "destination, and which of them the backup kept would change from run "
        "to run; nothing was copied. Give the sources separate destinations or "
        "rename one of the paths: ";
    for (std::size_t i = 0; i < shared.size() && i < NAMED_IN_MESSAGE; ++i) {
        if (i > 0) {
            text += "; ";
        }
        text += "'" + shared[i].first + "' and '" + shared[i].second + "' (both '" +
                shared[i].destination + "')";
    }
    // With five clashes, three are named and the text ends in "and 2 more".
    if (shared.size() > NAMED_IN_MESSAGE) {
        text += "; and " + std::to_string(shared.size() - NAMED_IN_MESSAGE) + " more";
    }
    return text;
}

std::vector<std::pair<std::string, std::pair<std::string, std::string>>> shared_top_names(
    const std::vector<std::string>& sources) {
    std::map<std::string, std::string> first_holder;
    std::map<std::string, std::pair<std::string, std::string>> shared;
    for (const auto& source : sources) {
        if (source.empty()) {
            continue;
        }
        const std::string absolute = platform::absolute_path(source);
        platform::FileStatus status;
        // A source that cannot be read adds no names; the others are still compared.
        if (platform::file_status(absolute, status, true)) {
            continue;
        }
        std::vector<std::string> names;
        if (status.type == platform::EntryType::folder) {
            std::vector<platform::DirEntry> entries;
            if (platform::list_directory(absolute, entries)) {
                continue;
            }
            for (const auto& entry : entries) {
                if (!is_engine_file_name(entry.name)) {
                    names.push_back(entry.name);
                }
            }
        } else {
            names.push_back(platform::file_name(absolute));
        }
        std::unordered_set<std::string> own(names.begin(), names.end());
        for (const auto& name : own) {
            auto [it, added] = first_holder.emplace(name, absolute);
            // A source given twice has one absolute path and does not clash with itself. For a
            // third holder, emplace keeps the pair already stored.
            if (!added && it->second != absolute) {
                shared.emplace(name, std::make_pair(it->second, absolute));
            }
        }
    }
    // The map is ordered, so the result is sorted by name whatever order the unordered set above
    // yields.
    return {shared.begin(), shared.end()};
}

}  // namespace trovalen
