// The folders a set that keeps versions writes: one complete tree per run under the set's
// timestamp root, named by the run's start stamp, and the rule that thins them out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/config/config.h"

namespace trovalen {

// Where a set's snapshots and versions go, absolute: timestamp_dest, or "Timestamp_" + the
// destination's name beside the destination.
std::string snapshot_root(const BackupSet& set);

struct VersionFolder {
    std::string stamp;   // the folder's name without SNAPSHOT_IN_PROGRESS_SUFFIX
    std::string folder;  // absolute
    bool in_progress = false;
};

// The stamped folders under root, newest first (by stamp, "-2" after the plain one); other
// names are not versions and are left out. An absent root has none.
std::vector<VersionFolder> list_version_folders(const std::string& root);

// The run number a stamp ends with: 1 for a plain stamp, N for "-N".
int stamp_run(std::string_view stamp);

// The stamp as seconds of its own clock reading (local time, counted as if it had no offset):
// enough to tell ages and days apart. None when the text is not a stamp.
std::optional<std::int64_t> stamp_seconds(std::string_view stamp);

struct RetentionRule {
    VersionsKeep keep = VersionsKeep::all;
    int last = DEFAULT_VERSIONS_KEEP_LAST;
};

// Which of the complete versions to keep, given their stamps' seconds newest first and the
// clock's reading now in the same count. "smart": every version of the last 24 hours, the
// newest of each day for 30 days, of each week for 52 weeks and of each month before that;
// "last": the newest N; "all": every one. The newest is always kept.
std::vector<bool> versions_to_keep(const std::vector<std::int64_t>& newest_first, std::int64_t now,
                                   const RetentionRule& rule);

// Removes a folder with everything below it, its files on up to threads threads. Links are
// removed, never followed. The first failure is returned; the rest is still tried.
std::error_code remove_tree(const std::string& folder, int threads,
                            const std::atomic<bool>* cancel = nullptr);

}  // namespace trovalen
