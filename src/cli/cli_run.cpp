// trovalen-cli run: one run of a stored set or of an unsaved set given on the command line,
// with a live progress line, errors as they come and the completion message last.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>

#include "cli_display.h"
#include "commands.h"
#include "core/backup/backup_engine.h"
#include "core/common/date_time.h"
#include "core/common/whole_number.h"
#include "core/engine/set_checks.h"
#include "core/exclude/exclude_patterns.h"
#include "core/run/last_run.h"
#include "core/run/run_log.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace trovalen::cli {

namespace {

// The engine a stop signal should cancel, or null while none is at work. It is set just before the
// work and cleared while the engine still exists, because the handler calls through this pointer.
std::atomic<BackupEngine*> running_engine{nullptr};
// Remembers a signal that arrives while running_engine is null. It is not reset, so later code can
// still see that a stop was asked for.
volatile std::sig_atomic_t stop_signal = 0;

// Sets the flag before it looks for the engine. command_run() does the reverse, registering the
// engine and then reading the flag, so a signal between those steps is noticed by one side or the
// other.
extern "C" void on_stop_signal(int) {
    stop_signal = 1;
    // A lock-free atomic store: safe inside a signal handler.
    if (BackupEngine* engine = running_engine.load()) {
        engine->cancel();
    }
}

struct RunOptions {
    std::optional<std::string> set_ref;
    std::vector<std::string> sources;
    std::optional<std::string> dest;
    std::optional<BackupMode> mode;
    std::optional<int> threads;
    std::optional<SnapshotMode> snapshots;
    std::optional<std::string> snapshot_root;
    bool sync_deletions = false;
    std::optional<std::string> last_run;
    std::optional<std::string> log;
    bool dry_run = false;
    bool verbose = false;
    std::vector<std::string> exclude;
    std::optional<RetentionChoice> keep;
};

// Returns an error text, or "" when the arguments were understood.
std::string parse(const Args& args, RunOptions& options) {
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&](std::string& out) -> bool {
            if (i + 1 >= args.size()) {
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string text;
        // A set's id may begin with "-" (ids are hand-editable): "--run-set=ID", "--run-set ID"
        // and "-- ID" name it whatever it looks like. Shortcuts write the first form.
        constexpr std::string_view RUN_SET = "--run-set";
        if (options_ended || arg == RUN_SET || arg.rfind("--run-set=", 0) == 0) {
            std::string ref;
            if (options_ended) {
                ref = arg;
            } else if (arg == RUN_SET) {
                if (!value(ref)) {
                    return arg + " needs a value";
                }
            } else {
                ref = arg.substr(RUN_SET.size() + 1);
            }
            if (options.set_ref) {
                return "run takes one set (unexpected '" + ref + "')";
            }
            options.set_ref = ref;
            continue;
        }
        if (arg == "--") {
            options_ended = true;
        } else if (arg == "--dry-run") {
            options.dry_run = true;
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--sync-deletions") {
            options.sync_deletions = true;
        } else if (arg == "--source" || arg == "--dest" || arg == "--mode" || arg == "--threads" ||
                   arg == "--snapshots" || arg == "--snapshot-root" || arg == "--last-run" ||
                   arg == "--log" || arg == "--exclude" || arg == "--keep") {
            if (!value(text)) {
                return arg + " needs a value";
            }
            if (arg == "--source") {
                options.sources.push_back(text);
            } else if (arg == "--exclude") {
                options.exclude.push_back(text);
            } else if (arg == "--dest") {
                options.dest = text;
            } else if (arg == "--mode") {
                options.mode = parse_choice<BackupMode>(text);
                if (!options.mode) {
                    return "--mode must be full, incremental or sync";
                }
            } else if (arg == "--threads") {
                const int threads = parse_whole_number(text, OutOfRange::refuse).value_or(-1);
                if (threads < 0 || threads > MAX_COPY_THREADS) {
                    return "--threads must be a number from 0 to " +
                           std::to_string(MAX_COPY_THREADS);
                }
                options.threads = threads;
            } else if (arg == "--snapshots") {
                // Leaving snapshots off is leaving the option out.
                options.snapshots = parse_choice<SnapshotMode>(text);
                if (!options.snapshots || *options.snapshots == SnapshotMode::none) {
                    return "--snapshots must be timestamp_only, standard_and_timestamp or "
                           "versions";
                }
            } else if (arg == "--snapshot-root") {
                options.snapshot_root = text;
            } else if (arg == "--keep") {
                options.keep = parse_retention(text);
                if (!options.keep) {
                    return "--keep must be all, smart or last:N (N a whole number from 1)";
                }
            } else if (arg == "--last-run") {
                if (!parse_iso(std::string_view(text))) {
                    return "--last-run must be a local ISO date-time such as 2025-03-07T02:00:00";
                }
                options.last_run = text;
            } else {
                options.log = text;
            }
        } else if (!arg.empty() && arg[0] == '-') {
            return "unknown option '" + arg + "'";
        } else if (!options.set_ref) {
            options.set_ref = arg;
        } else {
            return "run takes one set (unexpected '" + arg + "')";
        }
    }
    if (options.set_ref && (!options.sources.empty() || options.dest)) {
        return "give either a stored set or --source and --dest, not both";
    }
    if (!options.set_ref && (options.sources.empty() || !options.dest)) {
        return "run needs a stored set, or at least one --source and a --dest";
    }
    if (options.set_ref && !options.exclude.empty()) {
        return "--exclude is for unsaved sets; a stored set uses its own patterns";
    }
    if (options.verbose && !options.dry_run) {
        return "--verbose goes with --dry-run";
    }
    if (options.keep && options.set_ref) {
        return "--keep is for unsaved sets; a stored set uses its own retention";
    }
    if (options.keep && options.snapshots != SnapshotMode::versions) {
        return "--keep goes with --snapshots versions";
    }
    return "";
}

// Scanning has counters of its own; the other phases show files and bytes done. Both end with the
// error count. A speed or remaining time that is not above zero is unknown and shown as a
// placeholder, "--:--" for the time.
std::string progress_line(const ProgressInfo& p) {
    std::string line = std::string(to_text(p.phase)) + ": ";
    if (p.phase == RunPhase::scanning) {
        line += std::to_string(p.files_scanned) + " files examined of " +
                std::to_string(p.files_scan_total) + " counted, destination " +
                std::to_string(p.files_dest_indexed) + " of " + std::to_string(p.files_dest_total) +
                " indexed";
    } else {
        line += std::to_string(p.files_done) + "/" + std::to_string(p.files_total) + " files, " +
                format_size(static_cast<double>(p.bytes_done)) + " of " +
                format_size(static_cast<double>(p.bytes_total)) + ", " +
                (p.speed_bps > 0 ? format_size(p.speed_bps) + "/s" : std::string("\xE2\x80\x94")) +
                ", " + (p.eta_seconds > 0 ? format_time(p.eta_seconds) : std::string("--:--")) +
                " left";
    }
    line += ", " + std::to_string(p.error_count) + " errors";
    return line;
}

int print_plan(BackupEngine& engine, bool verbose) {
    std::vector<std::string> left_out;
    running_engine.store(&engine);
    Result<std::vector<PlannedOperation>> planned = engine.plan(verbose ? &left_out : nullptr);
    running_engine.store(nullptr);
    if (!planned) {
        std::cout << shown(planned.error().message) << "\n";
        return EXIT_FAILED;
    }
    const std::vector<PlannedOperation>& operations = *planned;
    std::int64_t total = 0;
    for (const auto& operation : operations) {
        std::cout << to_text(operation.kind) << "  " << shown(operation.source);
        if (!operation.target.empty()) {
            std::cout << " -> " << shown(operation.target);
        }
        std::cout << "  " << format_size(static_cast<double>(operation.size)) << "\n";
        total += operation.size;
    }
    // Sync lists from several threads: sorted, the list reads the same each time.
    std::sort(left_out.begin(), left_out.end());
    for (const auto& path : left_out) {
        std::cout << "exclude  " << shown(path) << "\n";
    }
    std::cout << "Total: " << operations.size() << " operations, "
              << format_size(static_cast<double>(total)) << "\n";
    return EXIT_OK;
}

}  // namespace

int find_set(const ConfigManager& config, const std::string& ref, std::optional<BackupSet>& found) {
    found = config.get_set_by_id(ref);
    if (found) {
        return EXIT_OK;
    }
    int matches = 0;
    for (const BackupSet& candidate : config.get_sets()) {
        if (candidate.name == ref) {
            ++matches;
            found = candidate;
        }
    }
    if (matches > 1) {
        found.reset();
        return usage_error("several sets are named '" + ref + "'; give the set's id");
    }
    if (!found) {
        return usage_error("no backup set has the id or name '" + ref + "'");
    }
    return EXIT_OK;
}

namespace {

// The set a run goes through, with what the command line changes about it.
struct RunTarget {
    BackupSet set;
    std::optional<std::string> stored_id;  // a stored set's, recorded after the run
    int threads = 0;
    BackupMode mode = BackupMode::incremental;
    std::string log;
};

// A stored set found by id or name, or an unsaved one of the folders given; then the options
// that override a set's own. An exit status other than EXIT_OK ends the command.
int choose_target(const ConfigManager& config, const RunOptions& options, RunTarget& target) {
    const Settings settings = config.get_settings();
    BackupSet& set = target.set;
    if (options.set_ref) {
        std::optional<BackupSet> found;
        if (int status = find_set(config, *options.set_ref, found); status != EXIT_OK) {
            return status;
        }
        set = *found;
        target.stored_id = set.id;
        target.threads = settings.turbo_threads;
    } else {
        set.name = "Unsaved set";
        // Read by the system's rules for typed paths and absolute before the run, so the guards
        // compare where things are, not how they were typed, and "dst." or "dst " names the
        // folder the user means rather than one that Explorer can neither open nor delete.
        for (const auto& source : options.sources) {
            set.sources.push_back(platform::typed_path(source));
        }
        set.destination = platform::typed_path(*options.dest);
        set.mode = BackupMode::incremental;
        set.exclude = options.exclude;
    }
    if (target.stored_id) {
        // A pattern that cannot mean anything stops the run before it starts.
        if (const std::optional<PatternFault> fault = ExcludePatterns::check(set.exclude)) {
            return usage_error(fault->text());
        }
    } else {
        // The checks the editor makes before it saves a set: a faulty pattern stops the run, a
        // question is told as a warning (the run itself refuses sources that share a path). A
        // missing folder is left to the run, which says so as a failed scan.
        for (const SetFinding& finding : check_set(set)) {
            if (finding.kind == SetFinding::Kind::bad_exclude) {
                return usage_error(finding.text);
            }
            if (finding.refuses()) {
                break;
            }
            std::string text = finding.text.substr(0, finding.text.find("\n\nContinue anyway?"));
            std::replace(text.begin(), text.end(), '\n', ' ');
            std::cerr << "trovalen-cli: warning: " << shown(text) << "\n";
        }
    }
    if (options.threads) {
        target.threads = *options.threads;
    }
    if (options.snapshots) {
        set.timestamp_mode = *options.snapshots;
    }
    if (options.snapshot_root) {
        set.timestamp_dest = platform::typed_path(*options.snapshot_root);
    }
    if (options.keep) {
        set.versions_keep = options.keep->keep;
        set.versions_keep_last = options.keep->last;
    }
    if (options.sync_deletions) {
        set.sync_deletions = true;
    }
    if (options.last_run) {
        set.last_run = *options.last_run;
    }
    target.mode = options.mode ? *options.mode : run_mode(set.mode);
    // A typed "--log NUL" is the device, not a file named NUL.
    target.log = options.log ? platform::typed_path(*options.log) : settings.log_file_path;
    // A log that cannot be appended to would lose every entry of the run in silence: one named
    // here is refused as a bad --dest is; the settings' one is warned about.
    if (!options.dry_run) {
        if (const std::string problem = log_append_problem(target.log); !problem.empty()) {
            if (options.log) {
                return usage_error("--log: the log cannot be appended to: " + problem);
            }
            std::cerr << "trovalen-cli: warning: the log cannot be appended to: " << shown(problem)
                      << "; this run's entries will not be written\n";
        }
    }
    return EXIT_OK;
}

// What the engine's callbacks tell, from its worker thread, to the thread that follows it.
class RunWatch {
public:
    explicit RunWatch(Display& display) : _display(display) {}

    BackupEngine make_engine(const RunTarget& target) {
        return BackupEngine(
            target.set, target.mode,
            [this](const ProgressInfo& progress) {
                std::lock_guard guard(_lock);
                _latest = progress;
                _have_progress = true;
            },
            [this](bool ok, const std::string& text) {
                std::lock_guard guard(_lock);
                _success = ok;
                _message = text;
            },
            [this](const std::string&, const std::string& path, const std::string& text) {
                {
                    std::lock_guard guard(_lock);
                    ++_errors_reported;
                }
                _display.error(path, text);
            },
            target.log, target.threads);
    }

    // The progress line to redraw; empty before the first progress call.
    std::string line() {
        std::lock_guard guard(_lock);
        return _have_progress ? progress_line(_latest) : std::string();
    }

    // Once the engine has ended.
    FinishedRun finished(BackupMode mode) {
        std::lock_guard guard(_lock);
        return FinishedRun{.success = _success,
                           .mode = mode,
                           .files_total = _latest.files_total,
                           .files_done = _latest.files_done,
                           .errors_reported = _errors_reported,
                           .errors_counted = _latest.error_count,
                           .stopped = stop_signal != 0};
    }
    std::string message() {
        std::lock_guard guard(_lock);
        return _message;
    }

private:
    Display& _display;
    std::mutex _lock;
    ProgressInfo _latest;
    bool _have_progress = false;
    std::int64_t _errors_reported = 0;
    bool _success = false;
    std::string _message;
};

// A preview: what is missing of the sources, then the plan.
int preview(const RunTarget& target, BackupEngine& engine, bool verbose) {
    for (const auto& source : target.set.sources) {
        if (!platform::exists(platform::normalize_path(source))) {
            std::cerr << "Source not found: " << shown(platform::normalize_path(source)) << "\n";
        }
    }
    const int status = print_plan(engine, verbose);
    return stop_signal ? EXIT_FAILED : status;
}

// The completion message; it may end with a note on a line of its own (a log that could not
// be written).
void print_message(std::string_view rest) {
    for (;;) {
        const std::size_t end = rest.find('\n');
        std::cout << shown(std::string(rest.substr(0, end))) << "\n";
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    std::cout << std::flush;
}

}  // namespace

int command_run(const Args& args) {
    RunOptions options;
    if (std::string problem = parse(args, options); !problem.empty()) {
        return usage_error(problem);
    }
    ConfigManager config;
    // A failed save of last_run is this run's concern too: the exit status tells it.
    bool save_failed = false;
    config.set_failure_reporter([&](const std::string& title, const std::string& text) {
        save_failed = true;
        std::cerr << "trovalen-cli: " << title << ": " << shown(text) << "\n";
    });
    if (!load_config(config)) {
        return EXIT_CONFIG;
    }
    RunTarget target;
    if (int status = choose_target(config, options, target); status != EXIT_OK) {
        return status;
    }

    Display display;
    RunWatch watch(display);
    BackupEngine engine = watch.make_engine(target);
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    if (options.dry_run) {
        return preview(target, engine, options.verbose);
    }

    running_engine.store(&engine);
    if (stop_signal) {
        engine.cancel();
    }
    engine.start();
    display.follow(engine, [&] { return watch.line(); });
    running_engine.store(nullptr);
    display.finish();
    if (const std::string line = watch.line(); !line.empty()) {
        std::cerr << line << "\n";
    }
    print_message(watch.message());

    const FinishedRun run = watch.finished(target.mode);
    if (target.stored_id) {
        // The set's card in the window shows how this run ended, as after a run there.
        record_finished_run(config, *target.stored_id, run, local_now());
    }
    if (!run.success) {
        return EXIT_FAILED;
    }
    if (save_failed) {
        return EXIT_CONFIG;
    }
    return run.errors() > 0 ? EXIT_FILE_ERRORS : EXIT_OK;
}

}  // namespace trovalen::cli
