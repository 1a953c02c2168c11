// trovalen-cli verify: reads every source file and its copy and compares their contents, with a
// live progress line, one line per difference and the summary last; --repair writes the
// differing and missing copies again.

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <mutex>
#include <optional>

#include "cli_display.h"
#include "commands.h"
#include "core/common/whole_number.h"
#include "core/exclude/exclude_patterns.h"
#include "core/run/run_log.h"
#include "core/verify/verify_run.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen::cli {

namespace {

// Turns the command line into one verify: the arguments are parsed into VerifyArgs, resolved to a
// BackupSet with its mode, threads and log, and handed to a VerifyEngine. The command's own thread
// then follows the engine and redraws the progress line, while the engine's callbacks leave the
// latest progress and the outcome in state guarded by a mutex and print the differences as they
// come. This pointer lets the signal handler reach the engine; it is set just before start() and
// cleared once the engine has ended, so the handler finds null outside that span.
std::atomic<VerifyEngine*> running_verify{nullptr};
volatile std::sig_atomic_t verify_stop_signal = 0;

extern "C" void on_verify_stop_signal(int) {
    // The flag is set before the pointer is read, while command_verify stores the pointer before
    // it reads the flag. A signal on either side of that store therefore still leads to cancel():
    // from here, or from the check before start().
    verify_stop_signal = 1;
    if (VerifyEngine* engine = running_verify.load()) {
        engine->cancel();
    }
}

struct VerifyArgs {
    std::optional<std::string> set_ref;
    std::vector<std::string> sources;
    std::optional<std::string> dest;
    std::optional<BackupMode> mode;
    std::optional<int> threads;
    std::optional<SnapshotMode> snapshots;
    std::optional<std::string> snapshot_root;
    std::optional<std::string> log;
    std::vector<std::string> exclude;
    bool repair = false;
};

// Returns an error text, or "" when the arguments were understood.
std::string parse(const Args& args, VerifyArgs& options) {
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A set's id may begin with "-": "--run-set=ID", "--run-set ID" and "-- ID" name it, as
        // for run.
        constexpr std::string_view RUN_SET = "--run-set";
        if (options_ended || arg == RUN_SET || arg.rfind("--run-set=", 0) == 0) {
            std::string ref;
            if (options_ended) {
                ref = arg;
            } else if (arg == RUN_SET) {
                if (i + 1 >= args.size()) {
                    return arg + " needs a value";
                }
                // The next argument is taken whatever it looks like, so "--run-set -a1" names the
                // set "-a1". The increment also keeps the loop from reading the value again as an
                // argument of its own.
                ref = args[++i];
            } else {
                // RUN_SET has 9 characters and the "=" is one more, so "--run-set=-a1" is cut at
                // 10 and gives "-a1".
                ref = arg.substr(RUN_SET.size() + 1);
            }
            // Refuses a second set in these forms; a second bare argument is refused by the last
            // branch below.
            if (options.set_ref) {
                return "verify takes one set (unexpected '" + ref + "')";
            }
            options.set_ref = ref;
            continue;
        }
        if (arg == "--") {
            options_ended = true;
        } else if (arg == "--repair") {
            options.repair = true;
        } else if (arg == "--source" || arg == "--dest" || arg == "--mode" || arg == "--threads" ||
                   arg == "--snapshots" || arg == "--snapshot-root" || arg == "--log" ||
                   arg == "--exclude") {
            if (i + 1 >= args.size()) {
                return arg + " needs a value";
            }
            const std::string& text = args[++i];
            if (arg == "--source") {
                options.sources.push_back(text);
            } else if (arg == "--dest") {
                options.dest = text;
            } else if (arg == "--mode") {
                options.mode = parse_choice<BackupMode>(text);
                if (!options.mode) {
                    return "--mode must be full, incremental or sync";
                }
            } else if (arg == "--threads") {
                // Text that gives no number becomes -1 and fails the same range check, so one
                // message serves both cases. 0 is refused too, though run accepts it.
                const int threads = parse_whole_number(text, OutOfRange::refuse).value_or(-1);
                if (threads < 1 || threads > MAX_COPY_THREADS) {
                    return "--threads must be a number from 1 to " +
                           std::to_string(MAX_COPY_THREADS);
                }
                options.threads = threads;
            } else if (arg == "--snapshots") {
                options.snapshots = parse_choice<SnapshotMode>(text);
                // "none" parses as a valid choice, so it has to be refused separately.
                if (!options.snapshots || *options.snapshots == SnapshotMode::none) {
                    return "--snapshots must be timestamp_only, standard_and_timestamp or "
                           "versions";
                }
            } else if (arg == "--snapshot-root") {
                options.snapshot_root = text;
            } else if (arg == "--exclude") {
                options.exclude.push_back(text);
            } else {
                options.log = text;
            }
        } else if (!arg.empty() && arg[0] == '-') {
            return "unknown option '" + arg + "'";
        } else if (!options.set_ref) {
            options.set_ref = arg;
        } else {
            return "verify takes one set (unexpected '" + arg + "')";
        }
    }
    if (options.set_ref && (!options.sources.empty() || options.dest)) {
        return "give either a stored set or --source and --dest, not both";
    }
    // With the check above, this leaves exactly two accepted shapes: a set alone, or sources with
    // a destination. command_verify relies on it when it dereferences options.dest without a test.
    if (!options.set_ref && (options.sources.empty() || !options.dest)) {
        return "verify needs a stored set, or at least one --source and a --dest";
    }
    if (options.set_ref && !options.exclude.empty()) {
        return "--exclude is for unsaved sets; a stored set uses its own patterns";
    }
    return "";
}

std::string progress_line(const ProgressInfo& p) {
    // Only the count of files listed so far is shown in this phase. In the other phases
    // error_count is worded as differences.
    if (p.phase == RunPhase::scanning) {
        return "listing: " + std::to_string(p.files_scanned) + " files";
    }
    return "comparing: " + std::to_string(p.files_done) + "/" + std::to_string(p.files_total) +
           " files, " + format_size(static_cast<double>(p.bytes_done)) + " of " +
           format_size(static_cast<double>(p.bytes_total)) + " read, " +
           std::to_string(p.error_count) + " differences";
}

}  // namespace

// The exit status tells the stages apart: a usage error for bad arguments, EXIT_CONFIG for a
// configuration that did not load, EXIT_FAILED for a verify without success, and EXIT_FILE_ERRORS
// for one that succeeded but whose summary does not match throughout.
int command_verify(const Args& args) {
    VerifyArgs options;
    if (std::string problem = parse(args, options); !problem.empty()) {
        return usage_error(problem);
    }
    ConfigManager config;
    if (!load_config(config)) {
        return EXIT_CONFIG;
    }
    const Settings settings = config.get_settings();
    BackupSet set;
    if (options.set_ref) {
        std::optional<BackupSet> found;
        if (int status = find_set(config, *options.set_ref, found); status != EXIT_OK) {
            return status;
        }
        // A copy: the overrides below change this verify only, and nothing is written back to the
        // configuration.
        set = *found;
    } else {
        set.name = "Unsaved set";
        for (const auto& source : options.sources) {
            // An empty argument stays empty instead of going through absolute_path; the
            // destination and the snapshot root are treated alike.
            set.sources.push_back(source.empty() ? source : platform::absolute_path(source));
        }
        set.destination =
            options.dest->empty() ? *options.dest : platform::absolute_path(*options.dest);
        set.mode = BackupMode::incremental;
        set.exclude = options.exclude;
    }
    // As for run: a pattern that cannot mean anything stops the verify before it starts.
    if (const std::optional<PatternFault> fault = ExcludePatterns::check(set.exclude)) {
        return usage_error(fault->text());
    }
    if (options.snapshots) {
        set.timestamp_mode = *options.snapshots;
    }
    if (options.snapshot_root) {
        set.timestamp_dest = options.snapshot_root->empty()
                                 ? *options.snapshot_root
                                 : platform::absolute_path(*options.snapshot_root);
    }
    const BackupMode mode = options.mode ? *options.mode : run_mode(set.mode);
    const bool sync = mode == BackupMode::sync;
    VerifyOptions verify_options;
    verify_options.repair = options.repair;
    // The copy threads of the settings; a verify reads with one thread at least.
    verify_options.threads = std::max(1, options.threads.value_or(settings.turbo_threads));
    const std::string log = options.log ? *options.log : settings.log_file_path;
    // As for run: a log named here that cannot be appended to is refused, the settings' one is
    // warned about.
    if (const std::string problem = log_append_problem(log); !problem.empty()) {
        if (options.log) {
            return usage_error("--log: the log cannot be appended to: " + problem);
        }
        std::cerr << "trovalen-cli: warning: the log cannot be appended to: " << shown(problem)
                  << "; this verify's entries will not be written\n";
    }

    Display display;
    // The callbacks hold references to these locals, so they must be declared before the engine:
    // locals are destroyed in reverse order, and the engine goes first.
    std::mutex state_lock;
    ProgressInfo latest;
    bool have_progress = false;
    bool success = false;
    std::string message;
    // The empty second callback is the place where restore passes its error reporter; here
    // differences arrive through a callback of their own. That one takes only the display's lock,
    // never state_lock, so the two locks are not held together.
    VerifyEngine engine(
        set, mode, verify_options,
        RunCallbacks{[&](const ProgressInfo& progress) {
                         std::lock_guard guard(state_lock);
                         latest = progress;
                         have_progress = true;
                     },
                     {},
                     [&](bool ok, const std::string& text) {
                         std::lock_guard guard(state_lock);
                         success = ok;
                         message = text;
                     }},
        [&](const VerifyDifference& difference) {
            display.result(shown(difference_line(difference, sync)));
        },
        log);

    std::signal(SIGINT, on_verify_stop_signal);
    std::signal(SIGTERM, on_verify_stop_signal);
    running_verify.store(&engine);
    if (verify_stop_signal) {
        engine.cancel();
    }
    engine.start();
    display.follow(engine, [&] {
        // The line is built under the lock from one whole report, and stays empty until the first
        // report, so follow() draws nothing before there is something to tell.
        std::lock_guard guard(state_lock);
        return have_progress ? progress_line(latest) : std::string();
    });
    // Cleared while the engine still exists, so that a later signal sets the flag but does not
    // reach an engine that has been destroyed.
    running_verify.store(nullptr);
    display.finish();
    // message and success are read without the lock because follow() returns only once wait() has
    // said that the engine ended.
    std::cout << shown(message) << std::endl;
    if (!success) {
        return EXIT_FAILED;
    }
    return engine.summary().all_match() ? EXIT_OK : EXIT_FILE_ERRORS;
}

}  // namespace trovalen::cli
