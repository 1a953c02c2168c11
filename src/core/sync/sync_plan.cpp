#include "core/sync/sync_plan.h"

#include <algorithm>
#include <mutex>

#include "core/engine/engine_constants.h"
#include "core/engine/tree_walk.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen::sync {

bool own_file(const std::string& name) {
    return name == CACHE_FILENAME || name.ends_with(SYNC_PART_SUFFIX);
}

namespace {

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
    return fold_case ? platform::fold_letter_case(relative) : relative;
}

SideListing list_side(const std::string& root, const ListRules& rules,
                      const std::atomic<bool>& cancel, std::vector<HeldPath>* held) {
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

    std::mutex lock;  // for held and leftovers, which every walking thread adds to
    auto hold = [&](HeldPath path) {
        if (held != nullptr) {
            std::lock_guard guard(lock);
            held->push_back(std::move(path));
        }
    };
    auto add = [&](SideListing& out, const WalkFolder& folder, const platform::DirEntry& entry) {
        if (own_file(entry.name)) {
            if (rules.leftovers != nullptr && entry.name.ends_with(SYNC_PART_SUFFIX)) {
                std::lock_guard guard(lock);
                rules.leftovers->push_back(platform::join_path(folder.path, entry.name));
            }
            return;
        }
        SideFile file;
        file.relative = platform::join_path(folder.mapped, entry.name);
        if (entry.has_status) {
            file.mtime = entry.mtime;
            file.size = static_cast<std::int64_t>(entry.size);
        } else {
            platform::FileStatus status;
            if (std::error_code error = platform::file_status(
                    platform::join_path(folder.path, entry.name), status, false);
                error || status.type != platform::EntryType::file) {
                // Not gone: only unknown, so neither side's copy may be touched.
                hold({std::move(file.relative),
                      HoldReason::unreadable,
                      error ? error : std::make_error_code(std::errc::io_error),
                      {}});
                return;
            }
            file.mtime = status.mtime;
            file.size = static_cast<std::int64_t>(status.size);
        }
        std::string key = match_key(file.relative, rules.fold_case);
        auto [at, added] = out.try_emplace(std::move(key), std::move(file));
        if (!added) {
            hold({at->first, HoldReason::name_collision, {}, file.relative});
        }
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
        hooks.on_folder = [&hold](const WalkFolder& folder, const FolderListing& result) {
            if (result.error) {
                // Its files are not gone: nothing below it may be deleted or written this time.
                hold({folder.mapped, HoldReason::unreadable, result.error, {}});
            }
        };
        hooks.on_file = [out, &add](const WalkFolder& folder, const platform::DirEntry& entry) {
            add(*out, folder, entry);
        };
        hooks.on_other = [&hold](const WalkFolder& folder, const platform::DirEntry& entry) {
            // Links are neither followed nor replaced; an entry of unknown type may be anything.
            const bool link = entry.type == platform::EntryType::symlink;
            if (link || entry.type == platform::EntryType::unknown) {
                hold({platform::join_path(folder.mapped, entry.name),
                      link ? HoldReason::link : HoldReason::unreadable,
                      link ? std::error_code() : std::make_error_code(std::errc::io_error),
                      {}});
            }
        };
        return hooks;
    });
    for (auto& part : parts) {
        listing.merge(part);
        // What merge leaves behind is a key another thread found too.
        for (auto& [key, file] : part) {
            hold({key, HoldReason::name_collision, {}, file.relative});
        }
    }
    return listing;
}

bool is_held(const std::string& key, const std::unordered_set<std::string>& held) {
    if (held.empty()) {
        return false;
    }
    if (held.count(key) != 0 || held.count(std::string()) != 0) {
        return true;
    }
    const char separator = platform::path_separator();
    for (std::size_t at = key.find(separator); at != std::string::npos;
         at = key.find(separator, at + 1)) {
        if (held.count(key.substr(0, at)) != 0) {
            return true;
        }
    }
    return false;
}

bool deleted_on_other_side(const SideFile& file, Side side, const std::string& key,
                           const PlanRules& rules) {
    if (!rules.sync_deletions || !rules.last_run || rules.state == nullptr) {
        return false;
    }
    // Both sides must have held this very file, equal, when the last sync ended, and this side
    // must hold it unchanged; anything else (a moved or restored file, an earlier conflict
    // copy, a file that failed to copy, an edit) is new to the pair and is copied instead. The
    // record, not the last run's time, decides: an edit made while that sync ran, or a clock
    // that disagrees, cannot pass for an old file.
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
    const SyncState* state = rules.state;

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
        Side newer = fb.mtime > fa.mtime ? Side::b : Side::a;
        bool conflict = false;
        const SyncStateEntry* record = nullptr;
        if (state != nullptr) {
            auto known = state->files.find(key);
            if (known != state->files.end()) {
                record = &known->second;
            }
        }
        if (record != nullptr) {
            const bool a_changed =
                fa.size != record->size || distance(fa.mtime, record->a_mtime) > MTIME_TOLERANCE_NS;
            const bool b_changed =
                fb.size != record->size || distance(fb.mtime, record->b_mtime) > MTIME_TOLERANCE_NS;
            if (!a_changed && !b_changed) {
                // Both as the last sync left them, equal then: their times merely read
                // differently (a FAT stick under another time offset, say).
                plan.equal.push_back({key, {fa.size, fa.mtime, fb.mtime}});
                return;
            }
            conflict = a_changed && b_changed;
            if (!conflict) {
                // The changed side wins, whatever its clock said.
                newer = a_changed ? Side::a : Side::b;
            }
        } else {
            const std::optional<FileTime>& last = rules.last_run;
            conflict = last && fa.mtime > *last + MTIME_TOLERANCE_NS &&
                       fb.mtime > *last + MTIME_TOLERANCE_NS;
        }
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
        op.target_size = target.size;
        op.target_mtime = target.mtime;
        plan.operations.push_back(std::move(op));
    };

    const bool any_held = !rules.held.empty();
    // The maps are walked as they lie; only the operations, usually few, are put in order.
    for (const auto& [key, fa] : a) {
        if (cancel.load(std::memory_order_relaxed)) {
            break;
        }
        if (any_held && is_held(key, rules.held)) {
            continue;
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
        if (any_held && is_held(key, rules.held)) {
            continue;
        }
        if (a.find(key) == a.end()) {
            one_side(key, fb, Side::b);
        }
    }
    if (state != nullptr && (any_held || rules.sync_deletions)) {
        plan.recorded = state->files.size();
        auto kept = [](const SideListing& side, const std::string& key, FileTime recorded,
                       std::int64_t size) {
            auto found = side.find(key);
            return found != side.end() && found->second.size == size &&
                   distance(found->second.mtime, recorded) <= MTIME_TOLERANCE_NS;
        };
        for (const auto& [key, record] : state->files) {
            if (any_held && is_held(key, rules.held)) {
                plan.held_keys.push_back(key);
                ++plan.kept_a;
                ++plan.kept_b;
                continue;
            }
            plan.kept_a += kept(a, key, record.a_mtime, record.size) ? 1 : 0;
            plan.kept_b += kept(b, key, record.b_mtime, record.size) ? 1 : 0;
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
    // Deleting A's file means it went from B, and the other way round.
    std::size_t from_a = 0;
    std::size_t from_b = 0;
    for (const auto& op : plan.operations) {
        if (op.kind == OperationKind::remove) {
            ++(op.side == Side::a ? from_a : from_b);
        }
    }
    if (from_a + from_b == 0) {
        return std::nullopt;
    }
    // A side that holds none, or hardly any, of the files it held at the last sync is a
    // missing drive, a replaced stick or a folder emptied by mistake far more often than a
    // deliberate deletion, however few files the pair has.
    auto replaced = [&](std::size_t kept) {
        return plan.recorded > 0 && kept * 10 <= plan.recorded;
    };
    const bool a_replaced = from_b > 0 && replaced(plan.kept_a);
    if (a_replaced || (from_a > 0 && replaced(plan.kept_b))) {
        Side empty = a_replaced ? Side::a : Side::b;
        std::size_t kept = a_replaced ? plan.kept_a : plan.kept_b;
        return "folder " + side_name(empty) + " (" + root_of(empty, rules) +
               ") is missing or empty, or was replaced: it holds " + std::to_string(kept) +
               " of the " + std::to_string(plan.recorded) +
               " files both folders held at the last sync. Nothing was deleted, so that a "
               "missing drive or a folder emptied by mistake cannot empty the other side. If "
               "the files were removed on purpose, remove them from " +
               root_of(other(empty), rules) + " as well and sync again.";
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
    if (!plan.operations.empty() || !plan.held_keys.empty() ||
        plan.equal.size() != previous.files.size()) {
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
    state.files.reserve(plan.equal.size() + plan.operations.size() + plan.held_keys.size());
    for (const auto& pair : plan.equal) {
        state.files.emplace(pair.key, pair.entry);
    }
    auto keep_previous = [&](const std::string& key) {
        if (previous == nullptr) {
            return;
        }
        auto known = previous->files.find(key);
        if (known != previous->files.end()) {
            state.files[key] = known->second;
        }
    };
    for (const auto& key : plan.held_keys) {
        keep_previous(key);
    }
    for (std::size_t i = 0; i < plan.operations.size(); ++i) {
        const SyncOperation& op = plan.operations[i];
        const bool done = i < results.size() && results[i].done;
        if (!done) {
            keep_previous(op.key);
            continue;
        }
        if (op.kind == OperationKind::remove) {
            continue;
        }
        SyncStateEntry entry;
        entry.size = op.size;
        entry.a_mtime = op.side == Side::a ? op.source_mtime : results[i].target_mtime;
        entry.b_mtime = op.side == Side::a ? results[i].target_mtime : op.source_mtime;
        state.files[op.key] = entry;
    }
    return state;
}

}  // namespace trovalen::sync
