// Schedule and size commands: next-runs, size.
#include <cstdio>
#include <iostream>
#include <sstream>

#include "commands.h"
#include "core/common/date_time.h"
#include "core/engine/backup_engine.h"
#include "core/schedule/scheduler_manager.h"

namespace trovalen::cli {

namespace {

constexpr const char* DAY_NAMES[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

std::string join_numbers(const std::vector<int>& numbers, bool as_day_names) {
    std::ostringstream out;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) {
            out << ", ";
        }
        const int n = numbers[i];
        if (as_day_names && n >= 0 && n <= 6) {
            out << DAY_NAMES[n];
        } else {
            out << n;
        }
    }
    return out.str();
}

// The stored time as the scheduler reads it, so a hand-edited "7:5" shows as 07:05 and an
// unreadable one as the 00:00 it counts as.
std::string time_text(const Schedule& schedule) {
    const auto [hour, minute] = SchedulerManager::_parse_time(schedule.time);
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59) {
        return "\"" + schedule.time.value_or("") + "\" (no such time of day: never comes)";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d", hour, minute);
    return text;
}

std::string schedule_summary(const Schedule& schedule) {
    if (schedule.type == "interval") {
        const int value = schedule.interval_value.value_or(0) == 0 ? 1 : *schedule.interval_value;
        const std::string unit = schedule.interval_unit.value_or("").empty()
                                     ? std::string("hours")
                                     : *schedule.interval_unit;
        return "every " + std::to_string(value) + " " + unit;
    }
    if (schedule.type == "daily") {
        return "daily at " + time_text(schedule);
    }
    if (schedule.type == "weekly") {
        const std::string days = schedule.days && !schedule.days->empty()
                                     ? join_numbers(*schedule.days, true)
                                     : std::string("no days");
        return "weekly on " + days + " at " + time_text(schedule);
    }
    if (schedule.type == "monthly") {
        const std::string dates = schedule.monthly_dates && !schedule.monthly_dates->empty()
                                      ? join_numbers(*schedule.monthly_dates, false)
                                      : std::string("no dates");
        return "monthly on " + dates + " at " + time_text(schedule);
    }
    return "unknown type \"" + schedule.type + "\"";
}

std::string stored_next_run_text(const BackupSet& set) {
    if (!set.next_run || set.next_run->empty()) {
        return "none";
    }
    if (!parse_iso(std::string_view(*set.next_run))) {
        return "unreadable (\"" + *set.next_run + "\"), never fires until recomputed";
    }
    return *set.next_run;
}

std::string scheduler_state(const BackupSet& set) {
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
    const LocalDateTime from = local_now().truncated_to_minute();
    for (const BackupSet& set : config.get_sets()) {
        const auto computed = SchedulerManager::_compute_next(set.schedule, from);
        std::cout << set.name << "  (" << set.id << ")\n"
                  << "  schedule:  " << schedule_summary(set.schedule) << "; "
                  << scheduler_state(set) << "\n"
                  << "  stored:    " << stored_next_run_text(set) << "\n"
                  << "  computed:  " << (computed ? to_iso(*computed) : std::string("none"))
                  << "\n";
    }
    return EXIT_OK;
}

int command_size(const Args& args) {
    if (args.empty()) {
        return usage_error("size takes one or more paths");
    }
    std::int64_t total = 0;
    calculate_sources_size(
        args, [] { return false; }, [&](std::int64_t result) { total = result; });
    std::cout << format_size(static_cast<double>(total)) << " (" << total << " bytes)\n";
    return EXIT_OK;
}

}  // namespace trovalen::cli
