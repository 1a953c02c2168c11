// When a schedule next allows a run: pure computations on a schedule and a moment, used by the
// scheduler thread after every trigger and by the editors whenever a schedule is saved or
// switched on. Nothing here reads the clock or touches the store.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/common/date_time.h"
#include "core/config/config.h"

namespace trovalen {

// The first date-time strictly after `from` that the schedule allows, or none. Results have
// zero seconds and lie within the years the stored form can hold.
std::optional<LocalDateTime> compute_next_run(const Schedule& schedule, const LocalDateTime& from);

// The next run a set gets when it is computed at `now`: counted from the start of now's minute.
// Whether the set is enabled or active is not looked at; the callers decide when to ask.
std::optional<LocalDateTime> next_run_for(const BackupSet& set, const LocalDateTime& now);

// next_run_for, written into set.next_run in the stored form (absent when there is none), and
// returned. The caller stores the set.
std::optional<LocalDateTime> write_next_run(BackupSet& set, const LocalDateTime& now);

// The count of units an interval schedule counts: an absent or zero count counts as 1.
int interval_value_as_read(const Schedule& schedule);
// The unit an interval schedule counts in: an absent, empty or unknown unit counts as hours.
IntervalUnit interval_unit_as_read(const Schedule& schedule);

// Hour and minute of a stored time of day, as read; "", absent and malformed texts give 00:00.
// The values are not range-checked here: compute_next_run treats an hour or minute out of range
// as a time that never comes.
std::pair<int, int> parse_time_of_day(const std::optional<std::string>& text);

}  // namespace trovalen
