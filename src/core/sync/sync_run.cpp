#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/common/date_time.h"
#include "core/common/hex.h"
#include "core/fs/data_folder.h"
#include "core/fs/engine_constants.h"
#include "core/fs/file_ops.h"
#include "core/fs/name_rules.h"
#include "core/sync/sync_plan.h"
#include "core/sync/sync_run.h"
#include "core/sync/sync_state.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen {

namespace {

using sync::SyncOperation;

constexpr const char* LOCKED_HINT = " \u2014 file may be locked by OneDrive or another application";
constexpr int LIST_THREADS = 4;  // per side
// Journal rows written at once: a kill loses at most these records, whose pairs the next run
// then finds equal without them.
constexpr std::size_t JOURNAL_BATCH = 64;
constexpr int MOST_CONFLICTED_NAMES = 1000;
constexpr std::size_t NAMES_SHOWN = 10;  // of the deletions held back, in the log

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
    // Whether each side keeps coarse times (FAT, exFAT): a copy there reads back its own time.
    bool coarse_a = false;
    bool coarse_b = false;
    std::string journal;
    bool journal_found = false;  // a run before this one ended without saving its state
    // Each folder's id (SYNC_ID_FILENAME) as this run found or gave it; empty when the folder is
    // not there. A folder whose id is not the one the state records is a new folder.
    std::string a_id;
    std::string b_id;
    std::vector<std::string> new_sides;  // the texts that say so
    // Deletions the guards held back, and why.
    std::vector<std::string> held_back;
    std::string held_back_reason;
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
    return local_instant(*when);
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

// The time now, as file times count it (nanoseconds since 1970, where times are exact).
platform::FileTime now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The folder's id: read from its id file, or, when it has none and the run may write, made
// and written there. Empty when the folder is not there or holds no id a dry run could read.
std::string folder_id(const std::string& root, bool dry) {
    if (!platform::is_directory(root)) {
        return {};
    }
    const std::string file = platform::join_path(root, SYNC_ID_FILENAME);
    std::string text;
    if (!platform::read_file(file, text)) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        if (!text.empty()) {
            return text;
        }
    }
    if (dry) {
        return {};
    }
    const std::string id = random_hex(32);
    // Written at once, not through a temporary name: a cut file holds no id, which only makes
    // the next run take the folder for a new one.
    if (platform::write_file_atomic(file, id + "\n")) {
        return {};
    }
    return id;
}

// Whether the two files hold the same bytes; a file that cannot be read differs.
bool same_file_contents(const std::string& a, const std::string& b) {
    platform::FileReader first;
    platform::FileReader second;
    if (first.open(a, true) || second.open(b, true) || first.size() != second.size()) {
        return false;
    }
    constexpr std::size_t CHUNK = 256 * 1024;
    std::vector<char> x(CHUNK);
    std::vector<char> y(CHUNK);
    for (;;) {
        std::size_t got_x = 0;
        std::size_t got_y = 0;
        if (first.read(x.data(), CHUNK, got_x)) {
            return false;
        }
        // A reader may return less than asked: the second is read up to what the first gave.
        while (got_y < got_x) {
            std::size_t more = 0;
            if (second.read(y.data() + got_y, got_x - got_y, more) || more == 0) {
                return false;
            }
            got_y += more;
        }
        if (got_x == 0) {
            std::size_t rest = 0;
            return !second.read(y.data(), 1, rest) && rest == 0;
        }
        if (!std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(got_x), y.begin())) {
            return false;
        }
    }
}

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

// Builds the plan. Throws ScanFailure with the text that follows "Sync scan failed: ". When
// the cancel flag is set the plan is whatever was built so far. Writes nothing when dry.
Prepared prepare(const BackupSet& set, const std::string& destination,
                 const std::atomic<bool>& cancel, bool dry,
                 const std::function<void(const std::string&)>& on_left_out = {}) {
    if (set.sources.empty()) {
        throw ScanFailure("No source folder defined for sync.");
    }
    Prepared prepared;
    prepared.a = absolute(set.sources.front());
    prepared.b = absolute(destination);
    if (Result<void> pair = sync::check_pair(prepared.a, prepared.b); !pair) {
        throw ScanFailure(pair.error().message);
    }
    // Checked again here for a dry run, which takes no lock.
    if (Result<void> there = check_sides_there(prepared.a, prepared.b); !there) {
        throw ScanFailure(there.error().message);
    }
    std::optional<platform::FileTime> last_run = last_run_time(set);
    prepared.state_file = sync_state_file(prepared.a, prepared.b);

    sync::ListRules list_rules;
    list_rules.skip_folders = {app_data_dir()};
    // A pair is matched without regard to case when either side ignores it: two names that
    // differ only in case are one file there, and must be one key here.
    // A dry run asks each file system as the run does, so that it plans what the run would do;
    // the probe files asking writes are removed at once.
    const bool system_folds = sync::file_system_folds_case();
    list_rules.fold_case = platform::folder_folds_case(prepared.a, true).value_or(system_folds) ||
                           platform::folder_folds_case(prepared.b, true).value_or(system_folds);
    prepared.coarse_a = platform::folder_keeps_coarse_times(prepared.a, true).value_or(false);
    prepared.coarse_b = platform::folder_keeps_coarse_times(prepared.b, true).value_or(false);
    prepared.journal = sync_journal_file(prepared.state_file);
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
            // What a killed run did is in its journal: its copies are pairs now.
            prepared.journal_found = apply_sync_journal(prepared.journal, prepared.state);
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

    if (prepared.journal_found && !dry) {
        // The journal's records go into the state before this run writes a journal of its own.
        if (!save_sync_state(prepared.state_file, prepared.a, prepared.b, *prepared.state)) {
            platform::remove_quietly(prepared.journal);
        }
        prepared.state_in_key_order = false;
    }

    // The state belongs to the folders it was written with: a folder that holds another id
    // (another drive at the same path, a copy put in its place) is a new folder, and nothing
    // the state says may delete from the other side or pass for an unchanged file.
    prepared.a_id = folder_id(prepared.a, dry);
    prepared.b_id = folder_id(prepared.b, dry);
    if (prepared.state) {
        bool replaced = false;
        for (const auto& [now, then, name, root] :
             {std::tuple{&prepared.a_id, &prepared.state->a_id, "A", &prepared.a},
              std::tuple{&prepared.b_id, &prepared.state->b_id, "B", &prepared.b}}) {
            if (!then->empty() && platform::is_directory(*root) && *now != *then) {
                replaced = true;
                prepared.new_sides.push_back(
                    std::string("folder ") + name + " (" + *root +
                    ") is not the folder the last sync left there (another drive, or a copy put "
                    "in its place): it was synced as a new folder, so nothing was deleted on "
                    "either side and versions that differ were both kept");
            }
        }
        if (replaced) {
            prepared.state.reset();
        } else if (prepared.state->a_id != prepared.a_id || prepared.state->b_id != prepared.b_id) {
            prepared.state_in_key_order = false;  // written again, with the ids
        }
    }

    sync::PlanRules rules = plan_rules(prepared, set, last_run);
    rules.tolerance = prepared.coarse_a || prepared.coarse_b ? MTIME_TOLERANCE_NS : 0;
    rules.same_contents = same_file_contents;
    rules.coarse_a = prepared.coarse_a;
    rules.coarse_b = prepared.coarse_b;
    rules.now = now_ns();
    if (prepared.state) {
        // A FAT side keeps local times: after a daylight-saving change every time it shows has
        // moved by the hour, which is no edit.
        if (prepared.coarse_a) {
            rules.shift_a = sync::time_zone_shift(listing_a, *prepared.state, sync::Side::a);
        }
        if (prepared.coarse_b) {
            rules.shift_b = sync::time_zone_shift(listing_b, *prepared.state, sync::Side::b);
        }
    }
    for (const auto* held : {&prepared.held_a, &prepared.held_b}) {
        for (const auto& path : *held) {
            rules.held.insert(sync::match_key(path.relative, list_rules.fold_case));
        }
    }
    prepared.plan = sync::build_plan(listing_a, listing_b, rules, cancel);
    if (cancel.load()) {
        return prepared;
    }
    for (const auto& [older, side, name, root] :
         {std::tuple{prepared.plan.older_a, sync::Side::b, "A", &prepared.a},
          std::tuple{prepared.plan.older_b, sync::Side::a, "B", &prepared.b}}) {
        if (older == 0) {
            continue;
        }
        // A side holding older versions than the last sync left is an older copy of itself
        // (a restore that keeps times): what it lacks was not deleted there, and goes back.
        std::vector<std::string> restored =
            sync::copy_instead_of_deleting(prepared.plan, side, rules);
        if (!restored.empty()) {
            prepared.new_sides.push_back(
                std::string("folder ") + name + " (" + *root + ") holds " + std::to_string(older) +
                " files older than the last sync left them, as an older copy put in its place "
                "does: the " +
                std::to_string(restored.size()) +
                " files it lacks were copied back to it instead of being deleted from the other "
                "folder, and its older versions were kept beside the newer ones");
        }
    }
    if (Result<void> deletions = sync::check_deletions(prepared.plan, rules); !deletions) {
        // Only the doubtful deletions wait; every copy and conflict goes ahead.
        std::vector<std::string> held = sync::hold_back_deletions(prepared.plan);
        prepared.held_back.insert(prepared.held_back.end(), held.begin(), held.end());
        prepared.held_back_reason = deletions.error().message;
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

// Unreadable folders and names that collide are errors of their own; links are held back and
// named in the log.
void report_held(RunContext& c, const std::string& root, const char* side,
                 const std::vector<sync::HeldPath>& held) {
    for (const auto& path : held) {
        const std::string full =
            path.relative.empty() ? root : platform::join_path(root, path.relative);
        if (path.reason == sync::HoldReason::unreadable) {
            c.report_file_error(full, error_kind(path.error),
                                path.error.message() + ": '" + full +
                                    "'; nothing below it was changed on either side");
        } else if (path.reason == sync::HoldReason::link) {
            // Held back, not failed: counted in the completion message, named in the log.
            c.log_error(full, ErrorKind::os,
                        "'" + full + "' is a symbolic link in folder " + side +
                            ": it is neither followed nor replaced, so nothing at its path is "
                            "synced either way");
        } else if (path.reason == sync::HoldReason::separator) {
            c.report_file_error(full, ErrorKind::os,
                                "'" + path.other_name + "' in folder " + side + " (" + root +
                                    ") holds a character this system reads as a folder "
                                    "separator; it is not synced until it is renamed");
        } else if (path.reason == sync::HoldReason::name_collision) {
            c.report_file_error(
                platform::join_path(root, path.other_name), ErrorKind::file_exists,
                "'" + path.other_name + "' and another name in folder " + side + " (" + root +
                    ") differ only in letter case, which the other folder cannot tell apart; "
                    "neither is synced until one of them is renamed");
        }
    }
}

// What stands at a copy's target when the copy could not be made there, in the user's terms:
// a folder in the way, or the name held in another spelling on a case-blind side. Empty when
// neither.
std::string what_is_in_the_way(const std::string& target) {
    platform::FileStatus status;
    if (!platform::file_status(target, status, false) &&
        status.type == platform::EntryType::folder) {
        return "'" + target + "': a folder is in the way; it was left as it is";
    }
    std::vector<platform::DirEntry> entries;
    const std::string name = platform::file_name(target);
    if (!platform::list_directory(platform::parent_path(target), entries)) {
        const std::string key = platform::fold_letter_case(name);
        for (const auto& entry : entries) {
            if (entry.name != name && platform::fold_letter_case(entry.name) == key) {
                return "'" + target + "': the name is held as '" + entry.name +
                       "' there; it was left as it is";
            }
        }
    }
    return {};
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

namespace {

// One sync run once its plan is made, phase by phase: copies, then deletions and conflicts in
// key order, then the snapshot, then the state and the closing message. Every operation done
// goes to the journal, so that a run killed before it saves the state leaves records of it.
class Phases {
public:
    Phases(RunContext& context, Prepared& prepared)
        : _c(context), _prepared(prepared), _ops(prepared.plan.operations), _results(_ops.size()) {
        _step_rules.coarse_a = _prepared.coarse_a;
        _step_rules.coarse_b = _prepared.coarse_b;
        // A side whose root could not be listed tells nothing of its files: the state stays
        // as it was, also for a pair that has none yet.
        for (const auto* held : {&_prepared.held_a, &_prepared.held_b}) {
            for (const auto& path : *held) {
                _root_held = _root_held || path.relative.empty();
            }
        }
    }

    // Ends with exactly one completion through the context.
    void run() {
        begin();
        refuse_names_that_do_not_fit();
        if (!copy_phase()) {
            return;
        }
        for (std::size_t i = 0; i < _ops.size(); ++i) {
            if (_ops[i].kind == OperationKind::copy || _refused[i]) {
                continue;
            }
            if (_c.cancelled()) {
                end_cancelled();
                return;
            }
            if (_ops[i].kind == OperationKind::remove) {
                remove(i);
            } else if (!resolve_conflict(i)) {
                return;
            }
        }
        snapshot_phase();
        _c.flush_written({_prepared.a});
        save_state();
        finish();
    }

private:
    RunContext& _c;
    Prepared& _prepared;
    const std::vector<SyncOperation>& _ops;
    std::vector<sync::OperationResult> _results;
    std::vector<bool> _refused;  // a name the target's file system cannot hold
    std::vector<JournalRow> _journal_rows;
    bool _journal_failed = false;
    // A copy carries the source's time; a side with coarse times keeps its own version of it,
    // which is what its record must hold.
    sync::PlanRules _step_rules;
    bool _root_held = false;
    std::int64_t _deleted = 0;
    std::int64_t _resolved = 0;

    // The totals, and what the plan held back or found, before anything is written.
    void begin() {
        std::int64_t bytes_total = 0;
        for (const auto& op : _ops) {
            bytes_total += op.size;
        }
        _c.begin_copy_phase(static_cast<std::int64_t>(_ops.size()), bytes_total);
        report_held(_c, _prepared.a, "A", _prepared.held_a);
        report_held(_c, _prepared.b, "B", _prepared.held_b);
        for (const auto& text : _prepared.new_sides) {
            _c.log_info("Sync: " + text + ".");
        }
        if (!_prepared.held_back.empty()) {
            std::string names;
            const std::size_t shown =
                std::min<std::size_t>(_prepared.held_back.size(), NAMES_SHOWN);
            for (std::size_t i = 0; i < shown; ++i) {
                names += (i == 0 ? "" : ", ") + _prepared.held_back[i];
            }
            if (shown < _prepared.held_back.size()) {
                names += " and " + std::to_string(_prepared.held_back.size() - shown) + " more";
            }
            _c.log_error(_prepared.b, ErrorKind::os,
                         _prepared.held_back_reason + " Held back: " + names + ".");
        }
        if (!_c.preview()) {
            // Copies a killed or failed run left half written; nothing else has these names.
            for (const auto* leftovers : {&_prepared.leftovers_a, &_prepared.leftovers_b}) {
                for (const auto& path : *leftovers) {
                    platform::remove_quietly(path);
                }
            }
        }
    }

    void flush_journal() {
        if (_journal_rows.empty() || _c.preview()) {
            _journal_rows.clear();
            return;
        }
        if (std::error_code error = append_sync_journal(_prepared.journal, _journal_rows)) {
            if (!_journal_failed) {
                _c.log_error(_prepared.journal, error_kind(error), error.message());
            }
            _journal_failed = true;
        }
        _journal_rows.clear();
    }

    void journal_done(std::size_t i, bool at_once) {
        const SyncOperation& op = _ops[i];
        if (op.kind == OperationKind::remove) {
            _journal_rows.emplace_back(op.key, std::nullopt);
        } else {
            SyncStateEntry entry;
            entry.size = op.size;
            entry.a_mtime = op.side == sync::Side::a ? op.source_mtime : _results[i].target_mtime;
            entry.b_mtime = op.side == sync::Side::a ? _results[i].target_mtime : op.source_mtime;
            entry.unsure = _results[i].unsure;
            _journal_rows.emplace_back(op.key, entry);
        }
        // A side with coarse times cannot show an edit made within a copy's time step: there
        // each record goes to the journal at once, so that a kill loses none.
        if (at_once || _prepared.coarse_a || _prepared.coarse_b ||
            _journal_rows.size() >= JOURNAL_BATCH) {
            flush_journal();
        }
    }

    void mark_unsure(const SyncOperation& op, sync::OperationResult& result) {
        _step_rules.now = now_ns();
        const bool from_a = op.side == sync::Side::a;
        result.unsure =
            sync::record_unsure(_step_rules, from_a ? op.source_mtime : result.target_mtime,
                                from_a ? result.target_mtime : op.source_mtime);
    }

    sync::OperationResult copied(const SyncOperation& op) {
        const bool coarse = op.side == sync::Side::a ? _prepared.coarse_b : _prepared.coarse_a;
        sync::OperationResult result =
            coarse ? verify_copy(op) : sync::OperationResult{true, op.source_mtime};
        if (result.done) {
            mark_unsure(op, result);
        }
        return result;
    }

    void save_state() {
        if (_c.preview() || _root_held) {
            return;
        }
        if (_prepared.state && _prepared.state_in_key_order &&
            sync::state_unchanged(_prepared.plan, *_prepared.state)) {
            return;  // nothing changed: spare the disk a flushed write
        }
        SyncState next = sync::next_state(_prepared.plan, _results,
                                          _prepared.state ? &*_prepared.state : nullptr);
        next.a_id = _prepared.a_id;
        next.b_id = _prepared.b_id;
        if (std::error_code error =
                save_sync_state(_prepared.state_file, _prepared.a, _prepared.b, next)) {
            _c.log_error(_prepared.state_file, error_kind(error), error.message());
            flush_journal();  // the journal keeps what the state could not
            return;
        }
        _journal_rows.clear();
        platform::remove_quietly(_prepared.journal);
    }

    void end_cancelled() {
        save_state();
        _c.update([](ProgressInfo& p) { p.phase = RunPhase::cancelled; });
        _c.emit_progress();
        _c.complete(false, "Sync cancelled.");
    }

    // A name the target's file system cannot hold is told as such, before anything is written.
    void refuse_names_that_do_not_fit() {
        NameFit fit_a(_prepared.a, !_c.preview());
        NameFit fit_b(_prepared.b, !_c.preview());
        _refused.assign(_ops.size(), false);
        for (std::size_t i = 0; i < _ops.size(); ++i) {
            const SyncOperation& op = _ops[i];
            if (op.kind == OperationKind::remove) {
                continue;
            }
            NameFit& fit = op.side == sync::Side::a ? fit_b : fit_a;
            std::string_view rest = op.relative;
            bool fits = true;
            for (std::size_t at = 0; fits && at <= rest.size();) {
                std::size_t end = rest.find_first_of(platform::path_separators(), at);
                if (end == std::string_view::npos) {
                    end = rest.size();
                }
                fits = fit.fits(rest.substr(at, end - at));
                at = end + 1;
            }
            if (!fits) {
                _refused[i] = true;
                _c.report_file_error(
                    op.source, ErrorKind::os,
                    name_not_allowed_message(op.target, NameTarget::that_file_system));
            }
        }
    }

    // Copies first, so that no deletion or conflict runs before every new file has a second
    // home. False when the run was cancelled, and has ended.
    bool copy_phase() {
        std::vector<std::size_t> copies;
        for (std::size_t i = 0; i < _ops.size(); ++i) {
            if (_ops[i].kind == OperationKind::copy && !_refused[i]) {
                copies.push_back(i);
            }
        }
        if (_c.copy_threads() > 1 && copies.size() > 1) {
            std::vector<CopyEntry> entries;
            entries.reserve(copies.size());
            for (std::size_t i : copies) {
                entries.push_back({_ops[i].source, _ops[i].target, _ops[i].size,
                                   checks_for(_ops[i]), COPY_TEMPORARY_SUFFIX});
            }
            // When no copy failed and nothing was cancelled, every copy went through;
            // otherwise each target is checked.
            _c.copy_parallel(entries, [&](std::size_t at) {
                const std::size_t i = copies[at];
                _results[i] = copied(_ops[i]);
                if (_results[i].done) {
                    journal_done(i, false);
                }
            });
        } else {
            for (std::size_t i : copies) {
                if (_c.cancelled()) {
                    break;
                }
                if (!copy_one(i)) {
                    break;
                }
            }
        }
        flush_journal();
        if (_c.cancelled()) {
            end_cancelled();
            return false;
        }
        return true;
    }

    // False when the copy was cancelled.
    bool copy_one(std::size_t i) {
        const SyncOperation& op = _ops[i];
        _c.update([&](ProgressInfo& p) { p.current_file = op.source; });
        _c.emit_progress();
        try {
            _c.make_parent(op.target);
            if (!_c.copy(op.source, op.target, true, checks_for(op), COPY_TEMPORARY_SUFFIX)) {
                return false;
            }
            _results[i] = copied(op);
            if (_results[i].done) {
                journal_done(i, false);
            }
            _c.count_done(op.size);
            _c.emit_progress();
        } catch (const std::exception& failure) {
            const std::string in_the_way = what_is_in_the_way(op.target);
            _c.report_file_error(op.source, failure_kind(failure),
                                 in_the_way.empty() ? failure.what() : in_the_way);
        }
        return true;
    }

    void remove(std::size_t i) {
        const SyncOperation& op = _ops[i];
        _c.update(
            [&](ProgressInfo& p) { p.current_file = "[DEL] " + platform::file_name(op.source); });
        _c.emit_progress();
        bool gone = false;
        try {
            platform::FileStatus status;
            if (!platform::file_status(op.source, status, true) &&
                status.mtime != op.source_mtime) {
                // Changed since the scan: the user is working on it, so it is no longer the
                // file the other side dropped. The next sync copies it instead.
                return;
            }
            if (!platform::file_status(op.source, status, false)) {
                remove_with_retry(op.source);
            }
            gone = true;
        } catch (const FileError& failure) {
            if (failure.kind() == ErrorKind::file_not_found) {
                gone = true;  // removed by someone else meanwhile: what was wanted
            } else if (failure.kind() == ErrorKind::permission) {
                _c.report_file_error(op.source, failure.kind(),
                                     std::string(failure.what()) + LOCKED_HINT);
            } else {
                _c.report_file_error(op.source, failure.kind(), failure.what());
            }
        }
        if (gone) {
            _results[i].done = true;
            journal_done(i, true);
            ++_deleted;
            _c.count_done(0);
            _c.emit_progress();
        }
    }

    // The older version set aside under a conflicted name, the newer one copied over it. False
    // when the run was cancelled, and has ended.
    bool resolve_conflict(std::size_t i) {
        const SyncOperation& op = _ops[i];
        _c.update([&](ProgressInfo& p) {
            p.current_file = "[CONFLICT] " + platform::file_name(op.source);
        });
        _c.emit_progress();
        try {
            // The older version goes aside under a name that must still be free: an earlier
            // conflict copy there is never replaced. An edit made to it since the scan is
            // left for the next sync to weigh.
            CopyChecks checks = checks_for(op);
            platform::FileStatus target;
            if (platform::file_status(op.target, target, false) ||
                static_cast<std::int64_t>(target.size) != op.target_size.value_or(-1) ||
                target.mtime != op.target_mtime) {
                std::string text = what_is_in_the_way(op.target);
                if (text.empty()) {
                    text = "'" + op.target +
                           "' changed after the scan; it was left as it is, for the next run to "
                           "compare again";
                }
                throw FileError(ErrorKind::os,
                                std::make_error_code(std::errc::resource_unavailable_try_again),
                                text);
            }
            checks.target_file.reset();  // the copy lands where the older version was
            // A conflicted name already taken (the user's own file, an earlier conflict's
            // copy) is kept: the next free one is used.
            std::string aside;
            std::error_code error;
            for (int n = 1; n <= MOST_CONFLICTED_NAMES; ++n) {
                aside = sync::conflicted_name(op.target, n);
                error = platform::rename_no_replace(op.target, aside);
                if (error != std::errc::file_exists) {
                    break;
                }
            }
            if (error) {
                throw FileError(error,
                                error.message() + ": '" + op.target + "' -> '" + aside + "'");
            }
            _c.make_parent(op.target);
            if (!_c.copy(op.source, op.target, true, checks, COPY_TEMPORARY_SUFFIX)) {
                end_cancelled();
                return false;
            }
            _results[i] = verify_copy(op);
            if (_results[i].done) {
                mark_unsure(op, _results[i]);
                journal_done(i, true);
            }
            ++_resolved;
            _c.count_done(op.size);
            _c.emit_progress();
        } catch (const std::exception& failure) {
            _c.report_file_error(op.source, failure_kind(failure), failure.what());
        }
        return true;
    }

    void snapshot_phase() {
        if (_c.snapshot_dir().empty() || _c.cancelled() || _c.preview()) {
            return;
        }
        for (const auto& op : _ops) {
            if (op.kind != OperationKind::copy) {
                continue;
            }
            try {
                std::string snapshot = platform::join_path(_c.claim_snapshot_dir(), op.relative);
                _c.make_parent(snapshot);
                _c.copy(op.source, snapshot, false);
            } catch (const std::exception& failure) {
                _c.report_file_error(op.source, failure_kind(failure), failure.what());
            }
        }
        _c.complete_snapshot();
    }

    // The closing message, logged and given as the run's completion.
    void finish() {
        const double elapsed = _c.copy_elapsed();
        ProgressInfo final_record;
        _c.update([&](ProgressInfo& p) {
            p.phase = RunPhase::done;
            final_record = p;
        });
        _c.emit_progress();
        std::string message =
            "Sync complete \u2014 " + std::to_string(final_record.files_done) + " files updated";
        if (_deleted > 0) {
            message += ", " + std::to_string(_deleted) + " deleted";
        }
        if (_resolved > 0) {
            message += ", " + std::to_string(_resolved) + " conflict(s) resolved";
        }
        if (!_prepared.held_back.empty()) {
            message += ", " + std::to_string(_prepared.held_back.size()) + " deletions held back";
        }
        std::size_t links = 0;
        for (const auto* held : {&_prepared.held_a, &_prepared.held_b}) {
            for (const auto& path : *held) {
                links += path.reason == sync::HoldReason::link ? 1 : 0;
            }
        }
        if (links > 0) {
            message += ", " + std::to_string(links) + " links held back";
        }
        message += ", " + std::to_string(final_record.error_count) + " errors";
        message += ", elapsed " + format_time(elapsed);
        _c.log_info(message);
        _c.complete(true, message);
    }
};

}  // namespace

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
    Phases(c, prepared).run();
}

}  // namespace trovalen
