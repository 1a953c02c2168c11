#include <string>
#include <thread>

#include "core/common/date_time.h"
#include "core/engine/data_folder.h"
#include "core/engine/engine_constants.h"
#include "core/engine/file_ops.h"
#include "core/sync/sync_plan.h"
#include "core/sync/sync_run.h"
#include "core/sync/sync_state.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "platform/paths.h"

namespace trovalen {

namespace {

using sync::SyncOperation;

constexpr const char* LOCKED_HINT = " \u2014 file may be locked by OneDrive or another application";
constexpr int LIST_THREADS = 4;  // per side

// Everything a sync run decides before it touches a file.
struct Prepared {
    std::string a;
    std::string b;
    std::string state_file;
    std::optional<SyncState> state;
    bool state_in_key_order = false;  // as it is written; one in another order is written anew
    sync::SyncPlan plan;
    // Paths each side's listing held back, reported once the run reports errors.
    std::vector<sync::HeldPath> held_a;
    std::vector<sync::HeldPath> held_b;
    std::vector<std::string> leftovers_a;  // sync's own temporary files from an earlier run
    std::vector<std::string> leftovers_b;
};

class ScanFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::optional<platform::FileTime> last_run_time(const BackupSet& set) {
    std::optional<LocalDateTime> when = parse_iso(set.last_run);
    if (!when) {
        return std::nullopt;
    }
    platform::CivilTime civil;
    civil.year = when->year;
    civil.month = when->month;
    civil.day = when->day;
    civil.hour = when->hour;
    civil.minute = when->minute;
    civil.second = when->second;
    civil.microsecond = when->microsecond;
    return platform::from_local_time(civil);
}

// The folder as an absolute path, so that the pair's state and the nesting test do not depend
// on the folder the program was started in.
std::string absolute(const std::string& path) {
    return platform::absolute_path(path);
}

sync::PlanRules plan_rules(const Prepared& prepared, const BackupSet& set,
                           std::optional<platform::FileTime> last_run) {
    sync::PlanRules rules;
    rules.a = prepared.a;
    rules.b = prepared.b;
    rules.sync_deletions = set.sync_deletions;
    rules.last_run = last_run;
    rules.state = prepared.state ? &*prepared.state : nullptr;
    return rules;
}

// Builds the plan. Throws ScanFailure with the text that follows "Sync scan failed: ". When
// the cancel flag is set the plan is whatever was built so far. Writes nothing when dry.
// Patterns leave an entry out of both sides alike, under the pair's one case rule: a name one
// side would match and the other not would look deleted there.
std::optional<ExcludePatterns> pair_patterns(const BackupSet& set, bool fold_case) {
    if (set.exclude.empty()) {
        return std::nullopt;
    }
    PatternFault fault;
    std::optional<ExcludePatterns> patterns = ExcludePatterns::compile(
        set.exclude, &fault,
        fold_case ? +[](std::string_view text) { return platform::fold_letter_case(text); }
                  : ExcludePatterns::Fold{});
    if (!patterns) {
        throw ScanFailure(fault.text());
    }
    if (patterns->empty()) {
        return std::nullopt;
    }
    return patterns;
}

// Takes out of the previous state every file the patterns now leave out: a pattern added
// since the last sync makes those files invisible, neither deleted on the side that still
// has them nor kept in the state. True when anything was taken out.
bool forget_excluded(SyncState& state, const ExcludePatterns& patterns) {
    sync::SortedMap<SyncStateEntry>::Entries kept;
    kept.reserve(state.files.size());
    bool dropped = false;
    for (const auto& entry : state.files) {
        if (patterns.excluded_path(entry.first, false, platform::path_separators())) {
            dropped = true;
        } else {
            kept.push_back(entry);
        }
    }
    if (dropped) {
        state.files = sync::SortedMap<SyncStateEntry>::from_entries(std::move(kept));
    }
    return dropped;
}

Prepared prepare(const BackupSet& set, const std::string& destination,
                 const std::atomic<bool>& cancel, bool dry,
                 const std::function<void(const std::string&)>& on_left_out = {}) {
    if (set.sources.empty()) {
        throw ScanFailure("No source folder defined for sync.");
    }
    Prepared prepared;
    prepared.a = absolute(set.sources.front());
    prepared.b = absolute(destination);
    if (std::optional<std::string> refusal = sync::check_pair(prepared.a, prepared.b)) {
        throw ScanFailure(*refusal);
    }
    std::optional<platform::FileTime> last_run = last_run_time(set);
    prepared.state_file = sync_state_file(prepared.a, prepared.b);

    sync::ListRules list_rules;
    list_rules.skip_folders = {app_data_dir()};
    // A pair is matched without regard to case when either side ignores it: two names that
    // differ only in case are one file there, and must be one key here.
    const bool system_folds = sync::file_system_folds_case();
    list_rules.fold_case = platform::folder_folds_case(prepared.a, !dry).value_or(system_folds) ||
                           platform::folder_folds_case(prepared.b, !dry).value_or(system_folds);
    list_rules.threads = LIST_THREADS;
    const std::optional<ExcludePatterns> patterns = pair_patterns(set, list_rules.fold_case);
    list_rules.exclude = patterns ? &*patterns : nullptr;
    list_rules.on_excluded = on_left_out;
    // The two sides usually sit on different disks, and the state is a third file: reading
    // all three at once is what makes a re-sync with few changes quick.
    sync::SideListing listing_a;
    sync::SideListing listing_b;
    {
        // Joined when the block ends, also when starting the second thread fails.
        std::jthread lister([&] {
            sync::ListRules rules_b = list_rules;
            rules_b.leftovers = &prepared.leftovers_b;
            listing_b = sync::list_side(prepared.b, rules_b, cancel, &prepared.held_b);
        });
        std::jthread loader([&] {
            prepared.state = load_sync_state(prepared.state_file, prepared.a, prepared.b,
                                             &prepared.state_in_key_order);
        });
        sync::ListRules rules_a = list_rules;
        rules_a.leftovers = &prepared.leftovers_a;
        listing_a = sync::list_side(prepared.a, rules_a, cancel, &prepared.held_a);
    }
    if (cancel.load()) {
        return prepared;
    }
    if (patterns && prepared.state && forget_excluded(*prepared.state, *patterns)) {
        prepared.state_in_key_order = false;  // written anew without them
    }

    sync::PlanRules rules = plan_rules(prepared, set, last_run);
    for (const auto* held : {&prepared.held_a, &prepared.held_b}) {
        for (const auto& path : *held) {
            rules.held.insert(sync::match_key(path.relative, list_rules.fold_case));
        }
    }
    prepared.plan = sync::build_plan(listing_a, listing_b, rules, cancel);
    if (cancel.load()) {
        return prepared;
    }
    if (std::optional<std::string> refusal = sync::check_deletions(prepared.plan, rules)) {
        throw ScanFailure(*refusal);
    }
    if (!dry && !platform::is_directory(prepared.b)) {
        if (std::error_code error = platform::create_directories(prepared.b)) {
            throw ScanFailure("cannot create folder " + prepared.b + ": " + error.message());
        }
    }
    return prepared;
}

// After a copy: the target holds the scanned source when its size and time match.
sync::OperationResult verify_copy(const SyncOperation& op) {
    platform::FileStatus status;
    if (platform::file_status(op.target, status, true) ||
        static_cast<std::int64_t>(status.size) != op.size) {
        return {};
    }
    platform::FileTime gap = status.mtime > op.source_mtime ? status.mtime - op.source_mtime
                                                            : op.source_mtime - status.mtime;
    if (gap > MTIME_TOLERANCE_NS) {
        return {};
    }
    return {true, status.mtime};
}

CopyChecks checks_for(const SyncOperation& op) {
    CopyChecks checks;
    checks.source = FileAsSeen{op.size, op.source_mtime};
    checks.target = true;
    if (op.target_size) {
        checks.target_file = FileAsSeen{*op.target_size, op.target_mtime};
    }
    return checks;
}

// Unreadable folders and names that collide are errors of their own; links are left alone
// without a word, as one-way runs leave them.
void report_held(RunContext& c, const std::string& root, const char* side,
                 const std::vector<sync::HeldPath>& held) {
    for (const auto& path : held) {
        const std::string full =
            path.relative.empty() ? root : platform::join_path(root, path.relative);
        if (path.reason == sync::HoldReason::unreadable) {
            c.report_file_error(full, error_kind(path.error),
                                path.error.message() + ": '" + full +
                                    "'; nothing below it was changed on either side");
        } else if (path.reason == sync::HoldReason::name_collision) {
            c.report_file_error(
                platform::join_path(root, path.other_name), ErrorKind::file_exists,
                "'" + path.other_name + "' and another name in folder " + side + " (" + root +
                    ") differ only in letter case, which the other folder cannot tell apart; "
                    "neither is synced until one of them is renamed");
        }
    }
}

std::string destination_of(const RunContext& context) {
    return context.dest().empty() ? context.set().destination : context.dest();
}

}  // namespace

bool SyncRun::plan(std::vector<PlannedOperation>& operations, std::string& error) {
    try {
        Prepared prepared =
            prepare(_context.set(), destination_of(_context), _context.cancel_flag(), true,
                    _context.collecting_left_out()
                        ? std::function<void(const std::string&)>(
                              [this](const std::string& path) { _context.note_left_out(path); })
                        : std::function<void(const std::string&)>());
        if (_context.cancelled()) {
            error = RunContext::SCAN_CANCELLED;
            return false;
        }
        operations.clear();
        operations.reserve(prepared.plan.operations.size());
        for (const auto& op : prepared.plan.operations) {
            operations.push_back({op.kind, op.source, op.target, op.size});
        }
        return true;
    } catch (const std::exception& failure) {
        error = std::string("Sync scan failed: ") + failure.what();
        return false;
    }
}

void SyncRun::run() {
    RunContext& c = _context;
    c.update([](ProgressInfo& p) { p.phase = RunPhase::scanning; });
    c.emit_progress();

    Prepared prepared;
    if (!c.scan_step("Sync scan failed: ", [&] {
            prepared = prepare(c.set(), destination_of(c), c.cancel_flag(), c.preview());
        })) {
        return;
    }

    const std::vector<SyncOperation>& ops = prepared.plan.operations;
    std::int64_t bytes_total = 0;
    for (const auto& op : ops) {
        bytes_total += op.size;
    }
    c.begin_copy_phase(static_cast<std::int64_t>(ops.size()), bytes_total);
    report_held(c, prepared.a, "A", prepared.held_a);
    report_held(c, prepared.b, "B", prepared.held_b);
    if (!c.preview()) {
        // Copies a killed or failed run left half written; nothing else has these names.
        for (const auto* leftovers : {&prepared.leftovers_a, &prepared.leftovers_b}) {
            for (const auto& path : *leftovers) {
                platform::remove_quietly(path);
            }
        }
    }

    std::vector<sync::OperationResult> results(ops.size());
    auto save_state = [&] {
        if (c.preview()) {
            return;
        }
        if (prepared.state && prepared.state_in_key_order &&
            sync::state_unchanged(prepared.plan, *prepared.state)) {
            return;  // nothing changed: spare the disk a flushed write
        }
        SyncState next =
            sync::next_state(prepared.plan, results, prepared.state ? &*prepared.state : nullptr);
        if (std::error_code error =
                save_sync_state(prepared.state_file, prepared.a, prepared.b, next)) {
            c.log_error(prepared.state_file, error_kind(error), error.message());
        }
    };
    auto end_cancelled = [&] {
        save_state();
        c.update([](ProgressInfo& p) { p.phase = RunPhase::cancelled; });
        c.emit_progress();
        c.complete(false, "Sync cancelled.");
    };

    // Copies first, so that no deletion or conflict runs before every new file has a second
    // home.
    std::vector<std::size_t> copies;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (ops[i].kind == OperationKind::copy) {
            copies.push_back(i);
        }
    }
    if (c.copy_threads() > 1 && copies.size() > 1) {
        std::vector<CopyEntry> entries;
        entries.reserve(copies.size());
        for (std::size_t i : copies) {
            entries.push_back({ops[i].source, ops[i].target, ops[i].size, checks_for(ops[i]),
                               COPY_TEMPORARY_SUFFIX});
        }
        // When no copy failed and nothing was cancelled, every copy went through; otherwise
        // each target is checked.
        const bool all_copied = c.copy_parallel(entries) == 0 && !c.cancelled();
        for (std::size_t i : copies) {
            results[i] =
                all_copied ? sync::OperationResult{true, ops[i].source_mtime} : verify_copy(ops[i]);
        }
    } else {
        for (std::size_t i : copies) {
            if (c.cancelled()) {
                break;
            }
            const SyncOperation& op = ops[i];
            c.update([&](ProgressInfo& p) { p.current_file = op.source; });
            c.emit_progress();
            try {
                c.make_parent(op.target);
                if (!c.copy(op.source, op.target, true, checks_for(op), COPY_TEMPORARY_SUFFIX)) {
                    break;
                }
                // The copy carries the source's time, so the pair is equal from here on.
                results[i] = {true, op.source_mtime};
                c.count_done(op.size);
                c.emit_progress();
            } catch (const std::exception& failure) {
                c.report_file_error(op.source, failure_kind(failure), failure.what());
            }
        }
    }
    if (c.cancelled()) {
        end_cancelled();
        return;
    }

    std::int64_t deleted = 0;
    std::int64_t resolved = 0;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const SyncOperation& op = ops[i];
        if (op.kind == OperationKind::copy) {
            continue;
        }
        if (c.cancelled()) {
            end_cancelled();
            return;
        }
        if (op.kind == OperationKind::remove) {
            c.update([&](ProgressInfo& p) {
                p.current_file = "[DEL] " + platform::file_name(op.source);
            });
            c.emit_progress();
            bool gone = false;
            try {
                platform::FileStatus status;
                if (!platform::file_status(op.source, status, true) &&
                    status.mtime != op.source_mtime) {
                    // Changed since the scan: the user is working on it, so it is no longer
                    // the file the other side dropped. The next sync copies it instead.
                    continue;
                }
                if (!platform::file_status(op.source, status, false)) {
                    remove_with_retry(op.source);
                }
                gone = true;
            } catch (const FileError& failure) {
                if (failure.kind() == ErrorKind::file_not_found) {
                    gone = true;  // removed by someone else meanwhile: what was wanted
                } else if (failure.kind() == ErrorKind::permission) {
                    c.report_file_error(op.source, failure.kind(),
                                        std::string(failure.what()) + LOCKED_HINT);
                } else {
                    c.report_file_error(op.source, failure.kind(), failure.what());
                }
            }
            if (gone) {
                results[i].done = true;
                ++deleted;
                c.count_done(0);
                c.emit_progress();
            }
            continue;
        }

        c.update([&](ProgressInfo& p) {
            p.current_file = "[CONFLICT] " + platform::file_name(op.source);
        });
        c.emit_progress();
        try {
            // The older version goes aside under a name that must still be free: an earlier
            // conflict copy there is never replaced. An edit made to it since the scan is
            // left for the next sync to weigh.
            CopyChecks checks = checks_for(op);
            platform::FileStatus target;
            if (platform::file_status(op.target, target, false) ||
                static_cast<std::int64_t>(target.size) != op.target_size.value_or(-1) ||
                target.mtime != op.target_mtime) {
                throw FileError(ErrorKind::os,
                                std::make_error_code(std::errc::resource_unavailable_try_again),
                                "'" + op.target +
                                    "' changed after the scan; it was left as it is, for the "
                                    "next run to compare again");
            }
            checks.target_file.reset();  // the copy lands where the older version was
            std::string aside = sync::conflicted_name(op.target);
            if (std::error_code error = platform::rename_no_replace(op.target, aside)) {
                throw FileError(error,
                                error.message() + ": '" + op.target + "' -> '" + aside + "'");
            }
            c.make_parent(op.target);
            if (!c.copy(op.source, op.target, true, checks, COPY_TEMPORARY_SUFFIX)) {
                end_cancelled();
                return;
            }
            results[i] = verify_copy(op);
            ++resolved;
            c.count_done(op.size);
            c.emit_progress();
        } catch (const std::exception& failure) {
            c.report_file_error(op.source, failure_kind(failure), failure.what());
        }
    }

    if (!c.snapshot_dir().empty() && !c.cancelled() && !c.preview()) {
        for (const auto& op : ops) {
            if (op.kind != OperationKind::copy) {
                continue;
            }
            try {
                std::string snapshot = platform::join_path(c.claim_snapshot_dir(), op.relative);
                c.make_parent(snapshot);
                c.copy(op.source, snapshot, false);
            } catch (const std::exception& failure) {
                c.report_file_error(op.source, failure_kind(failure), failure.what());
            }
        }
        c.complete_snapshot();
    }

    c.flush_written({prepared.a});
    save_state();
    const double elapsed = c.copy_elapsed();
    ProgressInfo final_record;
    c.update([&](ProgressInfo& p) {
        p.phase = RunPhase::done;
        final_record = p;
    });
    c.emit_progress();
    std::string message =
        "Sync complete \u2014 " + std::to_string(final_record.files_done) + " files updated";
    if (deleted > 0) {
        message += ", " + std::to_string(deleted) + " deleted";
    }
    if (resolved > 0) {
        message += ", " + std::to_string(resolved) + " conflict(s) resolved";
    }
    message += ", " + std::to_string(final_record.error_count) + " errors";
    message += ", elapsed " + format_time(elapsed);
    c.log_info(message);
    c.complete(true, message);
}

}  // namespace trovalen
