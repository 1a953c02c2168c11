// The records of the data model and their JSON objects.
//
// Reading takes values as they stand and fills only missing keys with defaults. A value of the
// wrong type is refused with its key path, so a hand-edited file can never half-load.
#include <algorithm>
#include <array>
#include <random>

#include "core/config/config.h"

namespace trovalen {

namespace {

// Throws instead of returning, so a reader can use the value straight after its check without
// another branch. The key path is built up by the from_dict callers, which gives texts such as
// "Config file is corrupted: backup_sets[0].enabled: expected true or false".
[[noreturn]] void wrong_type(const std::string& key_path, const char* expected) {
    throw ConfigError("Config file is corrupted: " + key_path + ": expected " + expected);
}

// The pointer leads into object itself, so it holds only while object lives unchanged. A null
// pointer means the key is missing; a stored JSON null gives a real pointer to a null value, and
// the readers below rely on that difference.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Only a missing key gives the fallback. A stored null is refused like a number would be, and a
// stored empty text is kept as an empty text.
std::string text_field(const Json& object, const char* key, const std::string& path,
                       std::string fallback) {
    const Json* value = member(object, key);
    if (!value) {
        return fallback;
    }
    if (!value->is_string()) {
        wrong_type(path + "." + key, "a text");
    }
    return value->get<std::string>();
}

// A missing key gives the fallback; any stored text, known or not, is taken as it stands.
template <class E>
Choice<E> choice_field(const Json& object, const char* key, const std::string& path, E fallback) {
    if (!member(object, key)) {
        return fallback;
    }
    // The key is known to be present here, so the empty fallback is never used; the call is made
    // for its type check.
    return Choice<E>::from_text(text_field(object, key, path, ""));
}

// Keeps three cases apart: a missing key gives the fallback, a stored null gives nullopt and a
// text gives itself. Schedule::from_dict needs this for "time": without the key the time is
// "02:00", but a null that was saved on purpose stays null.
std::optional<std::string> nullable_text(const Json& object, const char* key,
                                         const std::string& path,
                                         std::optional<std::string> fallback) {
    const Json* value = member(object, key);
    if (!value) {
        return fallback;
    }
    if (value->is_null()) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        wrong_type(path + "." + key, "a text or null");
    }
    return value->get<std::string>();
}

// No conversion takes place: 0, 1 and "true" are refused, not read as switches.
bool bool_field(const Json& object, const char* key, const std::string& path, bool fallback) {
    const Json* value = member(object, key);
    if (!value) {
        return fallback;
    }
    if (!value->is_boolean()) {
        wrong_type(path + "." + key, "true or false");
    }
    return value->get<bool>();
}

int int_value(const Json& value, const std::string& path, const char* expected) {
    // True for signed and unsigned integers alike, so the unsigned case still has to be split off
    // below. A number written with a fraction, such as 5.0, is a float to the parser and is
    // refused here.
    if (!value.is_number_integer()) {
        wrong_type(path, expected);
    }
    // Values beyond int are out of every field's meaning; refused, never wrapped. Unsigned
    // 64-bit values are looked at as such: read as signed, 2^64 - 1 would pass as -1.
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX)) {
            wrong_type(path, expected);
        }
        return static_cast<int>(value.get<std::uint64_t>());
    }
    const auto wide = value.get<std::int64_t>();
    if (wide > INT32_MAX || wide < INT32_MIN) {
        wrong_type(path, expected);
    }
    return static_cast<int>(wide);
}

// Unlike nullable_text there is no fallback: a missing key and a null both come out as nullopt.
std::optional<int> nullable_int(const Json& object, const char* key, const std::string& path) {
    const Json* value = member(object, key);
    if (!value || value->is_null()) {
        return std::nullopt;
    }
    return int_value(*value, path + "." + key, "an integer or null");
}

// An empty list stays an empty list, distinct from nullopt, and is written back as [] rather than
// null. One bad element refuses the whole list, and the message names the list's key, not the
// element's position.
std::optional<std::vector<int>> nullable_int_list(const Json& object, const char* key,
                                                  const std::string& path) {
    const Json* value = member(object, key);
    if (!value || value->is_null()) {
        return std::nullopt;
    }
    const std::string key_path = path + "." + key;
    if (!value->is_array()) {
        wrong_type(key_path, "a list of integers or null");
    }
    std::vector<int> out;
    out.reserve(value->size());
    for (const Json& element : *value) {
        out.push_back(int_value(element, key_path, "a list of integers or null"));
    }
    return out;
}

// The optional_to_json overloads write an empty optional as null instead of leaving the key out,
// which lets the nullable readers tell "nothing set" from "never stored".
Json optional_to_json(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

template <class E>
Json optional_to_json(const std::optional<Choice<E>>& value) {
    return value ? Json(value->text()) : Json(nullptr);
}

Json optional_to_json(const std::optional<int>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json optional_to_json(const std::optional<std::vector<int>>& value) {
    return value ? Json(*value) : Json(nullptr);
}

void require_object(const Json& value, const std::string& path) {
    if (!value.is_object()) {
        wrong_type(path, "an object");
    }
}

// This list and the two below must name every key that the matching from_dict reads. A key left
// out would count as unknown and be kept beside the field. For versions_keep, which to_dict omits
// at its default, the old stored value would then return to the file after the user had set the
// default again.
constexpr std::initializer_list<const char*> SCHEDULE_KEYS = {
    "type", "time", "days", "monthly_dates", "interval_value", "interval_unit"};
// timestamped_subfolders is known too: read for the snapshot mode, never written back.
// clang-format off
constexpr std::initializer_list<const char*> SET_KEYS = {
    "id", "name", "sources", "destination", "mode", "schedule", "enabled", "last_run",
    "next_run", "quit_on_complete", "background_run", "active", "sync_deletions",
    "timestamp_mode", "timestamp_dest", "timestamped_subfolders", "versions_keep",
    "versions_keep_last", "exclude", "last_result"};
// clang-format on
constexpr std::initializer_list<const char*> SETTINGS_KEYS = {"theme", "log_file_path",
                                                              "turbo_threads"};

}  // namespace

// Collects the members that are not in known, each with the known key last passed before it, so
// that placed_in can put them back near where they stood. With "theme", "x", "y", "log_file_path"
// in that order, x and y are both recorded as following "theme". Members ahead of the first known
// key get an empty anchor.
KeptKeys KeptKeys::from(const Json& object, std::initializer_list<const char*> known) {
    KeptKeys kept;
    std::string after;
    for (const auto& [key, value] : object.items()) {
        // The list holds char pointers, but key is a std::string, so the comparison is by text and
        // not by address.
        if (std::find(known.begin(), known.end(), key) != known.end()) {
            after = key;
        } else {
            kept.members.push_back({after, key, value});
        }
    }
    return kept;
}

// Builds a new object by walking the written members in order and putting the kept ones in after
// their anchors. If x was kept after "theme", the result runs theme, x, log_file_path,
// turbo_threads. Where a kept key has the same name as a written one, the written value wins.
Json KeptKeys::placed_in(Json written) const {
    if (members.empty()) {
        return written;
    }
    Json out = Json::object();
    const auto put_after = [&](const std::string& anchor) {
        for (const Member& member : members) {
            if (member.after == anchor && !out.contains(member.key)) {
                out[member.key] = member.value;
            }
        }
    };
    // The empty anchor stands for members that came before the first known key, so they go in
    // before anything is written.
    put_after("");
    for (auto& [key, value] : written.items()) {
        out[key] = std::move(value);
        put_after(key);
    }
    // An anchor may be absent from the written object: "exclude" is omitted when empty, and
    // timestamped_subfolders is never written. Members that followed such a key are added at the
    // end, so they are not lost.
    for (const Member& member : members) {
        if (!out.contains(member.key)) {
            out[member.key] = member.value;
        }
    }
    return out;
}

Schedule Schedule::make_default() {
    Schedule schedule;
    schedule.days = std::vector<int>{0, 1, 2, 3, 4};
    return schedule;
}

// Writes all six keys, with null for what is not set. Leaving out an unset time would bring it
// back as "02:00" on the next read, since from_dict fills missing keys.
Json Schedule::to_dict() const {
    Json object = Json::object();
    object["type"] = type.text();
    object["time"] = optional_to_json(time);
    object["days"] = optional_to_json(days);
    object["monthly_dates"] = optional_to_json(monthly_dates);
    object["interval_value"] = optional_to_json(interval_value);
    object["interval_unit"] = optional_to_json(interval_unit);
    return object;
}

Schedule Schedule::from_dict(const Json& object, const std::string& key_path) {
    // Null and {} stand for no schedule at all and give the full default, including its days. An
    // object with even one member goes through the field readers instead, where a missing "days"
    // gives nullopt and not the default list.
    if (object.is_null() || (object.is_object() && object.empty())) {
        return make_default();
    }
    require_object(object, key_path);
    Schedule schedule;
    schedule.type = choice_field(object, "type", key_path, ScheduleType::daily);
    schedule.time = nullable_text(object, "time", key_path, std::string("02:00"));
    schedule.days = nullable_int_list(object, "days", key_path);
    schedule.monthly_dates = nullable_int_list(object, "monthly_dates", key_path);
    schedule.interval_value = nullable_int(object, "interval_value", key_path);
    // Read as nullable text because choice_field has no way to return null. A missing key and a
    // null both leave interval_unit as the new Schedule has it.
    if (auto unit = nullable_text(object, "interval_unit", key_path, std::nullopt)) {
        schedule.interval_unit = Choice<IntervalUnit>::from_text(std::move(*unit));
    }
    return schedule;
}

BackupSet BackupSet::make_new() {
    BackupSet set;
    set.id = new_uuid4();
    return set;
}

Json BackupSet::to_dict() const {
    Json object = Json::object();
    object["id"] = id;
    object["name"] = name;
    object["sources"] = sources;
    object["destination"] = destination;
    object["mode"] = mode.text();
    // The schedule's unknown keys are held by the set, not by the Schedule, so assigning a new
    // value to the schedule field alone does not drop them from the file.
    object["schedule"] = schedule_kept.placed_in(schedule.to_dict());
    object["enabled"] = enabled;
    object["last_run"] = optional_to_json(last_run);
    object["next_run"] = optional_to_json(next_run);
    object["quit_on_complete"] = quit_on_complete;
    object["background_run"] = background_run;
    object["active"] = active;
    object["sync_deletions"] = sync_deletions;
    object["timestamp_mode"] = timestamp_mode.text();
    object["timestamp_dest"] = timestamp_dest;
    // Left out at the default, which matches the fallback that from_dict uses for a missing key.
    // The two must change together, or a set saved with the default would read back as something
    // else.
    if (!(versions_keep == VersionsKeep::all)) {
        object["versions_keep"] = versions_keep.text();
    }
    if (versions_keep_last != DEFAULT_VERSIONS_KEEP_LAST) {
        object["versions_keep_last"] = versions_keep_last;
    }
    if (!exclude.empty()) {
        object["exclude"] = exclude;
    }
    // Sets that never ran keep the file as it was.
    if (last_result) {
        object["last_result"] = last_result->to_dict();
    }
    return kept.placed_in(std::move(object));
}

BackupSet BackupSet::from_dict(const Json& object, const std::string& key_path) {
    require_object(object, key_path);
    BackupSet set;
    const Json* id = member(object, "id");
    // A stored id is taken as it stands. A missing one is made up on reading and reaches the file
    // only with the next save, so reading the same unsaved file twice gives two different ids.
    set.id = id ? text_field(object, "id", key_path, "") : new_uuid4();
    set.name = text_field(object, "name", key_path, "Unnamed Set");
    if (const Json* sources = member(object, "sources")) {
        if (!sources->is_array()) {
            wrong_type(key_path + ".sources", "a list of texts");
        }
        for (const Json& source : *sources) {
            if (!source.is_string()) {
                wrong_type(key_path + ".sources", "a list of texts");
            }
            set.sources.push_back(source.get<std::string>());
        }
    }
    set.destination = text_field(object, "destination", key_path, "");
    set.mode = choice_field(object, "mode", key_path, BackupMode::incremental);
    if (const Json* schedule = member(object, "schedule")) {
        set.schedule = Schedule::from_dict(*schedule, key_path + ".schedule");
        // Schedule::from_dict has already refused everything but an object or null, so this only
        // passes over null, which has no members to keep.
        if (schedule->is_object()) {
            set.schedule_kept = KeptKeys::from(*schedule, SCHEDULE_KEYS);
        }
    }
    set.enabled = bool_field(object, "enabled", key_path, false);
    set.last_run = nullable_text(object, "last_run", key_path, std::nullopt);
    set.next_run = nullable_text(object, "next_run", key_path, std::nullopt);
    set.quit_on_complete = bool_field(object, "quit_on_complete", key_path, false);
    set.background_run = bool_field(object, "background_run", key_path, false);
    set.active = bool_field(object, "active", key_path, false);
    set.sync_deletions = bool_field(object, "sync_deletions", key_path, false);
    // The newer key decides whenever it is present, even if the old switch is there too and says
    // otherwise.
    if (member(object, "timestamp_mode")) {
        set.timestamp_mode = choice_field(object, "timestamp_mode", key_path, SnapshotMode::none);
    } else {
        // Files from before snapshot modes had a single switch for "snapshots only".
        const Json* legacy = member(object, "timestamped_subfolders");
        // The type is tested before the value is taken, so an old switch that is not a boolean
        // counts as off instead of refusing the file.
        set.timestamp_mode = legacy && legacy->is_boolean() && legacy->get<bool>()
                                 ? SnapshotMode::timestamp_only
                                 : SnapshotMode::none;
    }
    set.timestamp_dest = text_field(object, "timestamp_dest", key_path, "");
    set.versions_keep = choice_field(object, "versions_keep", key_path, VersionsKeep::all);
    if (const Json* keep_last = member(object, "versions_keep_last")) {
        // Fewer than one would remove the version just made: held to one.
        set.versions_keep_last =
            std::max(1, int_value(*keep_last, key_path + ".versions_keep_last", "an integer"));
    }
    if (const Json* patterns = member(object, "exclude")) {
        if (!patterns->is_array()) {
            wrong_type(key_path + ".exclude", "a list of texts");
        }
        for (const Json& pattern : *patterns) {
            if (!pattern.is_string()) {
                wrong_type(key_path + ".exclude", "a list of texts");
            }
            set.exclude.push_back(pattern.get<std::string>());
        }
    }
    // A null counts as no result, the same as a missing key, and to_dict then leaves the key out.
    if (const Json* result = member(object, "last_result"); result && !result->is_null()) {
        set.last_result = RunResult::from_dict(*result, key_path + ".last_result");
    }
    set.kept = KeptKeys::from(object, SET_KEYS);
    return set;
}

Json RunResult::to_dict() const {
    Json object = Json::object();
    object["at"] = at;
    object["outcome"] = outcome.text();
    object["errors"] = errors;
    return object;
}

RunResult RunResult::from_dict(const Json& object, const std::string& key_path) {
    require_object(object, key_path);
    RunResult result;
    result.at = text_field(object, "at", key_path, "");
    result.outcome = choice_field(object, "outcome", key_path, RunVerdict::completed);
    if (const Json* errors = member(object, "errors")) {
        // The count is 64 bits wide, so int_value would not do: it would refuse 3000000000, which
        // is valid here. Negative numbers and values above INT64_MAX are refused.
        if (!errors->is_number_integer() ||
            (errors->is_number_unsigned() && errors->get<std::uint64_t>() > INT64_MAX) ||
            errors->get<std::int64_t>() < 0) {
            wrong_type(key_path + ".errors", "a count");
        }
        result.errors = errors->get<std::int64_t>();
    }
    return result;
}

Json Settings::to_dict() const {
    Json object = Json::object();
    object["theme"] = theme;
    object["log_file_path"] = log_file_path;
    object["turbo_threads"] = turbo_threads;
    return kept.placed_in(std::move(object));
}

Settings Settings::from_dict(const Json& object, const std::string& key_path) {
    require_object(object, key_path);
    Settings settings;
    settings.theme = text_field(object, "theme", key_path, "dark");
    settings.log_file_path = text_field(object, "log_file_path", key_path, default_log_file_path());
    // int_value runs first, so a number that does not fit an int is refused as corrupt, while one
    // that fits but exceeds MAX_COPY_THREADS is lowered to that limit.
    if (const Json* threads = member(object, "turbo_threads")) {
        // A hand-edited count is held to what trovalen-cli --threads allows.
        settings.turbo_threads = std::min(
            int_value(*threads, key_path + ".turbo_threads", "an integer"), MAX_COPY_THREADS);
    }
    settings.kept = KeptKeys::from(object, SETTINGS_KEYS);
    return settings;
}

std::string new_uuid4() {
    // random_device draws from the system's entropy source on Linux and Windows alike.
    static thread_local std::random_device device;
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t word = device();
        for (std::size_t k = 0; k < 4; ++k) {
            // Splits the word with its low byte first: 0x11223344 is stored as 44 33 22 11. Four
            // words fill the sixteen bytes.
            bytes[i + k] = static_cast<unsigned char>(word >> (8 * k));
        }
    }
    // Only the upper half of the byte is fixed, the lower four bits stay random: 0xAB becomes
    // 0x4B.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    // Sets the top two bits to 10 and keeps the other six, so 0xFF becomes 0xBF and the digit
    // written for the upper half is one of 8, 9, a or b.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes go before these bytes, which groups the digits 8-4-4-4-12: 32 digits and 4 dashes
        // make the 36 characters reserved above.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += HEX[bytes[i] >> 4];
        text += HEX[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace trovalen
