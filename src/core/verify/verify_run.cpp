#include "core/verify/verify_run.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <stdexcept>
#include <stop_token>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/backup/backup_engine.h"
#include "core/common/thread_group.h"
#include "core/exclude/exclude_patterns.h"
#include "core/fs/content_hash.h"
#include "core/fs/data_folder.h"
#include "core/fs/engine_constants.h"
#include "core/fs/file_ops.h"
#include "core/fs/tree_walk.h"
#include "core/run/run_log.h"
#include "core/run/transfer_speed.h"
#include "core/sync/sync_plan.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen {

namespace {

// Listings of many small folders are bound by the system's cost per call, which a few threads
// overlap (as the sync's listings do).
constexpr int LIST_THREADS = 4;
// How often the progress of the content phase is sent.
constexpr std::chrono::milliseconds PROGRESS_STEP{200};

constexpr const char* CANCELLED = "Verify cancelled.";

// A file as a listing saw it.
struct Seen {
    std::string path;
    std::int64_t size = 0;
    platform::FileTime mtime = 0;
};

// A pair whose contents are read.
struct HashJob {
    Seen source;
    Seen copy;
    std::string root;  // the folder the copy belongs to
};

// One file's hash, read by one of the threads.
struct SideHash {
    ContentHash hash;
    std::error_code error;
};

bool snapshots_only(const BackupSet& set) {
    return set.timestamp_mode == SnapshotMode::timestamp_only;
}

// Where the runs of set put their snapshot folders (as the run names it).
std::string timestamp_root(const BackupSet& set, const std::string& dest) {
    if (!set.timestamp_dest.empty()) {
        return platform::absolute_path(set.timestamp_dest);
    }
    std::string parent = platform::parent_path(dest);
    if (parent.empty()) {
        parent = dest;
    }
    return platform::join_path(parent, "Timestamp_" + platform::file_name(dest));
}

// A run names its snapshot folder by its start, "YYYY-MM-DD_HH-MM-SS", with "-N" appended when
// that name was taken. Gives the suffix (1 without one), or 0 when name is no such folder.
int snapshot_order(std::string_view name) {
    constexpr std::string_view SHAPE = "0000-00-00_00-00-00";
    if (name.size() < SHAPE.size()) {
        return 0;
    }
    for (std::size_t i = 0; i < SHAPE.size(); ++i) {
        const bool digit = name[i] >= '0' && name[i] <= '9';
        if (SHAPE[i] == '0' ? !digit : name[i] != SHAPE[i]) {
            return 0;
        }
    }
    if (name.size() == SHAPE.size()) {
        return 1;
    }
    if (name[SHAPE.size()] != '-' || name.size() > SHAPE.size() + 6) {
        return 0;
    }
    int suffix = 0;
    for (std::size_t i = SHAPE.size() + 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return 0;
        }
        suffix = suffix * 10 + (name[i] - '0');
    }
    return suffix >= 2 ? suffix : 0;
}

// The snapshot folders under root, newest first.
std::vector<std::string> snapshot_folders(const std::string& root) {
    std::vector<platform::DirEntry> entries;
    if (platform::list_directory(root, entries)) {
        return {};
    }
    std::vector<std::pair<std::string, int>> found;
    for (const auto& entry : entries) {
        if (entry.type != platform::EntryType::folder) {
            continue;
        }
        if (const int order = snapshot_order(entry.name); order > 0) {
            found.emplace_back(entry.name.substr(0, 19), order);
        }
    }
    std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x > y; });
    std::vector<std::string> folders;
    for (const auto& [stamp, order] : found) {
        folders.push_back(
            platform::join_path(root, order == 1 ? stamp : stamp + "-" + std::to_string(order)));
    }
    return folders;
}

// The one-way change test of the run: a copy that is smaller or larger, or older than its
// source beyond the tolerance, is copied by the next run; a newer one is left as it is.
bool next_run_copies(const Seen& source, const Seen& copy) {
    return source.size != copy.size || copy.mtime < source.mtime - MTIME_TOLERANCE_NS;
}

// The sync's test of a pair that needs nothing.
bool sync_in_step(const Seen& a, const Seen& b) {
    const platform::FileTime gap = a.mtime > b.mtime ? a.mtime - b.mtime : b.mtime - a.mtime;
    return a.size == b.size && gap <= MTIME_TOLERANCE_NS;
}

Seen seen_at(const std::string& root, const sync::SideFile& file) {
    return Seen{platform::join_path(root, file.relative), file.size, file.mtime};
}

class Verifier {
public:
    Verifier(const BackupSet& set, BackupMode mode, const VerifyOptions& options,
             const RunCallbacks& callbacks, const DifferenceCallback& on_difference,
             const std::string& log_file, VerifySummary& summary, const std::atomic<bool>& cancel)
        : _set(set),
          _sync(mode == BackupMode::sync),
          _options(options),
          _callbacks(callbacks),
          _on_difference(on_difference),
          _log(log_file, set.name),
          _summary(summary),
          _cancel(cancel) {}

    void run();

private:
    void _complete(bool success, const std::string& message);
    void _emit();
    template <class F>
    void _update(F&& change) {
        std::lock_guard guard(_progress_lock);
        change(_progress);
    }
    std::size_t _add(DifferenceKind kind, std::string path, std::string copy,
                     std::string detail = {});
    void _list_one_way(const std::string& dest);
    void _list_sync(const std::string& a, const std::string& b);
    void _compare_contents();
    void _repair();
    void _report();
    std::string _message() const;

    const BackupSet& _set;
    bool _sync;
    VerifyOptions _options;
    const RunCallbacks& _callbacks;
    const DifferenceCallback& _on_difference;
    RunLog _log;
    VerifySummary& _summary;
    const std::atomic<bool>& _cancel;
    bool _completed = false;

    std::vector<VerifyDifference> _differences;
    std::vector<HashJob> _jobs;
    // Where a repair writes a copy to, by difference: the source as listed, the copy as found
    // (size -1 when there is none) and the folder the copy belongs to.
    struct RepairPlan {
        Seen source;
        Seen copy;
        std::string root;
    };
    std::unordered_map<std::size_t, RepairPlan> _repairs;

    std::mutex _progress_lock;
    ProgressInfo _progress;
    TransferSpeed _speed;
    std::atomic<std::int64_t> _listed{0};  // files the listings have found so far
};

void Verifier::_complete(bool success, const std::string& message) {
    if (_completed) {
        return;
    }
    _completed = true;
    // A verify whose entries never reached its log says so in its result, as a run does.
    std::string result = message;
    if (const std::string failure = _log.write_failure(); !failure.empty()) {
        result += "\nThe log could not be written (" + failure + "): " + _log.path();
    }
    if (_callbacks.on_complete) {
        _callbacks.on_complete(success, result);
    }
}

void Verifier::_emit() {
    ProgressInfo copy;
    {
        std::lock_guard guard(_progress_lock);
        copy = _progress;
    }
    if (_callbacks.on_progress) {
        try {
            _callbacks.on_progress(copy);
        } catch (...) {
            // A receiver's failure must not end the verify.
        }
    }
}

std::size_t Verifier::_add(DifferenceKind kind, std::string path, std::string copy,
                           std::string detail) {
    VerifyDifference difference;
    difference.kind = kind;
    difference.path = std::move(path);
    difference.copy = std::move(copy);
    difference.detail = std::move(detail);
    _differences.push_back(std::move(difference));
    if (kind != DifferenceKind::only_in_backup) {
        _update([](ProgressInfo& p) { p.error_count += 1; });
    }
    return _differences.size() - 1;
}

void Verifier::_list_one_way(const std::string& dest) {
    // The copies: the destination, or for a set that writes only snapshots the newest snapshot,
    // older ones and then the destination behind it: an incremental snapshot run copies only
    // what differs from the destination, so a file's copy is in the newest folder that has it.
    std::vector<std::string> roots;
    if (snapshots_only(_set)) {
        roots = snapshot_folders(timestamp_root(_set, dest));
    }
    if (_set.timestamp_mode == SnapshotMode::versions) {
        // Every version is a whole tree: the newest complete one alone holds the copies, and
        // the destination, which such runs leave alone, is not behind it.
        roots = snapshot_folders(timestamp_root(_set, dest));
        roots.resize(std::min<std::size_t>(roots.size(), 1));
    }
    if (roots.empty() || _set.timestamp_mode != SnapshotMode::versions) {
        roots.push_back(dest);
    }
    _summary.backup = roots.front();

    sync::ListRules rules;
    rules.skip_folders = {app_data_dir(), platform::case_fold_path(dest)};
    rules.threads = LIST_THREADS;
    rules.listed = &_listed;

    // Every source's files by their path relative to the destination; where two sources hold
    // one path the later wins, as its copy is the one a run leaves.
    std::unordered_map<std::string, Seen> expected;
    std::vector<std::string> order;
    auto expect = [&](const std::string& relative, Seen seen) {
        auto [at, added] = expected.insert_or_assign(relative, std::move(seen));
        if (added) {
            order.push_back(relative);
        }
    };
    // The copies are listed while the sources are: the two usually sit on different disks.
    std::vector<sync::HeldPath> held_copies;
    sync::SideListing copies;
    ThreadGroup lister;
    lister.start([&] { copies = sync::list_side(roots.front(), rules, _cancel, &held_copies); });
    for (const std::string& given : _set.sources) {
        if (_cancel.load()) {
            return;
        }
        const std::string source = given.empty() ? given : platform::absolute_path(given);
        platform::FileStatus status;
        if (source.empty() || platform::file_status(source, status, true)) {
            _add(DifferenceKind::unreadable, source, {}, "Source not found: " + source);
            continue;
        }
        if (status.type != platform::EntryType::folder) {
            expect(platform::file_name(source),
                   Seen{source, static_cast<std::int64_t>(status.size), status.mtime});
            continue;
        }
        // What the set's patterns leave out is no file of the backup, matched by the case rule
        // of the source's file system as the run matches it. (Copies a pattern made obsolete
        // stay in the destination and are told as copies only in the backup.)
        sync::ListRules source_rules = rules;
        ExcludePatterns patterns;
        if (!_set.exclude.empty()) {
            try {
                patterns = exclude_patterns_for(_set.exclude, source);
            } catch (const std::invalid_argument& fault) {
                throw std::runtime_error(fault.what());
            }
            if (!patterns.empty()) {
                source_rules.exclude = &patterns;
            }
        }
        std::vector<sync::HeldPath> held;
        sync::SideListing files = sync::list_side(source, source_rules, _cancel, &held);
        for (const auto& [key, file] : files) {
            expect(file.relative, seen_at(source, file));
        }
        for (const auto& path : held) {
            if (path.reason == sync::HoldReason::unreadable) {
                _add(DifferenceKind::unreadable, platform::join_path(source, path.relative), {},
                     path.error.message());
            }
        }
    }
    if (_cancel.load()) {
        return;
    }

    lister.join();
    lister.rethrow();
    std::unordered_set<std::string> unreadable_copies;
    for (const auto& path : held_copies) {
        if (path.reason == sync::HoldReason::unreadable) {
            unreadable_copies.insert(path.relative);
            _add(DifferenceKind::unreadable, platform::join_path(roots.front(), path.relative), {},
                 path.error.message());
        }
    }
    if (_cancel.load()) {
        return;
    }

    std::sort(order.begin(), order.end());
    _summary.files = static_cast<std::int64_t>(order.size());
    for (const std::string& relative : order) {
        const Seen& source = expected.at(relative);
        if (sync::is_held(relative, unreadable_copies)) {
            continue;  // reported with its folder
        }
        std::optional<Seen> copy;
        std::string root = roots.front();
        if (auto found = copies.find(relative); found != copies.end()) {
            copy = seen_at(roots.front(), found->second);
        } else {
            for (std::size_t i = 1; i < roots.size() && !copy; ++i) {
                const std::string path = platform::join_path(roots[i], relative);
                platform::FileStatus status;
                if (!platform::file_status(path, status, false) &&
                    status.type == platform::EntryType::file) {
                    copy = Seen{path, static_cast<std::int64_t>(status.size), status.mtime};
                    root = roots[i];
                }
            }
        }
        if (!copy) {
            const std::string target = platform::join_path(roots.front(), relative);
            const std::size_t at = _add(DifferenceKind::copy_missing, source.path, target);
            _repairs[at] = RepairPlan{source, Seen{target, -1, 0}, roots.front()};
        } else if (next_run_copies(source, *copy)) {
            const std::size_t at = _add(DifferenceKind::out_of_date, source.path, copy->path);
            _repairs[at] = RepairPlan{source, *copy, root};
        } else {
            _jobs.push_back(HashJob{source, *copy, root});
        }
    }
    for (const auto& [key, file] : copies) {
        if (!expected.count(file.relative)) {
            _add(DifferenceKind::only_in_backup, platform::join_path(roots.front(), file.relative),
                 platform::join_path(roots.front(), file.relative));
        }
    }
}

void Verifier::_list_sync(const std::string& a, const std::string& b) {
    _summary.backup = b;
    sync::ListRules rules;
    rules.skip_folders = {app_data_dir()};
    // Matched as the sync matches them: without regard to case when either side ignores it.
    const bool system_folds = sync::file_system_folds_case();
    rules.fold_case = platform::folder_folds_case(a, false).value_or(system_folds) ||
                      platform::folder_folds_case(b, false).value_or(system_folds);
    rules.threads = LIST_THREADS;
    rules.listed = &_listed;
    // What the patterns leave out is invisible on both sides, under the pair's one case rule,
    // as the sync sees it.
    std::optional<ExcludePatterns> patterns;
    if (!_set.exclude.empty()) {
        PatternFault fault;
        patterns = ExcludePatterns::compile(
            _set.exclude, &fault,
            rules.fold_case
                ? +[](std::string_view text) { return platform::fold_letter_case(text); }
                : ExcludePatterns::Fold{});
        if (!patterns) {
            throw std::runtime_error(fault.text());
        }
        if (!patterns->empty()) {
            rules.exclude = &*patterns;
        }
    }
    std::vector<sync::HeldPath> held_a;
    std::vector<sync::HeldPath> held_b;
    sync::SideListing side_a;
    sync::SideListing side_b;
    {
        ThreadGroup lister;
        lister.start([&] { side_b = sync::list_side(b, rules, _cancel, &held_b); });
        side_a = sync::list_side(a, rules, _cancel, &held_a);
        lister.join();
        lister.rethrow();
    }
    if (_cancel.load()) {
        return;
    }
    std::unordered_set<std::string> held;
    for (const auto& [root, paths] : {std::pair{&a, &held_a}, std::pair{&b, &held_b}}) {
        for (const auto& path : *paths) {
            if (path.reason == sync::HoldReason::unreadable) {
                held.insert(sync::match_key(path.relative, rules.fold_case));
                _add(DifferenceKind::unreadable, platform::join_path(*root, path.relative), {},
                     path.error.message());
            }
        }
    }
    _summary.files = static_cast<std::int64_t>(side_a.size());
    // Both listings are in key order: one pass over the two.
    auto at_a = side_a.begin();
    auto at_b = side_b.begin();
    while (at_a != side_a.end() || at_b != side_b.end()) {
        const bool take_a =
            at_b == side_b.end() || (at_a != side_a.end() && at_a->first <= at_b->first);
        const bool take_b =
            at_a == side_a.end() || (at_b != side_b.end() && at_b->first <= at_a->first);
        const std::string& key = take_a ? at_a->first : at_b->first;
        if (!sync::is_held(key, held)) {
            if (take_a && take_b) {
                const Seen file_a = seen_at(a, at_a->second);
                const Seen file_b = seen_at(b, at_b->second);
                if (sync_in_step(file_a, file_b)) {
                    _jobs.push_back(HashJob{file_a, file_b, b});
                } else {
                    _add(DifferenceKind::out_of_date, file_a.path, file_b.path);
                }
            } else if (take_a) {
                _add(DifferenceKind::copy_missing, platform::join_path(a, at_a->second.relative),
                     platform::join_path(b, at_a->second.relative));
            } else {
                _add(DifferenceKind::copy_missing, platform::join_path(b, at_b->second.relative),
                     platform::join_path(a, at_b->second.relative));
            }
        }
        if (take_a) {
            ++at_a;
        }
        if (take_b) {
            ++at_b;
        }
    }
}

void Verifier::_compare_contents() {
    std::int64_t bytes_total = 0;
    for (const auto& job : _jobs) {
        bytes_total += job.source.size + job.copy.size;
    }
    _update([&](ProgressInfo& p) {
        p.phase = RunPhase::copying;
        p.files_total = static_cast<std::int64_t>(_jobs.size());
        p.bytes_total = bytes_total;
    });
    _emit();
    _speed.start();

    // One task per file, not per pair: twice as many pieces share the threads, so a few large
    // files keep them all busy to the end.
    const std::size_t tasks = _jobs.size() * 2;
    std::vector<SideHash> hashes(tasks);
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::atomic<std::int64_t> bytes{0};
    std::mutex wake_lock;
    std::condition_variable wake;
    const int threads = std::max(1, _options.threads);
    auto work = [&] {
        std::vector<char> buffer;
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= tasks || _cancel.load()) {
                break;
            }
            const HashJob& job = _jobs[i / 2];
            SideHash& side = hashes[i];
            side.error = hash_file(i % 2 == 0 ? job.source.path : job.copy.path, side.hash, buffer,
                                   &_cancel, &bytes);
            if (done.fetch_add(1) + 1 == tasks) {
                std::lock_guard guard(wake_lock);
                wake.notify_all();
            }
        }
        std::lock_guard guard(wake_lock);
        wake.notify_all();
    };
    {
        std::vector<std::jthread> pool;
        for (int i = 0; i < threads && static_cast<std::size_t>(i) < tasks; ++i) {
            pool.emplace_back(work);
        }
        // This thread only sends the progress while the pool reads.
        if (!pool.empty()) {
            std::unique_lock guard(wake_lock);
            while (done.load() < tasks && !_cancel.load()) {
                wake.wait_for(guard, PROGRESS_STEP);
                guard.unlock();
                const std::size_t at = std::min(next.load(), tasks) / 2;
                _update([&](ProgressInfo& p) {
                    p.files_done = static_cast<std::int64_t>(done.load() / 2);
                    p.bytes_done = bytes.load();
                    if (at > 0) {
                        p.current_file = _jobs[at - 1].source.path;
                    }
                    _speed.update(p);
                });
                _emit();
                guard.lock();
            }
        }
    }
    _summary.bytes_read = bytes.load();
    _update([&](ProgressInfo& p) {
        p.files_done = static_cast<std::int64_t>(done.load() / 2);
        p.bytes_done = bytes.load();
    });
    if (_cancel.load()) {
        return;
    }
    for (std::size_t i = 0; i < _jobs.size(); ++i) {
        const HashJob& job = _jobs[i];
        const SideHash& source = hashes[2 * i];
        const SideHash& copy = hashes[2 * i + 1];
        if (source.error) {
            _add(DifferenceKind::unreadable, job.source.path, job.copy.path,
                 source.error.message());
        } else if (copy.error) {
            _add(DifferenceKind::unreadable, job.copy.path, job.copy.path, copy.error.message());
        } else if (source.hash == copy.hash) {
            ++_summary.matched;
        } else {
            const std::size_t at =
                _add(DifferenceKind::content_differs, job.source.path, job.copy.path);
            if (!_sync) {
                _repairs[at] = RepairPlan{job.source, job.copy, job.root};
            }
        }
    }
    _summary.compared = static_cast<std::int64_t>(_jobs.size());
}

void Verifier::_repair() {
    MadeFolders folders;
    std::unordered_set<std::string> roots;
    for (const auto& [at, plan] : _repairs) {
        if (roots.insert(plan.root).second) {
            folders.add_root(plan.root);
        }
    }
    const bool flush_each = !platform::can_flush_file_system();
    // In path order, as they are reported.
    std::vector<std::size_t> order;
    for (const auto& [at, plan] : _repairs) {
        order.push_back(at);
    }
    std::sort(order.begin(), order.end());
    bool wrote = false;
    for (const std::size_t at : order) {
        if (_cancel.load()) {
            return;
        }
        const RepairPlan& plan = _repairs.at(at);
        VerifyDifference& difference = _differences[at];
        _update([&](ProgressInfo& p) { p.current_file = plan.source.path; });
        _emit();
        // The files must still be as they were found: an edit made since is no damage.
        CopyChecks checks;
        checks.source = FileAsSeen{plan.source.size, plan.source.mtime};
        checks.target = true;
        if (plan.copy.size >= 0) {
            checks.target_file = FileAsSeen{plan.copy.size, plan.copy.mtime};
        }
        try {
            folders.make_parent(plan.copy.path);
            if (!copy_file(plan.source.path, plan.copy.path, &_cancel, checks,
                           COPY_TEMPORARY_SUFFIX, flush_each)) {
                return;
            }
            difference.repaired = true;
            ++_summary.repaired;
            wrote = true;
        } catch (const std::exception& error) {
            difference.repair_error = error.what();
            ++_summary.repair_failed;
        }
    }
    if (wrote && !flush_each) {
        for (const std::string& root : roots) {
            (void)platform::flush_file_system(root);
        }
    }
}

// Each difference in the log and to the receiver, in path order.
void Verifier::_report() {
    std::vector<std::size_t> order(_differences.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        return _differences[x].path < _differences[y].path;
    });
    for (const std::size_t at : order) {
        const VerifyDifference& difference = _differences[at];
        switch (difference.kind) {
            case DifferenceKind::content_differs:
                ++_summary.content_differs;
                break;
            case DifferenceKind::copy_missing:
                ++_summary.copy_missing;
                break;
            case DifferenceKind::out_of_date:
                ++_summary.out_of_date;
                break;
            case DifferenceKind::unreadable:
                ++_summary.unreadable;
                break;
            case DifferenceKind::only_in_backup:
                ++_summary.only_in_backup;
                break;
        }
        std::string text = describe(difference.kind, _sync);
        if (!difference.detail.empty()) {
            text += ": " + difference.detail;
        } else if (!difference.copy.empty() && difference.copy != difference.path) {
            text += ": " + difference.copy;
        }
        if (difference.repaired) {
            text += " (repaired)";
        } else if (!difference.repair_error.empty()) {
            text += " (repair failed: " + difference.repair_error + ")";
        }
        _log.error(difference.path, std::string(to_text(difference.kind)), text);
        if (_on_difference) {
            try {
                _on_difference(difference);
            } catch (...) {
                // A receiver's failure must not end the verify.
            }
        }
    }
}

std::string Verifier::_message() const {
    const VerifySummary& s = _summary;
    std::string message = "Verify complete \xE2\x80\x94 " + std::to_string(s.matched) +
                          " files match, " + std::to_string(s.content_differs) +
                          " differ in content, " + std::to_string(s.copy_missing) + " missing, " +
                          std::to_string(s.out_of_date) + " out of date, " +
                          std::to_string(s.unreadable) + " unreadable";
    // A sync pair has no backup side: a file on one side only is missing on the other.
    if (!s.sync) {
        message += ", " + std::to_string(s.only_in_backup) + " only in the backup";
    }
    if (_options.repair) {
        message += ", " + std::to_string(s.repaired) + " repaired";
    }
    return message + ", elapsed " + format_time(_speed.elapsed());
}

void Verifier::run() {
    _summary = VerifySummary{};
    _summary.sync = _sync;
    _emit();
    const std::string dest =
        _set.destination.empty() ? std::string() : platform::absolute_path(_set.destination);
    if (dest.empty()) {
        _complete(false, "Verify failed: No destination folder defined.");
        return;
    }
    if (_sync && (_set.sources.empty() || _set.sources.front().empty())) {
        _complete(false, "Verify failed: No source folder defined for sync.");
        return;
    }
    std::vector<RunLock> locks;
    if (Result<void> taken =
            take_run_locks(_set, _sync ? BackupMode::sync : BackupMode::incremental, dest, locks);
        !taken) {
        _log.info(taken.error().message);
        _complete(false, taken.error().message);
        return;
    }
    {
        // The listings' progress, sent from a thread of its own while they run.
        std::condition_variable_any tick;
        std::mutex tick_lock;
        std::jthread reporter([&](std::stop_token stop) {
            std::unique_lock guard(tick_lock);
            while (!tick.wait_for(guard, stop, PROGRESS_STEP, [] { return false; })) {
                if (stop.stop_requested()) {
                    break;
                }
                _update([&](ProgressInfo& p) { p.files_scanned = _listed.load(); });
                _emit();
            }
        });
        if (_sync) {
            _list_sync(platform::absolute_path(_set.sources.front()), dest);
        } else {
            _list_one_way(dest);
        }
    }
    _update([&](ProgressInfo& p) { p.files_scanned = _listed.load(); });
    if (!_cancel.load()) {
        _compare_contents();
    }
    if (!_cancel.load() && _options.repair) {
        _repair();
    }
    if (_cancel.load()) {
        _update([](ProgressInfo& p) { p.phase = RunPhase::cancelled; });
        _emit();
        _complete(false, CANCELLED);
        return;
    }
    _report();
    // Copies only in the backup are counted apart from the differences.
    _summary.finished = true;
    const std::string message = _message();
    _update([](ProgressInfo& p) { p.phase = RunPhase::done; });
    _emit();
    _log.info(message);
    _complete(true, message);
}

}  // namespace

std::string_view to_text(DifferenceKind kind) {
    switch (kind) {
        case DifferenceKind::content_differs:
            return "ContentDiffers";
        case DifferenceKind::copy_missing:
            return "CopyMissing";
        case DifferenceKind::out_of_date:
            return "OutOfDate";
        case DifferenceKind::unreadable:
            return "Unreadable";
        case DifferenceKind::only_in_backup:
            return "OnlyInBackup";
    }
    return "Unreadable";
}

std::string describe(DifferenceKind kind, bool sync) {
    switch (kind) {
        case DifferenceKind::content_differs:
            return "content differs although size and time agree";
        case DifferenceKind::copy_missing:
            return sync ? "missing on the other side" : "copy missing";
        case DifferenceKind::out_of_date:
            // Not "the next run copies it": an incremental run trusts its index cache, which
            // still holds a copy cut short in place as it was made.
            return sync ? "size or time differ between the two sides"
                        : "size or time differ from the source";
        case DifferenceKind::unreadable:
            return "could not be read";
        case DifferenceKind::only_in_backup:
            return "copy only in the backup";
    }
    return {};
}

std::string difference_line(const VerifyDifference& difference, bool sync) {
    std::string line = describe(difference.kind, sync) + ": " + difference.path;
    if (!difference.copy.empty() && difference.copy != difference.path) {
        line += " -> " + difference.copy;
    }
    if (!difference.detail.empty()) {
        line += " (" + difference.detail + ")";
    }
    if (difference.repaired) {
        line += " \xE2\x80\x94 repaired";
    } else if (!difference.repair_error.empty()) {
        line += " \xE2\x80\x94 not repaired: " + difference.repair_error;
    }
    return line;
}

VerifyEngine::VerifyEngine(BackupSet set, BackupMode mode, VerifyOptions options,
                           RunCallbacks callbacks, DifferenceCallback on_difference,
                           std::string log_file)
    : _set(std::move(set)),
      _mode(mode),
      _options(options),
      _callbacks(std::move(callbacks)),
      _on_difference(std::move(on_difference)),
      _log_file(std::move(log_file)) {}

VerifyEngine::~VerifyEngine() {
    cancel();
    wait(-1);
}

void VerifyEngine::run() {
    bool completed = false;
    RunCallbacks callbacks = _callbacks;
    callbacks.on_complete = [&](bool success, const std::string& message) {
        completed = true;
        if (_callbacks.on_complete) {
            try {
                _callbacks.on_complete(success, message);
            } catch (...) {
            }
        }
    };
    try {
        Verifier(_set, _mode, _options, callbacks, _on_difference, _log_file, _summary, _cancel)
            .run();
    } catch (const std::exception& error) {
        _summary.finished = false;
        if (!completed) {
            callbacks.on_complete(false, std::string("Verify failed: ") + error.what());
        }
    }
    if (!completed) {
        callbacks.on_complete(false, "Verify failed: the verify ended without a result");
    }
}

void VerifyEngine::start() {
    std::lock_guard guard(_worker_lock);
    if (_worker.joinable() || _finished) {
        return;
    }
    _worker = std::thread([this] {
        run();
        {
            std::lock_guard done(_worker_lock);
            _finished = true;
        }
        _finished_cv.notify_all();
    });
}

bool VerifyEngine::wait(int timeout_ms) {
    std::unique_lock guard(_worker_lock);
    if (!_worker.joinable()) {
        return true;
    }
    auto finished = [&] { return _finished; };
    if (timeout_ms < 0) {
        _finished_cv.wait(guard, finished);
    } else if (!_finished_cv.wait_for(guard, std::chrono::milliseconds(timeout_ms), finished)) {
        return false;
    }
    _worker.join();
    return true;
}

}  // namespace trovalen
