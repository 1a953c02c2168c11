// The pure half of two-way sync: listing each side, and deciding what to copy, delete or set
// aside, with the rules that keep sync from deleting a user's only copy of a file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "core/common/result.h"
#include "core/exclude/exclude_patterns.h"
#include "core/fs/engine_constants.h"
#include "core/run/run_plan.h"
#include "core/sync/sorted_map.h"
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
// letter case folded where the file system ignores case. In key order, like the state, so that
// the plan walks both sides and the state together in one pass.
using SideListing = SortedMap<SideFile>;

struct ListRules {
    // Case-folded full paths of folders never entered (the data folder).
    std::vector<std::string> skip_folders;
    // Match relative paths without regard to letter case (true where the file system folds it).
    bool fold_case = false;
    // Threads listing folders at once; listings of many small folders are bound by the
    // system's per-call cost, which several threads overlap.
    int threads = 1;
    // When given, receives the full paths of sync's own temporary files left by an earlier run.
    std::vector<std::string>* leftovers = nullptr;
    // When given, counts the files listed so far, for a caller that shows the listing's progress.
    std::atomic<std::int64_t>* listed = nullptr;
    // What the set's patterns leave out: invisible, neither listed nor held. Compiled with the
    // pair's case rule (fold_case).
    const ExcludePatterns* exclude = nullptr;
    // When given, receives the full path of each entry the patterns leave out; called from the
    // listing threads.
    std::function<void(const std::string&)> on_excluded;
};

// Files the engine writes for itself, never synced: the destination index cache and its
// temporaries, the run lock and the temporary copies, by the engine's one rule
// (is_engine_file_name); a user's file that merely ends in ".~part" or ".trovalen.~part" is
// synced like any other.
bool own_file(const std::string& name);

// True when the file system of this system ignores letter case in names.
bool file_system_folds_case();

// The key a relative path is matched on.
std::string match_key(const std::string& relative, bool fold_case);

// Why a path is left alone by a run, with everything below it.
enum class HoldReason {
    unreadable,      // a folder that could not be listed, an entry whose type or status is unknown
    link,            // a symbolic link: neither followed nor replaced
    name_collision,  // two names that one side cannot tell apart by letter case
    separator,       // a listed name holding this system's folder separator (Windows: "\\")
};

struct HeldPath {
    std::string relative;  // as the side's listing spells it (for a collision: the match key)
    HoldReason reason = HoldReason::unreadable;
    std::error_code error;   // unreadable: the system's reason
    std::string other_name;  // name_collision: the second name
};

// Every file below root. Symbolic links are neither entered nor listed; junctions and other
// reparse-point folders are entered, each target once; the skipped folders, the index cache file
// and the engine's own temporary files are left out. Paths the run must not touch (unreadable
// folders and entries, links, names colliding under folded case) go to held when given. The
// cancel flag is tested before each folder; the walk then returns what it has. A missing root
// gives an empty listing.
SideListing list_side(const std::string& root, const ListRules& rules,
                      const std::atomic<bool>& cancel, std::vector<HeldPath>* held = nullptr);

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
    // The target as the scan found it (a file on both sides); a copy to a side that had no
    // file there expects none.
    std::optional<std::int64_t> target_size;
    FileTime target_mtime = 0;
    std::int64_t file_size = 0;  // remove: the file's size, for a copy made instead
};

// A pair that needs nothing: both sides hold the file, equal.
struct EqualPair {
    std::string key;
    SyncStateEntry entry;
};

struct SyncPlan {
    std::vector<SyncOperation> operations;  // in the order they are to run
    std::vector<EqualPair> equal;
    // Keys of the previous state left alone because they lie at or below a held path; their
    // records carry over unchanged.
    std::vector<std::string> held_keys;
    std::size_t files_a = 0;
    std::size_t files_b = 0;
    // Of the files the previous state records, how many each side still holds as recorded
    // (held paths count as held), and how many the state records.
    std::size_t recorded = 0;
    std::size_t kept_a = 0;
    std::size_t kept_b = 0;
    // Files of each side older than their records: an older copy of the side was put in its
    // place (a restore that keeps times), so its missing files are no deletions.
    std::size_t older_a = 0;
    std::size_t older_b = 0;
};

struct PlanRules {
    std::string a;  // the two folders, normalised
    std::string b;
    bool sync_deletions = false;
    std::optional<FileTime> last_run;
    // The pair's state from the previous sync; without it nothing is deleted.
    const SyncState* state = nullptr;
    // Match keys (relative paths, folded where keys are) that no operation may touch, nor
    // anything below them, on either side.
    std::unordered_set<std::string> held;
    // How far apart the two sides' times of one version may read: two seconds where either
    // side keeps coarse times (FAT, exFAT), none elsewhere. Each side is compared with its own
    // record exactly.
    FileTime tolerance = MTIME_TOLERANCE_NS;
    // A whole-hour move of every time a FAT side shows (its time zone changed): taken off that
    // side's times before they are compared with its record.
    FileTime shift_a = 0;
    FileTime shift_b = 0;
    // Whether the files at these two full paths hold the same bytes; without it two versions
    // are taken to differ. Asked only of pairs of equal size whose times cannot tell.
    std::function<bool(const std::string& a, const std::string& b)> same_contents;
    // Which sides keep coarse times, and the time now: a record made within such a side's
    // step is unsure (SyncStateEntry::unsure).
    bool coarse_a = false;
    bool coarse_b = false;
    FileTime now = 0;
};

// Whether a pair recorded now, with these times, is unsure: a side with coarse times whose time
// step may still be open.
bool record_unsure(const PlanRules& rules, FileTime a_mtime, FileTime b_mtime);

// The whole-hour shift of one side's times against the state, when at least three in four of
// the files of that side that the state records with their size read exactly that far from
// their recorded times (and there are enough of them to tell): what a FAT side shows after a
// daylight-saving change, the others being edits since. 0 otherwise.
FileTime time_zone_shift(const SideListing& listing, const SyncState& state, Side side);

// True when key is held, or lies below a held key.
bool is_held(const std::string& key, const std::unordered_set<std::string>& held);

// True when a file on one side only may be taken for one deleted on the other side.
bool deleted_on_other_side(const SideFile& file, Side side, const std::string& key,
                           const PlanRules& rules);

// What a key calls for.
enum class Action {
    nothing,   // no file on either side
    equal,     // both sides hold it, equal: a pair for the state
    copy,      // the source side's version to the other side, over what is there
    remove,    // the side's file, deleted on the other side since the last sync
    conflict,  // both versions kept: the target's set aside under a conflicted name
};

struct Decision {
    Action action = Action::nothing;
    // copy and conflict: the side whose version takes the path; remove: the side whose file goes.
    Side side = Side::a;
    // conflict: the other side's version is older than its record (an older copy put there).
    bool older = false;
};

// The decision for one key, from each side's file (null where the side has none) and the
// state's record of the pair (null where there is none). Where the state records a pair, each
// side counts as changed when its size or time differs from the record for that side, exactly
// (after taking off the side's time-zone shift): a change on one side is copied to the other
// whatever the times say, except a version older than its record (an older copy put in its
// place), which is kept beside the other side's version instead of replacing it, and except
// over a version on a side with coarse times whose time step is still open (rules.now), which
// could be edited again, the same size, unseen: that one is set aside as a conflict; a change on
// both is a conflict unless the bytes are the same; no change is nothing to do, unless the
// record is unsure and the bytes differ. Pairs without a record are equal when they read alike
// (the same size, times within the tolerance) or hold the same bytes, and a conflict
// otherwise, whatever their times say. A file on one side only is copied, or removed where
// deleted_on_other_side says so. Contents are asked of rules.same_contents only for files of
// equal size whose size and times cannot tell.
Decision decide(const SideFile* a, const SideFile* b, const SyncStateEntry* record,
                const PlanRules& rules);

// The operations that bring the two listings in step (each key as decide says), and the equal
// pairs, in the order of their match keys. Returns the plan built so far when the cancel flag
// is set.
SyncPlan build_plan(const SideListing& a, const SideListing& b, const PlanRules& rules,
                    const std::atomic<bool>& cancel);

// Reasons to refuse a pair before listing it: A and B the same folder or one inside the other.
// The error's text explains the refusal.
Result<void> check_pair(const std::string& a, const std::string& b);

// The deletion guards, given the plan and the state it was built with. A plan that deletes is
// refused when one side holds at most a tenth of the files the state records as they were
// recorded (a replaced, emptied or missing folder), or when it would delete at least
// MASS_DELETION_MIN files that are over half of a side. The text explains the refusal and how
// to carry out a deliberate deletion.
Result<void> check_deletions(const SyncPlan& plan, const PlanRules& rules);

// The deletions of a plan that check_deletions refused, taken out of it: the copies and
// conflicts stay, and the records of the files held back carry over, so that the next sync
// weighs them again rather than copying them back. Returns the relative paths held back.
std::vector<std::string> hold_back_deletions(SyncPlan& plan);
// The deletions of one side's files turned into copies to the other side, as for files that
// side never had. Returns the relative paths.
std::vector<std::string> copy_instead_of_deleting(SyncPlan& plan, Side side,
                                                  const PlanRules& rules);

// report.docx -> report-conflicted.docx, archive.tar.gz -> archive.tar-conflicted.gz,
// .profile -> .profile-conflicted, notes -> notes-conflicted.
// The n-th free name to try (n from 2 on): report-conflicted-2.docx, notes-conflicted-3.
std::string conflicted_name(const std::string& path, int n = 1);

// The outcome of one operation, as the run saw it.
struct OperationResult {
    bool done = false;          // copy or conflict: the target now equals the source; remove: gone
    FileTime target_mtime = 0;  // copy and conflict: the target's time after the copy
    bool unsure = false;        // recorded within a coarse side's time step (SyncStateEntry)
};

// The state to keep after a run: the pairs that ended equal. An operation that did not happen
// (failed, or left alone because a file changed meanwhile) and a held path keep their previous
// entries, so one failing path affects nothing but itself, and a deletion that failed is tried
// again rather than copied back.
SyncState next_state(const SyncPlan& plan, const std::vector<OperationResult>& results,
                     const SyncState* previous);

// True when a plan without operations leaves the previous state exactly as it was, so that a
// re-sync with nothing to do need not write it again.
bool state_unchanged(const SyncPlan& plan, const SyncState& previous);

}  // namespace trovalen::sync
