#include "core/sync/sync_plan.h"

#include <algorithm>

#include "core/engine/engine_constants.h"
#include "core/engine/tree_walk.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen::sync {

namespace {

// Files the engine writes for itself: the destination index cache, and the temporary copies
// that a crash or a failed rename can leave behind. Syncing them would spread junk both ways.
bool own_file(const std::string& name) {
    return name == CACHE_FILENAME || name.ends_with(PART_SUFFIX);
}

const std::string& root_of(Side side, const PlanRules& rules) {
    return side == Side::a ? rules.a : rules.b;
}

Side other(Side side) {
    return side == Side::a ? Side::b : Side::a;
}

FileTime distance(FileTime x, FileTime y) {
    return x > y ? x - y : y - x;
}

std::string side_name(Side side) {
    return side == Side::a ? "A" : "B";
}

}  // namespace

bool file_system_folds_case() {
    return platform::folds_case();
}

std::string match_key(const std::string& relative, bool fold_case) {
    return fold_case ? platform::case_fold_path(relative) : relative;
}

SideListing list_side(const std::string& root, const ListRules& rules,
                      const std::atomic<bool>& cancel) {
    SideListing listing;
    if (!platform::is_directory(root)) {
        return listing;
    }
    WalkOptions options;
    options.skip = rules.skip_folders;
    options.skip_data_folder = false;  // the rules name every folder to leave out
    // Each subfolder maps to its path relative to the root, which is what the sides match on.
    options.map_folders = true;
    options.file_status = true;
    options.cancel_between_entries = false;
    options.cancel = &cancel;

    auto add = [&rules](SideListing& out, const WalkFolder& folder,
                        const platform::DirEntry& entry) {
        if (own_file(entry.name)) {
            return;
        }
        SideFile file;
        if (entry.type == platform::EntryType::file && entry.has_status) {
            file.mtime = entry.mtime;
            file.size = static_cast<std::int64_t>(entry.size);
        } else {
            // A link counts with its target's status; a link to a folder is neither entered
            // nor listed.
            platform::FileStatus status;
            if (platform::file_status(platform::join_path(folder.path, entry.name), status, true) ||
                status.type != platform::EntryType::file) {
                return;
            }
            file.mtime = status.mtime;
            file.size = static_cast<std::int64_t>(status.size);
        }
        file.relative = platform::join_path(folder.mapped, entry.name);
        std::string key = match_key(file.relative, rules.fold_case);
        out.emplace(std::move(key), std::move(file));
    };

    // Listings of many small folders are bound by the system's per-call cost, which several
    // threads overlap; each gathers its own part, and the parts are merged (the plan sorts).
    const int threads = std::max(1, rules.threads);
    std::vector<SideListing> parts(static_cast<std::size_t>(threads - 1));
    WalkFolder start;
    start.path = root;
    walk_tree_shared(start, options, threads, [&](int i) {
        SideListing* out = i == 0 ? &listing : &parts[static_cast<std::size_t>(i - 1)];
        WalkHooks hooks;
        hooks.on_file = [out, &add](const WalkFolder& folder, const platform::DirEntry& entry) {
            add(*out, folder, entry);
        };
        hooks.on_other = [out, &add](const WalkFolder& folder, const platform::DirEntry& entry) {
            if (entry.type == platform::EntryType::symlink) {
                add(*out, folder, entry);
            }
        };
        return hooks;
    });
    for (auto& part : parts) {
        listing.merge(part);
    }
    return listing;
}

bool deleted_on_other_side(const SideFile& file, Side side, const std::string& key,
                           const PlanRules& rules) {
    if (!rules.sync_deletions || !rules.last_run || rules.state == nullptr) {
        return false;
    }
    if (file.mtime > *rules.last_run + MTIME_TOLERANCE_NS) {
        return false;
    }
    // Both sides must have held this very file, equal, when the last sync ended; anything
    // else (a moved or restored file, an earlier conflict copy, a file that failed to copy)
    // is new to the pair and is copied instead.
    auto known = rules.state->files.find(key);
    if (known == rules.state->files.end() || known->second.size != file.size) {
        return false;
    }
    FileTime recorded = side == Side::a ? known->second.a_mtime : known->second.b_mtime;
    return distance(recorded, file.mtime) <= MTIME_TOLERANCE_NS;
}

SyncPlan build_plan(const SideListing& a, const SideListing& b, const PlanRules& rules,
                    const std::atomic<bool>& cancel) {
    SyncPlan plan;
    plan.files_a = a.size();
    plan.files_b = b.size();
    plan.equal.reserve(std::min(a.size(), b.size()));

    auto one_side = [&](const std::string& key, const SideFile& file, Side side) {
        SyncOperation op;
        op.side = side;
        op.key = key;
        op.source = platform::join_path(root_of(side, rules), file.relative);
        op.relative = file.relative;
        op.source_mtime = file.mtime;
        if (deleted_on_other_side(file, side, key, rules)) {
            op.kind = OperationKind::remove;
        } else {
            op.kind = OperationKind::copy;
            op.target = platform::join_path(root_of(other(side), rules), file.relative);
            op.size = file.size;
        }
        plan.operations.push_back(std::move(op));
    };

    auto both_sides = [&](const std::string& key, const SideFile& fa, const SideFile& fb) {
        if (distance(fa.mtime, fb.mtime) <= MTIME_TOLERANCE_NS && fa.size == fb.size) {
            plan.equal.push_back({key, {fa.size, fa.mtime, fb.mtime}});
            return;
        }
        const std::optional<FileTime>& last = rules.last_run;
        bool conflict =
            last && fa.mtime > *last + MTIME_TOLERANCE_NS && fb.mtime > *last + MTIME_TOLERANCE_NS;
        Side newer = fb.mtime > fa.mtime ? Side::b : Side::a;
        const SideFile& source = newer == Side::a ? fa : fb;
        const SideFile& target = newer == Side::a ? fb : fa;
        SyncOperation op;
        op.kind = conflict ? OperationKind::conflict : OperationKind::copy;
        op.side = newer;
        op.key = key;
        op.source = platform::join_path(root_of(newer, rules), source.relative);
        op.target = platform::join_path(root_of(other(newer), rules), target.relative);
        op.relative = source.relative;
        op.size = source.size;
        op.source_mtime = source.mtime;
        plan.operations.push_back(std::move(op));
    };

    // The maps are walked as they lie; only the operations, usually few, are put in order.
    for (const auto& [key, fa] : a) {
        if (cancel.load(std::memory_order_relaxed)) {
            break;
        }
        auto in_b = b.find(key);
        if (in_b == b.end()) {
            one_side(key, fa, Side::a);
        } else {
            both_sides(key, fa, in_b->second);
        }
    }
    for (const auto& [key, fb] : b) {
        if (cancel.load(std::memory_order_relaxed)) {
            break;
        }
        if (a.find(key) == a.end()) {
            one_side(key, fb, Side::b);
        }
    }
    std::sort(plan.operations.begin(), plan.operations.end(),
              [](const SyncOperation& x, const SyncOperation& y) { return x.key < y.key; });
    return plan;
}

std::optional<std::string> check_pair(const std::string& a, const std::string& b) {
    auto nested = [](const std::string& x, const std::string& y) -> std::optional<std::string> {
        std::string fx = platform::case_fold_path(x);
        std::string fy = platform::case_fold_path(y);
        if (fx == fy) {
            return "the two folders are the same folder (" + x + ")";
        }
        if (platform::relative_path(fy, fx)) {
            return "the destination " + y + " lies inside the source " + x;
        }
        if (platform::relative_path(fx, fy)) {
            return "the source " + x + " lies inside the destination " + y;
        }
        return std::nullopt;
    };
    std::optional<std::string> problem = nested(a, b);
    if (!problem) {
        // Links can nest folders that look apart by their text.
        std::string real_a;
        std::string real_b;
        if (!platform::resolve_final_path(a, real_a) && !platform::resolve_final_path(b, real_b)) {
            problem = nested(real_a, real_b);
        }
    }
    if (problem) {
        return *problem + "; two-way sync needs two separate folders, so nothing was changed.";
    }
    return std::nullopt;
}

std::optional<std::string> check_deletions(const SyncPlan& plan, const PlanRules& rules) {
    if (!rules.sync_deletions) {
        return std::nullopt;
    }
    std::size_t held = rules.state ? rules.state->files.size() : 0;
    if (held > 0 && (plan.files_a == 0 || plan.files_b == 0)) {
        Side empty = plan.files_a == 0 ? Side::a : Side::b;
        return "folder " + side_name(empty) + " (" + root_of(empty, rules) +
               ") is missing or empty, but both folders held " + std::to_string(held) +
               " files at the last sync. Nothing was deleted, so that a missing drive or a "
               "folder emptied by mistake cannot empty the other side. If the files were "
               "removed on purpose, remove them from " +
               root_of(other(empty), rules) + " as well and sync again.";
    }
    // Deleting A's file means it went from B, and the other way round.
    std::size_t from_a = 0;
    std::size_t from_b = 0;
    for (const auto& op : plan.operations) {
        if (op.kind == OperationKind::remove) {
            ++(op.side == Side::a ? from_a : from_b);
        }
    }
    if (from_a + from_b < MASS_DELETION_MIN) {
        return std::nullopt;
    }
    auto refuse = [&](Side side, std::size_t count, std::size_t total) {
        return "the sync would delete " + std::to_string(count) + " of the " +
               std::to_string(total) + " files in folder " + side_name(side) + " (" +
               root_of(side, rules) + ") because they are gone from " +
               root_of(other(side), rules) +
               ". Nothing was deleted. If they were removed on purpose, remove them from " +
               root_of(side, rules) +
               " as well and sync again; otherwise turn off \"Sync deletions\" for this set "
               "and sync, which copies them back.";
    };
    if (from_a * 2 > plan.files_a) {
        return refuse(Side::a, from_a, plan.files_a);
    }
    if (from_b * 2 > plan.files_b) {
        return refuse(Side::b, from_b, plan.files_b);
    }
    return std::nullopt;
}

std::string conflicted_name(const std::string& path) {
    std::size_t name_start = path.find_last_of(platform::path_separators());
    name_start = name_start == std::string::npos ? 0 : name_start + 1;
    std::size_t dot = path.rfind('.');
    bool has_extension = dot != std::string::npos && dot > name_start &&
                         path.find_first_not_of('.', name_start) < dot;
    if (!has_extension) {
        return path + "-conflicted";
    }
    return path.substr(0, dot) + "-conflicted" + path.substr(dot);
}

bool state_unchanged(const SyncPlan& plan, const SyncState& previous) {
    if (!plan.operations.empty() || plan.equal.size() != previous.files.size()) {
        return false;
    }
    for (const auto& pair : plan.equal) {
        auto known = previous.files.find(pair.key);
        if (known == previous.files.end() || !(known->second == pair.entry)) {
            return false;
        }
    }
    return true;
}

SyncState next_state(const SyncPlan& plan, const std::vector<OperationResult>& results,
                     const SyncState* previous) {
    SyncState state;
    state.files.reserve(plan.equal.size() + plan.operations.size());
    for (const auto& pair : plan.equal) {
        state.files.emplace(pair.key, pair.entry);
    }
    for (std::size_t i = 0; i < plan.operations.size() && i < results.size(); ++i) {
        const SyncOperation& op = plan.operations[i];
        const OperationResult& result = results[i];
        if (op.kind == OperationKind::remove) {
            if (!result.done && previous != nullptr) {
                auto known = previous->files.find(op.key);
                if (known != previous->files.end()) {
                    state.files[op.key] = known->second;
                }
            }
            continue;
        }
        if (!result.done) {
            continue;
        }
        SyncStateEntry entry;
        entry.size = op.size;
        entry.a_mtime = op.side == Side::a ? op.source_mtime : result.target_mtime;
        entry.b_mtime = op.side == Side::a ? result.target_mtime : op.source_mtime;
        state.files[op.key] = entry;
    }
    return state;
}

}  // namespace trovalen::sync
