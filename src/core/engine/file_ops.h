// File operations every writer of the core shares: a copy that never leaves a half-written file
// under its destination's name, parent folders made once per run, and deletion with retries.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>

#include "core/engine/engine_constants.h"

namespace trovalen {

// Read size of a copy: memory stays flat whatever the file's size, and a cancellation takes
// effect within one chunk.
inline constexpr std::size_t COPY_CHUNK = 4194304;

// A file's size and modification time as a scan saw them.
struct FileAsSeen {
    std::int64_t size = 0;
    std::int64_t mtime = 0;  // nanoseconds since the Unix epoch
};

// What a copy planned from a scan checks about the files it works on, so that neither a file
// rewritten while it is copied nor an edit made to the target after the scan is lost.
struct CopyChecks {
    // The source must be as seen when it is opened, and unchanged after its bytes are copied:
    // a file rewritten meanwhile would be kept torn.
    std::optional<FileAsSeen> source;
    // Check the target just before the final rename: it must still be as target_file says,
    // or, when target_file is empty, not exist.
    bool target = false;
    std::optional<FileAsSeen> target_file;
};

struct CopyOptions {
    // The copy is written to dest + this ending, then renamed onto dest.
    const char* temporary_suffix = PART_SUFFIX;
    // False: the final rename never replaces an existing dest (it fails with file_exists).
    bool replace = true;
    // Tested before and after the copy and between chunks; a set flag stops it.
    const std::atomic<bool>* cancel = nullptr;
    // Also remove the temporary file when the final rename fails (by default it stays, as a
    // failure while copying metadata or renaming leaves it; a rename refused because a folder
    // holds the name always removes it, as no later copy would replace it).
    bool remove_temporary_on_rename_failure = false;
    CopyChecks checks;
};

struct CopyOutcome {
    std::error_code error;  // empty when copied, cancelled or stopped by a check
    bool cancelled = false;
    bool in_rename = false;       // the failure came from the final rename
    bool source_changed = false;  // the source changed since the scan or while copied
    bool target_changed = false;  // the target changed since the scan; left as it was
};

// Copies source to dest with its times and permission bits through a temporary name and one
// rename. A failure or cancellation while copying bytes removes the temporary file and leaves
// dest as it was.
CopyOutcome copy_through_temporary(const std::string& source, const std::string& dest,
                                   const CopyOptions& options = {});

// The engine's copy: through dest + temporary_suffix. True when copied, false when the cancel flag
// stopped it; any failure, a failed check among them, throws FileError naming the paths. The
// caller has made dest's folder.
bool copy_file(const std::string& source, const std::string& dest, const std::atomic<bool>* cancel,
               const CopyChecks& checks = {}, const char* temporary_suffix = PART_SUFFIX);

// Deletes a file; a denied access is tried 3 times, 1 second apart, and then thrown as a
// PermissionError; any other failure (a missing file among them) is thrown at once.
void remove_with_retry(const std::string& path);

// Parent folders made during one run, so that a list of many files per folder asks the system
// once per folder. Safe to share between copy threads.
class MadeFolders {
public:
    // Creates the parent folder of path with its parents; throws FileError.
    void make_parent(const std::string& path);

private:
    std::mutex _lock;
    std::unordered_set<std::string> _made;
};

}  // namespace trovalen
