// Two sources that hold the same relative path would land on one destination file, and which of
// them the backup keeps would change from run to run. The one-way run refuses such a set before
// it copies anything; the set editor warns of it when the set is saved.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace trovalen {

// One path held by two sources.
struct SharedPath {
    std::string first;   // the path in the earlier source
    std::string second;  // the same relative path in a later source
    std::string destination;
};

// Follows the source walks of one scan, folder by folder, and finds the paths that two sources
// both hold. Only destination folders that more than one source maps onto are compared, by one
// listing of the earlier source's folder, so a set of one source, or of sources that share no
// folder, costs a record per folder and nothing more.
class SourceOverlap {
public:
    // A folder of source number `source` has been listed; it maps onto dest_folder.
    void folder(std::size_t source, const std::string& path, const std::string& dest_folder,
                const std::vector<platform::DirEntry>& entries);
    // A source that is one file, landing at destination.
    void file(std::size_t source, const std::string& path, const std::string& destination);
    const std::vector<SharedPath>& found() const { return _found; }

private:
    struct Owner {
        std::size_t source = 0;
        std::string path;
    };
    void _compare(const std::string& earlier, const std::string& path,
                  const std::string& dest_folder, const std::vector<platform::DirEntry>& entries);

    std::unordered_map<std::string, Owner> _folders;  // destination folder -> first source's
    std::unordered_map<std::string, Owner> _files;    // destination path of each file source
    std::vector<SharedPath> _found;
};

// The run's refusal: "Two sources hold the same path ..." naming the first few.
std::string shared_paths_message(const std::vector<SharedPath>& shared);

// For the set editor: names that two or more of sources hold at their top (a file source by its
// own name), each with the first two sources that hold it; one listing per folder source.
std::vector<std::pair<std::string, std::pair<std::string, std::string>>> shared_top_names(
    const std::vector<std::string>& sources);

}  // namespace trovalen
