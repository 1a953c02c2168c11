// Schedule and size commands: next-runs, size.
#include <iostream>

#include "commands.h"
#include "core/common/date_time.h"
#include "core/engine/size_calc.h"
#include "core/schedule/next_run.h"
#include "core/schedule/schedule_text.h"

namespace trovalen::cli {

namespace {

// An absent text and an empty one both count as no next run. Text that parses is returned as
// stored, not reformatted.
std::string stored_next_run_text(const BackupSet& set) {
    if (!set.next_run || set.next_run->empty()) {
        return "none";
    }
    // The explicit string_view selects one parse_iso overload. A plain std::string converts
    // equally well to the optional overload, so the call would be ambiguous without it.
    if (!parse_iso(std::string_view(*set.next_run))) {
        return "unreadable (\"" + *set.next_run + "\"), never fires until recomputed";
    }
    return *set.next_run;
}

std::string scheduler_state(const BackupSet& set) {
    // Tested before active, so a set that is both off and not active reads "schedule off".
    if (!set.enabled) {
        return "schedule off";
    }
    if (!set.active) {
        return "schedule on, set not active: never fired";
    }
    return "fired when due";
}

}  // namespace

int command_next_runs(const Args& args) {
    if (!args.empty()) {
        return usage_error("next-runs takes no arguments");
    }
    ConfigManager config;
    if (!load_config(config)) {
        return EXIT_CONFIG;
    }
    // Taken once before the loop, so each set's next run is computed from the same minute.
    const LocalDateTime from = local_now().truncated_to_minute();
    for (const BackupSet& set : config.get_sets()) {
        const auto computed = compute_next_run(set.schedule, from);
        std::cout << shown(set.name) << "  (" << shown(set.id) << ")\n"
                  << "  schedule:  "
                  << shown(describe_schedule(set.schedule, ScheduleWording::as_read)) << "; "
                  << scheduler_state(set) << "\n"
                  << "  stored:    " << shown(stored_next_run_text(set)) << "\n"
                  << "  computed:  " << (computed ? to_iso(*computed) : std::string("none"))
                  << "\n";
    }
    return EXIT_OK;
}

int command_size(const Args& args) {
    if (args.empty()) {
        return usage_error("size takes one or more paths");
    }
    SourcesSize size;
    // The second callback copies its result into size, which the lines below read as soon as the
    // call returns.
    measure_sources_size(
        args, [] { return false; }, [&](const SourcesSize& result) { size = result; });
    // The total goes to standard output even when something was unreadable; the warning goes to
    // standard error, so piped output stays one line.
    std::cout << format_size(static_cast<double>(size.bytes)) << " (" << size.bytes << " bytes)\n";
    if (size.unreadable > 0) {
        std::cerr << size.unreadable
                  << " folders or files could not be read; the total leaves them out\n";
        return EXIT_FILE_ERRORS;
    }
    return EXIT_OK;
}

}  // namespace trovalen::cli
