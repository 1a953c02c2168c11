// File operations every writer of the core shares: a copy that never leaves a half-written file
// under its destination's name, parent folders made once per run, and deletion with retries.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/fs/engine_constants.h"

namespace trovalen {

// Read size of a copy: memory stays flat whatever the file's size, and a cancellation takes
// effect within one chunk.
inline constexpr std::size_t COPY_CHUNK = 4194304;

// Copies made of a file that keeps changing while it is copied, before it is given up as an
// error for this run.
inline constexpr int COPY_ATTEMPTS = 3;

// The longest file name the systems take, in bytes (UTF-16 units on Windows, never more than
// the UTF-8 bytes).
inline constexpr std::size_t NAME_LIMIT = 255;

// The temporary name of a copy of the file called name: "{name}.{16 hex digits}{ending}", the
// digits random. When that is longer than NAME_LIMIT, name loses characters from its start
// (whole UTF-8 sequences), so its ending, which tells the file's type, stays.
std::string temporary_name(std::string_view name, std::string_view ending = COPY_TEMPORARY_SUFFIX);
// Whether name has the form temporary_name gives with the usual ending: a copy in progress, or
// the leftover of a run that was killed.
bool is_copy_temporary_name(std::string_view name);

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
    // The copy is written beside dest under temporary_name(dest's name, this ending), created
    // new (never an existing file or a link opened), then renamed onto dest.
    const char* temporary_suffix = COPY_TEMPORARY_SUFFIX;
    // False: the final rename never replaces an existing dest (it fails with file_exists).
    bool replace = true;
    // Tested before and after the copy and between chunks; a set flag stops it.
    const std::atomic<bool>* cancel = nullptr;
    // Also remove the temporary file when the final rename fails (by default it stays, as a
    // failure while copying metadata or renaming leaves it; a rename refused because a folder
    // holds the name always removes it, as no later copy would replace it).
    bool remove_temporary_on_rename_failure = false;
    CopyChecks checks;
    // A source whose size or times read from the open file differ after its bytes were copied
    // is copied again, up to this many copies in all; then it is reported as changed.
    int attempts = COPY_ATTEMPTS;
    // Flush each copy to the disk before its rename (where the file system as a whole cannot
    // be flushed at the end of the run).
    bool flush = false;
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

// The engine's copy: through temporary_name of dest's name with temporary_suffix, beside dest.
// True when copied, false when the cancel flag stopped it; any failure, a failed check among
// them, throws FileError naming the paths. The caller has made dest's folder.
bool copy_file(const std::string& source, const std::string& dest, const std::atomic<bool>* cancel,
               const CopyChecks& checks = {}, const char* temporary_suffix = COPY_TEMPORARY_SUFFIX,
               bool flush = false);

// Copies the symbolic link source as a link (never what it points at) to dest, through a
// temporary name and one rename, with its modification time. True when copied; any failure
// throws FileError naming the paths (a destination whose file system holds no links says so).
bool copy_link(const std::string& source, const std::string& dest);

// Deletes a file; a denied access is tried 3 times, 1 second apart, and then thrown as a
// PermissionError; any other failure (a missing file among them) is thrown at once.
void remove_with_retry(const std::string& path);

// Parent folders made ready during one run, so that a list of many files per folder asks the
// system once per folder. Safe to share between copy threads.
//
// Below a root (a destination, a snapshot folder) no symbolic link or junction is followed: a
// linked folder there is an error for the files under it, never a way out of the root. The
// first time a run writes into a folder it did not make, the folder is listed once and the
// leftover temporary copies of killed runs are removed, before any copy of this run starts
// there; a folder the run made needs no look.
class MadeFolders {
public:
    void add_root(const std::string& root);
    // Makes the parent folder of path ready; throws FileError.
    void make_parent(const std::string& path);
    // Makes folder itself ready; throws FileError.
    void make(const std::string& folder);

private:
    struct Folder {
        std::mutex lock;
        std::atomic<bool> ready{false};
    };
    const std::string* _root_of(const std::string& folder) const;

    std::vector<std::string> _roots;  // set before the copies start
    std::mutex _lock;
    std::unordered_map<std::string, std::shared_ptr<Folder>> _folders;
};

// Why the folder could not be made (error is what making it gave), in words that say what is in
// the way: "File exists" alone does not tell that a folder on the path is a file, or a link that
// leads nowhere. Falls back on "{error's text}: {folder}".
std::string folder_failure(const std::string& folder, const std::error_code& error);

}  // namespace trovalen
