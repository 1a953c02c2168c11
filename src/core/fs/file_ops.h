// File operations every writer of the core shares: a copy that never leaves a half-written file
// under its destination's name, parent folders made once per run, and deletion with retries.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/fs/engine_constants.h"
#include "platform/files.h"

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
    // When not 0: the source opened must be the file the scan saw by its identity (inode), not
    // one put at its name since; another file there is reported, never copied.
    std::uint64_t source_file_id = 0;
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
    // The folders source and dest lie in, held open (FolderHandles): the source is opened, and
    // the temporary made, checked and renamed, relative to them and never through a link.
    std::shared_ptr<const platform::OpenFolder> source_folder;
    std::shared_ptr<const platform::OpenFolder> dest_folder;
    // The source's "user." extended attributes, and (running as root) its owner and group;
    // see platform::CopyProgress.
    bool copy_user_attributes = false;
    bool keep_owner = false;
    // Set when dest's file system cannot hold permission bits (the copy is kept).
    std::atomic<bool>* modes_not_kept = nullptr;
};

struct CopyOutcome {
    std::error_code error;  // empty when copied, cancelled or stopped by a check
    bool cancelled = false;
    bool in_rename = false;       // the failure came from the final rename
    bool source_changed = false;  // the source changed since the scan or while copied
    // Another file, or a link, was put at the source's name after the scan; nothing was read.
    bool source_replaced = false;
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
// The same with every option of copy_through_temporary (its cancel, checks, suffix and flush
// are taken from options).
bool copy_file(const std::string& source, const std::string& dest, const CopyOptions& options);

// Copies the symbolic link source as a link (never what it points at) to dest, through a
// temporary name and one rename, with its modification time. True when copied; any failure
// throws FileError naming the paths (a destination whose file system holds no links says so).
bool copy_link(const std::string& source, const std::string& dest);

// Gives the copy at first, already made, the further name dest, as the source's hard links
// name one file: through a temporary name and one replacing rename. False (nothing written)
// where the destination's file system holds no hard links, so that the caller copies instead;
// any other failure throws FileError naming the paths.
bool link_copy(const std::string& first, const std::string& dest);

// Deletes a file; a denied access is tried 3 times, 1 second apart, and then thrown as a
// PermissionError; any other failure (a missing file among them) is thrown at once.
void remove_with_retry(const std::string& path);

// Folders held open during one run (platform::OpenFolder), each opened once while it is in
// use, so that a list of many files per folder asks the system once per folder and every name
// in it is then taken relative to the folder itself. Safe to share between copy threads.
//
// Below a root (a destination, a snapshot folder, a source) no symbolic link or junction is
// followed: a linked folder there is an error for the files under it, never a way out of the
// root, and a folder renamed away and replaced by a link while the run works in it cannot
// redirect a single write. A folder the run did not make is, the first time the run writes
// into it, listed once and the leftover temporary copies of killed runs are removed (never
// one a live run still holds), before any copy of this run starts there; a folder the run
// made needs no look.
class FolderHandles {
public:
    // create: folders are made where missing (and swept, see above); otherwise only opened,
    // as the folders a run reads from, entering the junctions its walk enters (Windows).
    explicit FolderHandles(bool create) : _create(create) {}

    void add_root(const std::string& root);
    // Mode of the folders made (POSIX, masked by the umask; default: as the umask allows).
    void set_new_folder_mode(std::uint32_t mode) { _new_mode = mode; }

    // The folder that holds path, made ready and held open; null when path lies under no root
    // (the caller then works by path). Throws FileError.
    std::shared_ptr<const platform::OpenFolder> parent_of(const std::string& path);
    // The same for the folder itself.
    std::shared_ptr<const platform::OpenFolder> folder(const std::string& path);
    // Makes the parent folder of path ready; throws FileError.
    void make_parent(const std::string& path) { (void)parent_of(path); }
    // Every folder made ready so far (roots included), in no order.
    std::vector<std::string> ready_folders() const;
    // Whether this run made the folder at path.
    bool made(const std::string& path) const;
    // Makes folder itself ready; throws FileError.
    void make(const std::string& path) { (void)folder(path); }
    // Closes every folder held (a later request opens it again). Windows keeps a held folder
    // and those above it from being renamed, so a folder the run filled is let go before it
    // takes its final name.
    void let_go();

private:
    struct Folder {
        std::mutex lock;
        std::atomic<bool> ready{false};
        std::shared_ptr<const platform::OpenFolder> open;  // under lock; null once let go
    };
    const std::string* _root_of(const std::string& folder) const;
    std::shared_ptr<const platform::OpenFolder> _open(const std::string& root,
                                                      const std::string& folder, bool& made);
    void _keep(const std::shared_ptr<Folder>& entry);

    const bool _create;
    std::uint32_t _new_mode = 0777;
    std::vector<std::string> _roots;  // set before the copies start
    mutable std::mutex _lock;
    std::unordered_map<std::string, std::shared_ptr<Folder>> _folders;
    std::unordered_set<std::string> _made;
    // The folders whose handles are kept, oldest first: a run over a hundred thousand folders
    // holds only the last few hundred open.
    std::deque<std::weak_ptr<Folder>> _kept;
};

// Why the folder could not be made (error is what making it gave), in words that say what is in
// the way: "File exists" alone does not tell that a folder on the path is a file, or a link that
// leads nowhere. Falls back on "{error's text}: {folder}".
std::string folder_failure(const std::string& folder, const std::error_code& error);

// The folders a writer makes ready as it copies (FolderHandles that make what is missing).
class MadeFolders : public FolderHandles {
public:
    MadeFolders() : FolderHandles(true) {}
};

}  // namespace trovalen
