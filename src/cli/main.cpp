/*
 * Maps the first command-line argument to one command function and returns that function's result
 * as the exit status of the process. The remaining arguments go to the command unread, so each
 * command parses its own options. Requests for help and an empty command line are answered before
 * the table is consulted, and a name missing from the table ends as a usage error. An exception
 * derived from std::exception that leaves a command is printed and becomes EXIT_FAILED.
 */
#include <cstdio>
#include <iostream>
#include <map>

#include "commands.h"
#include "platform/process.h"

namespace {

// Written out as it stands, in a raw string: the text must not contain a closing parenthesis
// directly followed by a double quote, which would end the literal. The command names repeat the
// table in main and the exit statuses repeat the EXIT_ constants of commands.h, so a change to
// either has to be made here as well.
constexpr const char* HELP = R"(Usage: trovalen-cli COMMAND [OPTIONS]

Runs Trovalen's backups and manages its configuration without the window.

Commands:
  list                      one line per stored backup set: id, mode, name
  run SET [OPTIONS]         run a stored set (its id, or its exact name when unique);
                            --run-set=SET or -- SET names a set whose id begins with "-"
  run --source PATH [--source PATH ...] --dest PATH [OPTIONS]
                            run an unsaved set
      --mode full|incremental|sync   the run's mode (stored sets: their own mode)
      --threads N           parallel copy threads (stored sets: the settings' value)
      --snapshots timestamp_only|standard_and_timestamp|versions
      --snapshot-root PATH  folder that holds the time-stamped snapshot folders
      --keep all|smart|last:N   versions kept after a run of an unsaved set (default:
                            all; smart: all of the last 24 hours, then the newest of
                            each day for 30 days, of each week for 52 weeks, of each
                            month before)
      --sync-deletions      sync: remove files deleted on one side from the other
      --last-run ISO        sync: the time of the last sync of an unsaved pair
      --log FILE            the log to append to (default: the settings' log); one that
                            cannot be appended to is refused before the run
      --exclude PATTERN     leave out what PATTERN matches (repeatable; unsaved sets only,
                            stored sets use their own): *.tmp, node_modules/, /build
      --dry-run             show what the run would do and change nothing
      --verbose             with --dry-run: also list what the patterns leave out
  verify SET [OPTIONS]      read every source file and its copy and compare their contents
                            (one-way: the destination, or for a set that writes only
                            snapshots the newest complete snapshot; sync: the two folders);
                            the --source, --dest, --mode, --snapshots, --snapshot-root,
                            --exclude and --log options of run name an unsaved set
      --repair              copy the files whose copy differs or is missing again
      --threads N           files read at once (default: the settings' copy threads)
  versions SET              one line per complete version, newest first: stamp, files,
                            bytes, bytes not shared with the version before (a set
                            without versions: its destination, as "current")
  restore SET [OPTIONS] [PATH ...]
                            copy files of a version back; PATHs are relative to the
                            version (default: all of it)
      --version STAMP|latest|current   the version (default: latest; current: the
                            destination)
      --to FOLDER           restore into FOLDER instead of where each file came from
      --overwrite           replace a file whose content differs (without it such a
                            file is kept, reported, and the exit status is 4)
      --threads N           files copied at once (default: the settings' copy threads)
  next-runs                 each set's schedule, stored next run and computed next run
  size PATH...              total size of the given sources
  export FILE               copy the configuration to FILE
  import FILE               replace the configuration by FILE (checked first: only a
                            Trovalen configuration is taken; a damaged current one is kept
                            as backup_config.json.corrupt-YYYYmmdd-HHMMSS)
  --help                    this text

Exit status:
  0  success
  1  a run that did not complete (failed or cancelled)
  2  usage error
  3  configuration error: the configuration could not be read, or could not be saved
     (after a run: its last run not recorded)
  4  a run that completed with errors: files it could not copy (or, in sync, not bring
     in step) are listed above its completion message; for size: folders or files that
     could not be read, so the total leaves them out; for verify: a copy that differs,
     is missing or is out of date, or a file that could not be read (after --repair:
     any of these left unrepaired); for restore: a file kept because it differs, or
     one that could not be restored
)";

}  // namespace

int main(int argc, char** argv) {
    using namespace trovalen::cli;
    // The list must come without the program's name, since its first element is taken as the
    // command below.
    Args args = trovalen::platform::command_line_arguments(argc, argv);
    // A missing command is a usage error, so the help goes to standard error with status 2. Help
    // that was asked for goes to standard output with status 0, where it can be piped.
    if (args.empty()) {
        std::fputs(HELP, stderr);
        return EXIT_USAGE;
    }
    // A copy, not a reference: the erase shifts the elements, and a reference to the front would
    // then no longer name the command. "run docs --dry-run" leaves command "run" and args {"docs",
    // "--dry-run"}.
    const std::string command = args.front();
    args.erase(args.begin());
    // Recognized only in first place; in "run --help" the word reaches command_run as an argument
    // of its own.
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(HELP, stdout);
        return EXIT_OK;
    }
    // Names match exactly, case included. A new command needs the signature int(const Args&), its
    // declaration in commands.h, a row here and its entry in HELP.
    static const std::map<std::string, int (*)(const Args&)> commands = {
        {"list", command_list},     {"export", command_export},       {"import", command_import},
        {"run", command_run},       {"next-runs", command_next_runs}, {"size", command_size},
        {"verify", command_verify}, {"versions", command_versions},   {"restore", command_restore},
    };
    auto it = commands.find(command);
    if (it == commands.end()) {
        return usage_error("unknown command '" + command + "'");
    }
    // Status 1 stands for a run that did not complete, and an exception means just that.
    try {
        return it->second(args);
    } catch (const std::exception& error) {
        // The message may quote a file name, so it passes through the same escaping as other
        // printed text.
        std::cerr << "trovalen-cli: " << trovalen::cli::shown(error.what()) << "\n";
        return EXIT_FAILED;
    }
}
