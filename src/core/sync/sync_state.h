// What two-way sync remembers about a folder pair between runs.
//
// After a sync, the state lists every relative path that both folders held, equal, when the run
// ended. A file found on one side only may be taken as deleted on the other side only when the
// state shows both sides held it; without that evidence sync copies instead of deleting, so a
// lost or damaged state can only cause extra copies, never a deletion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/common/hex.h"  // fnv1a_64, which names the pair's files
#include "core/common/result.h"
#include "core/sync/sorted_map.h"
#include "platform/file_time.h"

namespace trovalen {

struct SyncStateEntry {
    std::int64_t size = 0;
    platform::FileTime a_mtime = 0;  // the file's time in folder A when the run ended
    platform::FileTime b_mtime = 0;  // and in folder B
    // Recorded within the time step of a side that keeps coarse times (FAT, exFAT): an edit of
    // the same size in the rest of that step would read as this record, so the next sync
    // compares the bytes before it trusts it.
    bool unsure = false;

    bool operator==(const SyncStateEntry&) const = default;
};

struct SyncState {
    // Keyed by the path relative to the pair's folders, spelled as sync matches the two sides
    // (letter case folded where the file system ignores it), in the order of the keys, which
    // is also the order of the file.
    sync::SortedMap<SyncStateEntry> files;
    // The ids the two folders held (SYNC_ID_FILENAME) when the state was written; empty when
    // not known.
    std::string a_id;
    std::string b_id;
};

// The folder that holds the state of every pair: the data folder's "sync_state".
std::string sync_state_dir();

// The state file of the pair (a, b) inside state_dir: a 64-bit FNV-1a hash of the two
// case-folded, normalised paths, in hexadecimal, with ".json". A and B swapped is another pair.
std::string sync_state_file(const std::string& a, const std::string& b,
                            const std::string& state_dir = sync_state_dir());

// The pair's state, or nullopt when the file is missing, damaged or written for another pair.
// in_key_order, when given, tells whether the file held its rows in key order, as it is
// written; one in another order is read all the same, at the cost of a sort.
std::optional<SyncState> load_sync_state(const std::string& file, const std::string& a,
                                         const std::string& b, bool* in_key_order = nullptr);

// Writes the state through a temporary file and one replacing rename, creating the folder.
std::error_code save_sync_state(const std::string& file, const std::string& a, const std::string& b,
                                const SyncState& state);

// Beside the state, while a run goes: each pair the run has made equal, and each path it has
// removed from both sides, as it happens (in batches), so that a run killed before it saved
// the state leaves records of what it did. The state file's name with ".journal".
std::string sync_journal_file(const std::string& state_file);

// One journal row: the pair's new record, or nullopt for a path now gone from both sides.
using JournalRow = std::pair<std::string, std::optional<SyncStateEntry>>;

// Appends rows to the journal, creating it.
std::error_code append_sync_journal(const std::string& journal,
                                    const std::vector<JournalRow>& rows);

// The journal's rows laid over state (an empty state when there was none), in their order; a
// row cut short by a kill ends it. False when there is no journal.
bool apply_sync_journal(const std::string& journal, std::optional<SyncState>& state);

// Refuses a pair that synced before (its state or its journal is there) when one of its two
// folders is not there: an unplugged drive or an unmounted share far more often than a folder
// to start anew, which a run would otherwise make and fill from the other side. A first sync
// may still make B.
Result<void> check_sides_there(const std::string& a, const std::string& b,
                               const std::string& state_dir = sync_state_dir());
}  // namespace trovalen
