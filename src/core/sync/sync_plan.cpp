#include "core/sync/sync_plan.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>

#include "core/fs/engine_constants.h"
#include "core/fs/tree_walk.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen::sync {

bool own_file(const std::string& name) {
    return is_engine_file_name(name);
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
    platform::FileStatus root_status;
    if (std::error_code error = platform::file_status(root, root_status, true)) {
        if (error != std::errc::no_such_file_or_directory && held != nullptr) {
            // Not missing, only unreadable: nothing on either side may be judged by it.
            held->push_back({std::string(), HoldReason::unreadable, error, {}});
        }
        return listing;
    }
    if (root_status.type != platform::EntryType::folder) {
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
    options.exclude = rules.exclude;

    std::mutex lock;  // for held and leftovers, which every walking thread adds to
    auto hold = [&](HeldPath path) {
        if (held != nullptr) {
            std::lock_guard guard(lock);
            held->push_back(std::move(path));
        }
    };
    auto add = [&](SideListing::Entries& out, const WalkFolder& folder,
                   const platform::DirEntry& entry) {
        if (own_file(entry.name)) {
            if (rules.leftovers != nullptr &&
                engine_file_kind(entry.name) == EngineFile::copy_temporary) {
                std::lock_guard guard(lock);
                rules.leftovers->push_back(platform::join_path(folder.path, entry.name));
            }
            return;
        }
        SideFile file;
        file.relative = platform::join_path(folder.mapped, entry.name);
        if (entry.name.find_first_of(platform::path_separators()) != std::string::npos) {
            // A share can list a name with a backslash, which a path here would split in two.
            hold({std::move(file.relative), HoldReason::separator, {}, entry.name});
            return;
        }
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
        out.emplace_back(std::move(key), std::move(file));
        if (rules.listed != nullptr) {
            rules.listed->fetch_add(1, std::memory_order_relaxed);
        }
    };

    // Listings of many small folders are bound by the system's per-call cost, which several
    // threads overlap; each gathers its own part, and the parts are put in key order together.
    const int threads = std::max(1, rules.threads);
    std::vector<SideListing::Entries> parts(static_cast<std::size_t>(threads));
    WalkFolder start;
    start.path = root;
    walk_tree_shared(start, options, threads, [&](int i) {
        SideListing::Entries* out = &parts[static_cast<std::size_t>(i)];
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
        if (rules.on_excluded) {
            hooks.on_excluded = [&rules](const WalkFolder& folder,
                                         const platform::DirEntry& entry) {
                rules.on_excluded(platform::join_path(folder.path, entry.name));
            };
        }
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
    std::size_t total = 0;
    for (const auto& part : parts) {
        total += part.size();
    }
    SideListing::Entries files;
    files.reserve(total);
    for (auto& part : parts) {
        files.insert(files.end(), std::make_move_iterator(part.begin()),
                     std::make_move_iterator(part.end()));
        SideListing::Entries().swap(part);  // its memory back before the next is moved
    }
    // Two names with one key are two files this side holds that the other cannot tell apart.
    SideListing::Entries colliding;
    listing =
        SideListing::from_entries(std::move(files), SideListing::Keep::first_seen, &colliding);
    for (auto& [key, file] : colliding) {
        hold({key, HoldReason::name_collision, {}, file.relative});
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

namespace {

FileTime shift_of(Side side, const PlanRules& rules) {
    return side == Side::a ? rules.shift_a : rules.shift_b;
}

// The side's time as its record would show it: a time-zone move of a FAT side taken off.
FileTime as_recorded(const SideFile& file, Side side, const PlanRules& rules) {
    return file.mtime - shift_of(side, rules);
}

// deleted_on_other_side with the state's record for the key already found (or null).
bool deleted_given_record(const SideFile& file, Side side, const SyncStateEntry* record,
                          const PlanRules& rules) {
    if (!rules.sync_deletions || rules.state == nullptr) {
        return false;
    }
    // Both sides must have held this very file, equal, when the last sync ended, and this side
    // must hold it unchanged; anything else (a moved or restored file, an earlier conflict
    // copy, a file that failed to copy, an edit) is new to the pair and is copied instead. The
    // record, not the last run's time, decides: an edit made while that sync ran, or a clock
    // that disagrees, cannot pass for an old file. The record holds the time this side showed,
    // so it is compared exactly: an edit a moment after the sync is an edit.
    if (record == nullptr || record->size != file.size) {
        return false;
    }
    FileTime recorded = side == Side::a ? record->a_mtime : record->b_mtime;
    return recorded == as_recorded(file, side, rules);
}

}  // namespace

bool deleted_on_other_side(const SideFile& file, Side side, const std::string& key,
                           const PlanRules& rules) {
    const SyncStateEntry* record = nullptr;
    if (rules.state != nullptr) {
        auto known = rules.state->files.find(key);
        if (known != rules.state->files.end()) {
            record = &known->second;
        }
    }
    return deleted_given_record(file, side, record, rules);
}

Decision decide(const SideFile* a, const SideFile* b, const SyncStateEntry* record,
                const PlanRules& rules) {
    if (a == nullptr || b == nullptr) {
        if (a == nullptr && b == nullptr) {
            return {};  // a record of a file gone from both sides: nothing to do, nothing kept
        }
        const Side side = a != nullptr ? Side::a : Side::b;
        const SideFile& file = a != nullptr ? *a : *b;
        return {deleted_given_record(file, side, record, rules) ? Action::remove : Action::copy,
                side};
    }
    const SideFile& fa = *a;
    const SideFile& fb = *b;
    auto same = [&] {
        return fa.size == fb.size && rules.same_contents &&
               rules.same_contents(platform::join_path(rules.a, fa.relative),
                                   platform::join_path(rules.b, fb.relative));
    };
    if (record == nullptr) {
        // No record: two versions that read alike are one; two that differ are both kept,
        // whatever their times say (a copy dated ahead, an edit in the second of a copy). The
        // newer one takes the path, A's on equal times.
        if ((fa.size == fb.size && distance(fa.mtime, fb.mtime) <= rules.tolerance) || same()) {
            return {Action::equal};
        }
        return {Action::conflict, fb.mtime > fa.mtime ? Side::b : Side::a};
    }
    const FileTime a_time = as_recorded(fa, Side::a, rules);
    const FileTime b_time = as_recorded(fb, Side::b, rules);
    bool a_changed = fa.size != record->size || a_time != record->a_mtime;
    bool b_changed = fb.size != record->size || b_time != record->b_mtime;
    if (!a_changed && !b_changed) {
        // Both as the last sync left them, equal then: their times merely read differently (a
        // FAT stick under another time offset, say). A record made within a coarse side's time
        // step is trusted only once the bytes agree.
        if (!record->unsure || same()) {
            return {Action::equal};
        }
        // The bytes differ: a side with coarse times was edited within its step. Its version
        // wins; where both (or neither) keep coarse times, both are kept.
        a_changed = rules.coarse_a || !rules.coarse_b;
        b_changed = rules.coarse_b || !rules.coarse_a;
    }
    if (a_changed && b_changed) {
        // The same bytes written on both sides are no conflict.
        if (same()) {
            return {Action::equal};
        }
        return {Action::conflict, fb.mtime > fa.mtime ? Side::b : Side::a};
    }
    const Side changed = a_changed ? Side::a : Side::b;
    const FileTime now = changed == Side::a ? a_time : b_time;
    const FileTime then = changed == Side::a ? record->a_mtime : record->b_mtime;
    if (now >= then) {
        // An edit on one side wins, whatever the other side's clock said; but a version on a
        // side with coarse times whose step is still open may be edited again, the same size,
        // without its time moving before the copy replaces it: it is set aside, not replaced.
        const bool open_step = changed == Side::a ? record_unsure(rules, 0, fb.mtime)
                                                  : record_unsure(rules, fa.mtime, 0);
        if (open_step) {
            return {Action::conflict, changed};
        }
        return {Action::copy, changed};
    }
    if (same()) {
        return {Action::equal};
    }
    // Older than its record: an older copy put in its place (a stick restored from a backup,
    // another stick at the same path). It never replaces the version the other side kept: that
    // one stays, and this one is set aside under a conflicted name.
    return {Action::conflict, other(changed), true};
}

SyncPlan build_plan(const SideListing& a, const SideListing& b, const PlanRules& rules,
                    const std::atomic<bool>& cancel) {
    SyncPlan plan;
    plan.files_a = a.size();
    plan.files_b = b.size();
    plan.equal.reserve(std::min(a.size(), b.size()));
    const SyncState* state = rules.state;

    // The decision for one key, as an operation (or an equal pair) of the plan.
    auto add = [&](const std::string& key, const SideFile* fa, const SideFile* fb,
                   const Decision& decision) {
        if (decision.action == Action::nothing) {
            return;
        }
        if (decision.action == Action::equal) {
            plan.equal.push_back(
                {key,
                 {fa->size, fa->mtime, fb->mtime, record_unsure(rules, fa->mtime, fb->mtime)}});
            return;
        }
        if (decision.older) {
            ++(decision.side == Side::a ? plan.older_b : plan.older_a);
        }
        const SideFile& source = decision.side == Side::a ? *fa : *fb;
        const SideFile* target = decision.side == Side::a ? fb : fa;
        SyncOperation op;
        op.kind = decision.action == Action::remove     ? OperationKind::remove
                  : decision.action == Action::conflict ? OperationKind::conflict
                                                        : OperationKind::copy;
        op.side = decision.side;
        op.key = key;
        op.source = platform::join_path(root_of(decision.side, rules), source.relative);
        op.relative = source.relative;
        op.source_mtime = source.mtime;
        if (op.kind == OperationKind::remove) {
            op.file_size = source.size;
        } else {
            // The target keeps the spelling its side lists it with.
            op.target = platform::join_path(root_of(other(decision.side), rules),
                                            target != nullptr ? target->relative : source.relative);
            op.size = source.size;
            if (target != nullptr) {
                op.target_size = target->size;
                op.target_mtime = target->mtime;
            }
        }
        plan.operations.push_back(std::move(op));
    };

    const bool any_held = !rules.held.empty();
    // Whether the plan counts what each side kept of the state's files (for the deletion guard,
    // and for the held paths, whose records carry over).
    const bool count_kept = state != nullptr && (any_held || rules.sync_deletions);
    if (count_kept) {
        plan.recorded = state->files.size();
    }
    auto kept = [&](const SideFile* file, Side side, FileTime recorded, std::int64_t size) {
        return file != nullptr && file->size == size && as_recorded(*file, side, rules) == recorded;
    };

    // The two listings and the state are all in key order: one pass over the three, each key
    // taken once from whichever of them hold it, gives the operations in key order too.
    static const SyncState NO_STATE;
    const auto& recorded = state != nullptr ? state->files : NO_STATE.files;
    auto in_a = a.begin();
    auto in_b = b.begin();
    auto in_state = recorded.begin();
    while (in_a != a.end() || in_b != b.end() || in_state != recorded.end()) {
        if (cancel.load(std::memory_order_relaxed)) {
            break;
        }
        const std::string* key = nullptr;
        for (const std::string* head :
             {in_a != a.end() ? &in_a->first : nullptr, in_b != b.end() ? &in_b->first : nullptr,
              in_state != recorded.end() ? &in_state->first : nullptr}) {
            if (head != nullptr && (key == nullptr || *head < *key)) {
                key = head;
            }
        }
        // The key lives in one of the three, which stay as they are while the heads move on.
        const std::string& current = *key;
        const SideFile* fa = nullptr;
        const SideFile* fb = nullptr;
        const SyncStateEntry* record = nullptr;
        if (in_a != a.end() && in_a->first == current) {
            fa = &(in_a++)->second;
        }
        if (in_b != b.end() && in_b->first == current) {
            fb = &(in_b++)->second;
        }
        if (in_state != recorded.end() && in_state->first == current) {
            record = &(in_state++)->second;
        }
        const bool held = any_held && is_held(current, rules.held);
        if (record != nullptr && count_kept) {
            if (held) {
                plan.held_keys.push_back(current);
                ++plan.kept_a;
                ++plan.kept_b;
            } else {
                plan.kept_a += kept(fa, Side::a, record->a_mtime, record->size) ? 1 : 0;
                plan.kept_b += kept(fb, Side::b, record->b_mtime, record->size) ? 1 : 0;
            }
        }
        if (!held) {
            add(current, fa, fb, decide(fa, fb, record, rules));
        }
    }
    return plan;
}

Result<void> check_pair(const std::string& a, const std::string& b) {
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
    if (!problem) {
        // A bind mount nests folders that neither their texts nor their links tell apart: the
        // folders themselves are compared, each with the other and its folders above.
        auto inside = [](const std::string& inner, const std::string& outer) {
            platform::FileIdentity target;
            if (platform::file_identity(outer, target)) {
                return false;
            }
            for (std::string at = inner; !at.empty();) {
                platform::FileIdentity here;
                if (!platform::file_identity(at, here) && here == target) {
                    return true;
                }
                const std::string parent = platform::parent_path(at);
                if (parent == at) {
                    break;
                }
                at = parent;
            }
            return false;
        };
        platform::FileIdentity ia;
        platform::FileIdentity ib;
        if (!platform::file_identity(a, ia) && !platform::file_identity(b, ib) && ia == ib) {
            problem = "the two folders are the same folder (" + a + " and " + b + ")";
        } else if (inside(b, a)) {
            problem = "the destination " + b + " lies inside the source " + a;
        } else if (inside(a, b)) {
            problem = "the source " + a + " lies inside the destination " + b;
        }
    }
    if (problem) {
        return fail(*problem +
                    "; two-way sync needs two separate folders, so nothing was changed.");
    }
    return {};
}

Result<void> check_deletions(const SyncPlan& plan, const PlanRules& rules) {
    if (!rules.sync_deletions) {
        return {};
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
        return {};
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
        return fail(
            "folder " + side_name(empty) + " (" + root_of(empty, rules) +
            ") is missing or empty, or was replaced: it holds " + std::to_string(kept) +
            " of the " + std::to_string(plan.recorded) +
            " files both folders held at the last sync. The files gone from it were not "
            "deleted from " +
            root_of(other(empty), rules) +
            ", so that a missing drive or a folder emptied by mistake cannot empty the other "
            "side; every copy was made. If they were removed on purpose, delete the files "
            "named here from " +
            root_of(other(empty), rules) +
            " yourself: each is unchanged since the last sync, so nothing else is lost.");
    }
    if (from_a + from_b < MASS_DELETION_MIN) {
        return {};
    }
    auto refuse = [&](Side side, std::size_t count, std::size_t total) {
        return fail(
            "the sync would delete " + std::to_string(count) + " of the " + std::to_string(total) +
            " files in folder " + side_name(side) + " (" + root_of(side, rules) +
            ") because they are gone from " + root_of(other(side), rules) +
            ". They were not deleted; every copy was made. If they were removed on purpose, "
            "delete the files named here from " +
            root_of(side, rules) +
            " yourself: each is unchanged since the last sync, so nothing else is lost; "
            "otherwise turn off \"Sync deletions\" for this set and sync, which copies them "
            "back.");
    };
    if (from_a * 2 > plan.files_a) {
        return refuse(Side::a, from_a, plan.files_a);
    }
    if (from_b * 2 > plan.files_b) {
        return refuse(Side::b, from_b, plan.files_b);
    }
    return {};
}

FileTime time_zone_shift(const SideListing& listing, const SyncState& state, Side side) {
    constexpr FileTime HOUR = 3600 * NS_PER_SECOND;
    // Too few files cannot tell a time-zone change from a few edits an hour later.
    constexpr std::size_t FILES_NEEDED = 3;
    // Files edited since (with their size kept) read off by other amounts; a time zone moves
    // all the others alike.
    std::map<FileTime, std::size_t> offs;
    std::size_t files = 0;
    auto in_state = state.files.begin();
    for (const auto& [key, file] : listing) {
        while (in_state != state.files.end() && in_state->first < key) {
            ++in_state;
        }
        if (in_state == state.files.end()) {
            break;
        }
        if (in_state->first != key || in_state->second.size != file.size) {
            continue;
        }
        const FileTime recorded =
            side == Side::a ? in_state->second.a_mtime : in_state->second.b_mtime;
        ++files;
        const FileTime off = file.mtime - recorded;
        if (off != 0 && off % HOUR == 0) {
            ++offs[off];
        }
    }
    for (const auto& [off, count] : offs) {
        if (count >= FILES_NEEDED && count * 4 >= files * 3) {
            return off;
        }
    }
    return 0;
}

bool record_unsure(const PlanRules& rules, FileTime a_mtime, FileTime b_mtime) {
    // The step (two seconds on FAT) and a second for a clock that is read a little late.
    constexpr FileTime OPEN = 3 * NS_PER_SECOND;
    return rules.now != 0 && ((rules.coarse_a && rules.now < a_mtime + OPEN) ||
                              (rules.coarse_b && rules.now < b_mtime + OPEN));
}

std::vector<std::string> copy_instead_of_deleting(SyncPlan& plan, Side side,
                                                  const PlanRules& rules) {
    std::vector<std::string> copied;
    for (auto& op : plan.operations) {
        if (op.kind == OperationKind::remove && op.side == side) {
            op.kind = OperationKind::copy;
            op.target = platform::join_path(root_of(other(side), rules), op.relative);
            op.size = op.file_size;
            copied.push_back(op.relative);
        }
    }
    return copied;
}

std::vector<std::string> hold_back_deletions(SyncPlan& plan) {
    std::vector<std::string> held;
    std::vector<SyncOperation> kept;
    kept.reserve(plan.operations.size());
    for (auto& op : plan.operations) {
        if (op.kind == OperationKind::remove) {
            held.push_back(op.relative);
            plan.held_keys.push_back(op.key);
        } else {
            kept.push_back(std::move(op));
        }
    }
    plan.operations = std::move(kept);
    std::sort(plan.held_keys.begin(), plan.held_keys.end());
    return held;
}

std::string conflicted_name(const std::string& path, int n) {
    std::size_t name_start = path.find_last_of(platform::path_separators());
    name_start = name_start == std::string::npos ? 0 : name_start + 1;
    std::size_t dot = path.rfind('.');
    bool has_extension = dot != std::string::npos && dot > name_start &&
                         path.find_first_not_of('.', name_start) < dot;
    const std::string mark = n <= 1 ? "-conflicted" : "-conflicted-" + std::to_string(n);
    if (!has_extension) {
        return path + mark;
    }
    return path.substr(0, dot) + mark + path.substr(dot);
}

bool state_unchanged(const SyncPlan& plan, const SyncState& previous) {
    if (!plan.operations.empty() || !plan.held_keys.empty() ||
        plan.equal.size() != previous.files.size()) {
        return false;
    }
    // Both in key order: equal when they agree entry by entry.
    auto known = previous.files.begin();
    for (const auto& pair : plan.equal) {
        if (known->first != pair.key || !(known->second == pair.entry)) {
            return false;
        }
        ++known;
    }
    return true;
}

SyncState next_state(const SyncPlan& plan, const std::vector<OperationResult>& results,
                     const SyncState* previous) {
    // The equal pairs, the held keys and the operations are each in key order, and no key is in
    // two of them: the new state is their merge.
    using Entries = SortedMap<SyncStateEntry>::Entries;
    auto previous_entry = [&](const std::string& key) -> const SyncStateEntry* {
        if (previous == nullptr) {
            return nullptr;
        }
        auto known = previous->files.find(key);
        return known == previous->files.end() ? nullptr : &known->second;
    };
    Entries carried;  // held paths and operations: usually few
    for (const auto& key : plan.held_keys) {
        if (const SyncStateEntry* entry = previous_entry(key)) {
            carried.emplace_back(key, *entry);
        }
    }
    Entries changed;
    for (std::size_t i = 0; i < plan.operations.size(); ++i) {
        const SyncOperation& op = plan.operations[i];
        const bool done = i < results.size() && results[i].done;
        if (!done) {
            // Failed or left alone: the old record stands, so nothing else is judged on it.
            if (const SyncStateEntry* entry = previous_entry(op.key)) {
                changed.emplace_back(op.key, *entry);
            }
            continue;
        }
        if (op.kind == OperationKind::remove) {
            continue;
        }
        SyncStateEntry entry;
        entry.size = op.size;
        entry.a_mtime = op.side == Side::a ? op.source_mtime : results[i].target_mtime;
        entry.b_mtime = op.side == Side::a ? results[i].target_mtime : op.source_mtime;
        entry.unsure = results[i].unsure;
        changed.emplace_back(op.key, entry);
    }
    Entries few;
    few.reserve(carried.size() + changed.size());
    std::merge(std::make_move_iterator(carried.begin()), std::make_move_iterator(carried.end()),
               std::make_move_iterator(changed.begin()), std::make_move_iterator(changed.end()),
               std::back_inserter(few),
               [](const auto& x, const auto& y) { return x.first < y.first; });
    Entries all;
    all.reserve(plan.equal.size() + few.size());
    auto next_few = few.begin();
    for (const auto& pair : plan.equal) {
        for (; next_few != few.end() && next_few->first < pair.key; ++next_few) {
            all.push_back(std::move(*next_few));
        }
        all.emplace_back(pair.key, pair.entry);
    }
    all.insert(all.end(), std::make_move_iterator(next_few), std::make_move_iterator(few.end()));
    SyncState state;
    state.files = SortedMap<SyncStateEntry>::from_entries(std::move(all));
    return state;
}

}  // namespace trovalen::sync
