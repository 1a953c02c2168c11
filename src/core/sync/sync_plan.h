// The pure half of two-way sync: listing each side, and deciding what to copy, delete or set
// aside, with the rules that keep sync from deleting a user's only copy of a file.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/engine/engine_constants.h"
#include "core/engine/run_plan.h"
#include "core/sync/sync_state.h"
#include "platform/file_time.h"

namespace trovalen::sync {

using platform::FileTime;
using trovalen::MTIME_TOLERANCE_NS;
// The plan may not delete this many files or more when they are over half of a side.
inline constexpr std::size_t MASS_DELETION_MIN = 10;

struct SideFile {
    std::string relative;  // as the side's listing spells it
    FileTime mtime = 0;    // of the file, or of a symbolic link's target
    std::int64_t size = 0;
};

// One side's files, keyed by the text the two sides are matched on: the relative path, with
// letter case folded where the file system ignores case.
using SideListing = std::unordered_map<std::string, SideFile>;

struct ListRules {
    // Case-folded full paths of folders never entered (the data folder).
    std::vector<std::string> skip_folders;
    // Match relative paths without regard to letter case (true where the file system folds it).
    bool fold_case = false;
    // Threads listing folders at once; listings of many small folders are bound by the
    // system's per-call cost, which several threads overlap.
    int threads = 1;
};

// True when the file system of this system ignores letter case in names.
bool file_system_folds_case();

// The key a relative path is matched on.
std::string match_key(const std::string& relative, bool fold_case);

// Every file below root. Symbolic links to folders are not entered; junctions and other
// reparse-point folders are, each target once; the skipped folders, the index cache file and
// leftover ".~part" files are left out; a symbolic link to a file gives its target's status.
// Unreadable folders and entries are left out silently. The cancel flag is tested before each
// folder; the walk then returns what it has. A missing root gives an empty listing.
SideListing list_side(const std::string& root, const ListRules& rules,
                      const std::atomic<bool>& cancel);

enum class Side { a, b };

using trovalen::OperationKind;

struct SyncOperation {
    OperationKind kind = OperationKind::copy;
    Side side = Side::a;    // the side of the source file (of the file to remove)
    std::string key;        // match key
    std::string source;     // full path
    std::string target;     // full path; empty for remove
    std::string relative;   // the source's path relative to its folder
    std::int64_t size = 0;  // the source's size; 0 for remove
    FileTime source_mtime = 0;
};

// A pair that needs nothing: both sides hold the file, equal.
struct EqualPair {
    std::string key;
    SyncStateEntry entry;
};

struct SyncPlan {
    std::vector<SyncOperation> operations;  // in the order they are to run
    std::vector<EqualPair> equal;
    std::size_t files_a = 0;
    std::size_t files_b = 0;
};

struct PlanRules {
    std::string a;  // the two folders, normalised
    std::string b;
    bool sync_deletions = false;
    std::optional<FileTime> last_run;
    // The pair's state from the previous sync; without it nothing is deleted.
    const SyncState* state = nullptr;
};

// True when a file on one side only may be taken for one deleted on the other side.
bool deleted_on_other_side(const SideFile& file, Side side, const std::string& key,
                           const PlanRules& rules);

// The operations that bring the two listings in step, in the order of their match keys (the
// equal pairs in no particular order).
// Returns the plan built so far when the cancel flag is set.
SyncPlan build_plan(const SideListing& a, const SideListing& b, const PlanRules& rules,
                    const std::atomic<bool>& cancel);

// Reasons to refuse a pair before listing it: A and B the same folder or one inside the other.
// The text explains the refusal; nullopt when the pair is sound.
std::optional<std::string> check_pair(const std::string& a, const std::string& b);

// The mass-deletion guard, given the plan and the state it was built with. The text explains
// the refusal and how to carry out a deliberate deletion; nullopt when the plan may run.
std::optional<std::string> check_deletions(const SyncPlan& plan, const PlanRules& rules);

// report.docx -> report-conflicted.docx, archive.tar.gz -> archive.tar-conflicted.gz,
// .profile -> .profile-conflicted, notes -> notes-conflicted.
std::string conflicted_name(const std::string& path);

// The outcome of one operation, as the run saw it.
struct OperationResult {
    bool done = false;          // copy or conflict: the target now equals the source; remove: gone
    FileTime target_mtime = 0;  // copy and conflict: the target's time after the copy
};

// The state to keep after a run: the pairs that ended equal. A deletion that did not happen
// keeps its previous entry, so the next run tries it again rather than copying the file back.
SyncState next_state(const SyncPlan& plan, const std::vector<OperationResult>& results,
                     const SyncState* previous);

// True when a plan without operations leaves the previous state exactly as it was, so that a
// re-sync with nothing to do need not write it again.
bool state_unchanged(const SyncPlan& plan, const SyncState& previous);

}  // namespace trovalen::sync
