// trovalen-cli versions and restore: the versions of a set, one line each, and the restore of
// files from one of them, with the run's progress line and Ctrl-C.

#include <atomic>
#include <csignal>
#include <iostream>
#include <mutex>
#include <optional>

#include "cli_display.h"
#include "commands.h"
#include "core/common/whole_number.h"
#include "core/run/run_log.h"
#include "core/versions/versions.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen::cli {

namespace {

// Holds the versions and restore commands, and the reading of a retention choice that run uses for
// --keep. Listing is a plain lookup and print, whereas restore parses its arguments, finds the
// stored set and runs a RestoreEngine on it. The engine's callbacks fill state under a mutex while
// the command's thread redraws the progress line from it. This pointer and the flag below carry a
// stop signal to the engine, and the pointer is set only from just before start() until the engine
// has ended.
std::atomic<RestoreEngine*> running_restore{nullptr};
volatile std::sig_atomic_t restore_stop_signal = 0;

extern "C" void on_restore_stop_signal(int) {
    // Set first, so that a signal arriving before the pointer is stored is not lost:
    // command_restore looks at the flag after storing it.
    restore_stop_signal = 1;
    if (RestoreEngine* engine = running_restore.load()) {
        engine->cancel();
    }
}

struct RestoreArgs {
    std::optional<std::string> set_ref;
    RestoreOptions restore;
    std::optional<int> threads;
};

// Returns an error text, or "" when the arguments were understood. The first bare argument is the
// set and later ones are paths to restore: "docs a.txt -- -b.txt" gives the set "docs" and the
// paths "a.txt" and "-b.txt". After "--" everything is a path, so the set has to come before it.
std::string parse(const Args& args, RestoreArgs& options) {
    bool options_ended = false;
    bool have_set = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_ended) {
            options.restore.paths.push_back(arg);
        } else if (arg == "--") {
            options_ended = true;
        } else if (arg == "--overwrite") {
            options.restore.overwrite = true;
        } else if (arg == "--version" || arg == "--to" || arg == "--threads") {
            if (i + 1 >= args.size()) {
                return arg + " needs a value";
            }
            // Taken whatever it looks like, even when it begins with "-".
            const std::string& text = args[++i];
            if (arg == "--version") {
                options.restore.version = text;
            } else if (arg == "--to") {
                if (text.empty()) {
                    return "--to needs a folder";
                }
                options.restore.to = platform::typed_path(text);
            } else {
                // Text that gives no number becomes -1 and is refused by the same range check as 0
                // or a number too large.
                const int threads = parse_whole_number(text, OutOfRange::refuse).value_or(-1);
                if (threads < 1 || threads > MAX_COPY_THREADS) {
                    return "--threads must be a number from 1 to " +
                           std::to_string(MAX_COPY_THREADS);
                }
                options.threads = threads;
            }
        } else if (!arg.empty() && arg[0] == '-') {
            return "unknown option '" + arg + "'";
        } else if (!have_set) {
            options.set_ref = arg;
            have_set = true;
        } else {
            options.restore.paths.push_back(arg);
        }
    }
    // command_restore dereferences set_ref without a test and relies on this check.
    if (!options.set_ref) {
        return "restore needs a stored set";
    }
    return "";
}

std::string progress_line(const ProgressInfo& p) {
    if (p.phase == RunPhase::scanning) {
        return "listing the version";
    }
    return "restoring: " + std::to_string(p.files_done) + "/" + std::to_string(p.files_total) +
           " files, " + format_size(static_cast<double>(p.bytes_done)) + " of " +
           format_size(static_cast<double>(p.bytes_total)) + ", " + std::to_string(p.error_count) +
           " errors";
}

}  // namespace

// Gives nullopt for text that is not a retention choice, which run reports as a usage error. For
// "all" and "smart" the count keeps its default, and run copies both fields into the set.
std::optional<RetentionChoice> parse_retention(const std::string& text) {
    RetentionChoice choice;
    if (text == "all") {
        choice.keep = VersionsKeep::all;
    } else if (text == "smart") {
        choice.keep = VersionsKeep::smart;
    } else if (text.rfind("last:", 0) == 0) {
        // "last:" is 5 characters long, so "last:12" leaves "12" and a count of 12. A count that
        // does not parse becomes 0 and is refused together with "last:0".
        const int count = parse_whole_number(text.substr(5), OutOfRange::refuse).value_or(0);
        if (count < 1) {
            return std::nullopt;
        }
        choice.keep = VersionsKeep::last;
        choice.last = count;
    } else {
        return std::nullopt;
    }
    return choice;
}

int command_versions(const Args& args) {
    // The size is tested first, so front() is read only when there is exactly one argument.
    // Anything beginning with "-" is refused, as this command has no options.
    if (args.size() != 1 || (!args.front().empty() && args.front()[0] == '-')) {
        return usage_error("versions takes one set");
    }
    ConfigManager config;
    if (!load_config(config)) {
        return EXIT_CONFIG;
    }
    std::optional<BackupSet> found;
    if (int status = find_set(config, args.front(), found); status != EXIT_OK) {
        return status;
    }
    auto versions = list_versions(*found, true);
    if (!versions) {
        std::cerr << "trovalen-cli: " << shown(versions.error().message) << "\n";
        return EXIT_FAILED;
    }
    // The fields are separated by tabs and the sizes are plain byte counts, not shortened by
    // format_size. A set without versions prints nothing and still ends with EXIT_OK.
    for (const auto& version : *versions) {
        std::cout << shown(version.stamp) << "\t" << version.files << " files\t" << version.bytes
                  << " bytes\t" << version.bytes_not_shared << " bytes not shared\n";
    }
    return EXIT_OK;
}

int command_restore(const Args& args) {
    RestoreArgs options;
    if (std::string problem = parse(args, options); !problem.empty()) {
        return usage_error(problem);
    }
    ConfigManager config;
    if (!load_config(config)) {
        return EXIT_CONFIG;
    }
    const Settings settings = config.get_settings();
    std::optional<BackupSet> found;
    if (int status = find_set(config, *options.set_ref, found); status != EXIT_OK) {
        return status;
    }
    const std::string log = settings.log_file_path;
    if (const std::string problem = log_append_problem(log); !problem.empty()) {
        std::cerr << "trovalen-cli: warning: the log cannot be appended to: " << shown(problem)
                  << "; this restore's entries will not be written\n";
    }

    Display display;
    // Declared before the engine, whose callbacks refer to these locals, so that they outlive it.
    std::mutex state_lock;
    ProgressInfo latest;
    bool have_progress = false;
    bool success = false;
    std::string message;
    // Errors go straight to the display, which writes each above the progress line under its own
    // lock; state_lock guards only the progress and the outcome.
    RestoreEngine engine(*found, options.restore,
                         RunCallbacks{[&](const ProgressInfo& progress) {
                                          std::lock_guard guard(state_lock);
                                          latest = progress;
                                          have_progress = true;
                                      },
                                      [&](const std::string&, const std::string& path,
                                          const std::string& text) { display.error(path, text); },
                                      [&](bool ok, const std::string& text) {
                                          std::lock_guard guard(state_lock);
                                          success = ok;
                                          message = text;
                                      }},
                         log, options.threads.value_or(settings.turbo_threads));

    std::signal(SIGINT, on_restore_stop_signal);
    std::signal(SIGTERM, on_restore_stop_signal);
    running_restore.store(&engine);
    // Catches a signal that came after the handlers were installed but before the pointer was
    // stored.
    if (restore_stop_signal) {
        engine.cancel();
    }
    engine.start();
    display.follow(engine, [&] {
        std::lock_guard guard(state_lock);
        return have_progress ? progress_line(latest) : std::string();
    });
    // From here a signal only sets the flag, so the handler cannot call an engine that is gone
    // when the command returns.
    running_restore.store(nullptr);
    display.finish();
    std::cout << shown(message) << std::endl;
    if (!success) {
        return EXIT_FAILED;
    }
    // A restore can succeed as a whole and still have errors in its summary; the exit status tells
    // that apart from one without errors.
    return engine.summary().errors > 0 ? EXIT_FILE_ERRORS : EXIT_OK;
}

}  // namespace trovalen::cli
