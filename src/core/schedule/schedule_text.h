// Schedules in words, and the choice lists of the schedule editors.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/date_time.h"  // DAY_NAMES, the captions of the editors' day boxes
#include "core/config/config.h"

namespace trovalen {

// The editors' time menus: every hour, and the minutes in steps of five.
inline constexpr std::array<const char*, 24> HOURS = {
    "00", "01", "02", "03", "04", "05", "06", "07", "08", "09", "10", "11",
    "12", "13", "14", "15", "16", "17", "18", "19", "20", "21", "22", "23"};
inline constexpr std::array<const char*, 12> MINUTES = {"00", "05", "10", "15", "20", "25",
                                                        "30", "35", "40", "45", "50", "55"};

// Who a schedule is described for.
enum class ScheduleWording {
    // A set's card: the values as the user chose them ("Weekly: Mon, Wed at 02:00", "Every 24
    // hours"); day numbers outside the week are left out, as the editors leave them out, and a
    // schedule missing a field the editors always write names its kind alone.
    card,
    // A diagnosis: the values as the scheduler reads them, odd ones included ("weekly on Mon, 7
    // at 02:00", "daily at \"25:00\" (no such time of day: never comes)", "every 1 hours").
    as_read,
};

std::string describe_schedule(const Schedule& schedule, ScheduleWording wording);

// A type's caption in the editors and the schedule table: "Daily", "Weekly", "Monthly" or
// "Interval"; a type this version does not know shows its text with the first letter in
// capitals and the rest in lower case.
std::string schedule_type_label(const Choice<ScheduleType>& type);
// The type a caption names, letter case aside ("Weekly" and "weekly" alike), or none.
std::optional<ScheduleType> schedule_type_of_label(std::string_view label);

// A card's summary: "No schedule" while the schedule is switched off, else the card wording.
std::string schedule_summary(const BackupSet& set);
// "Next: Tue 16 Dec  02:00", or empty when the schedule is off or the next run cannot be read.
std::string next_run_text(const BackupSet& set);
// The summary and the next run, three blanks apart, trimmed.
std::string schedule_line(const BackupSet& set);

}  // namespace trovalen
