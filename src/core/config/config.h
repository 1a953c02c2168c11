// The data model and its one persistent store, the configuration file.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/common/result.h"
#include "core/config/choices.h"
#include "core/fs/data_folder.h"

namespace trovalen {

using Json = nlohmann::ordered_json;

// The configuration store's one kind of error; what() is a message ready to show, naming the
// file it is about.
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LocalDateTime;
// The name a damaged configuration file is kept under when it is replaced (by a reset to the
// defaults or an import): "{path}.corrupt-{YYYYmmdd-HHMMSS}".
std::string corrupt_config_name(const std::string& path, const LocalDateTime& now);

// Whether a parsed JSON document is a Trovalen configuration at all: an object holding a
// "backup_sets" list of objects or a "settings" object. Any other JSON (a tool's settings, a
// package manifest) is not one, whatever its fields; whether the fields of a configuration
// are right is for the store's reading to say.
bool is_trovalen_configuration(const Json& root);

// Members of a stored object that this version does not know, kept so that a save writes them
// back: a newer version's settings survive an older version's save. Each remembers the known
// key it followed in the file, so it goes back where it stood.
struct KeptKeys {
    struct Member {
        std::string after;  // the known key before it in the file; empty: it came first
        std::string key;
        Json value;
        bool operator==(const Member&) const = default;
    };
    std::vector<Member> members;

    // The members of object whose keys are not in known, in file order.
    static KeptKeys from(const Json& object, std::initializer_list<const char*> known);
    // written with the kept members put back after their known keys; one whose known key is not
    // written goes at the end.
    Json placed_in(Json written) const;

    bool operator==(const KeptKeys&) const = default;
};

struct Schedule {
    Choice<ScheduleType> type = ScheduleType::daily;
    std::optional<std::string> time = std::string("02:00");
    std::optional<std::vector<int>> days;           // 0 = Monday ... 6 = Sunday
    std::optional<std::vector<int>> monthly_dates;  // 1..31
    std::optional<int> interval_value;
    std::optional<Choice<IntervalUnit>> interval_unit;

    // The schedule every new set starts with: daily at 02:00, Monday to Friday.
    static Schedule make_default();
    Json to_dict() const;
    // Throws ConfigError naming key_path when a field has the wrong type.
    static Schedule from_dict(const Json& object, const std::string& key_path = "schedule");

    bool operator==(const Schedule&) const = default;
};

// How a set's last run ended and when (the stored timestamp form), whether or not it moved
// last_run on: the card tells a failed run from a good one.
struct RunResult {
    std::string at;
    Choice<RunVerdict> outcome = RunVerdict::completed;
    std::int64_t errors = 0;

    Json to_dict() const;
    static RunResult from_dict(const Json& object, const std::string& key_path = "last_result");

    bool operator==(const RunResult&) const = default;
};

// The newest versions "last" keeps when the set names no number.
inline constexpr int DEFAULT_VERSIONS_KEEP_LAST = 30;

struct BackupSet {
    std::string id;
    std::string name = "New Backup Set";
    std::vector<std::string> sources;
    std::string destination;
    Choice<BackupMode> mode = BackupMode::incremental;
    Schedule schedule = Schedule::make_default();
    bool enabled = false;
    std::optional<std::string> last_run;
    std::optional<std::string> next_run;
    bool quit_on_complete = false;
    bool background_run = false;
    bool active = false;
    bool sync_deletions = false;
    Choice<SnapshotMode> timestamp_mode = SnapshotMode::none;
    std::string timestamp_dest;
    // The retention of a set that keeps versions; stored only when not the defaults, so that
    // the file of a set that never chose one stays as it was.
    Choice<VersionsKeep> versions_keep = VersionsKeep::all;
    int versions_keep_last = DEFAULT_VERSIONS_KEEP_LAST;
    // Patterns of what the set's runs leave out (core/exclude/exclude_patterns.h), one per
    // line as the user wrote them, comments included. Stored only when there are some.
    std::vector<std::string> exclude;
    // Absent until the set has run once in a version that records it.
    std::optional<RunResult> last_result;
    KeptKeys kept;
    // Those of its schedule object, held here so that Schedule stays a plain list of fields.
    KeptKeys schedule_kept;

    // A set with a fresh id, the name "New Backup Set" and the default schedule.
    static BackupSet make_new();
    Json to_dict() const;
    static BackupSet from_dict(const Json& object, const std::string& key_path = "backup_sets[0]");

    bool operator==(const BackupSet&) const = default;
};

// The most parallel copy workers a run starts, whatever the settings or the command line ask.
inline constexpr int MAX_COPY_THREADS = 64;

struct Settings {
    std::string theme = "dark";  // "dark", "light", "system"
    std::string log_file_path = default_log_file_path();
    int turbo_threads = 0;
    KeptKeys kept;

    Json to_dict() const;
    static Settings from_dict(const Json& object, const std::string& key_path = "settings");

    bool operator==(const Settings&) const = default;
};

// A random version-4 UUID in its 36-character lower-case form.
std::string new_uuid4();

// Receives a failure the store could not raise (a failed save): a short title and the text.
using FailureReporter = std::function<void(const std::string& title, const std::string& text)>;

// Owns the configuration file and the records read from it. Every operation runs under one
// lock; records go in and out as copies.
class ConfigManager {
public:
    // No file access. Until a reporter is set, failures go to standard error.
    explicit ConfigManager(std::string path = config_file_path(), FailureReporter reporter = {});

    void set_failure_reporter(FailureReporter reporter);

    // Called, on the thread that made the change and outside the store's lock, whenever the
    // store took in changes another process wrote to the file (see below).
    void set_change_listener(std::function<void()> listener);

    // Reads the file, creating it when absent. Throws ConfigError; memory is unchanged then.
    // False when the file was absent and could not be made (the reporter has the reason).
    // A configuration file that is a symbolic link is read, and written, where it leads.
    bool load();
    // Writes the whole state atomically. Never throws; a failure reaches the reporter and the
    // result is false, so a caller can tell the user only what is true.
    bool save();
    // Takes in the file when another process changed it since this store last read or wrote
    // it; true (and the listener told) when it did. A file that cannot be read changes nothing.
    //
    // Every changing operation below does the same first and then applies only its own change,
    // so a store never writes its older copy over another process's sets. When the file was
    // changed into something unreadable, the change stays in memory and is not written: the
    // reporter is told instead.
    bool reload_if_changed();

    Settings get_settings() const;
    // Every mutator below reports its save: an Error carries the reason the reporter was also
    // given, so the caller can tell the user where they acted.
    //
    // Replaces the settings and saves; the result is the save's.
    Result<void> update_settings(const Settings& settings);
    // Applies change to the settings as the file holds them now and saves, in one operation, so
    // that a setting another process changed meanwhile and change leaves alone stays. The
    // result is the save's.
    Result<void> modify_settings(const std::function<void(Settings&)>& change);

    std::vector<BackupSet> get_sets() const;
    std::optional<BackupSet> get_set_by_id(const std::string& id) const;
    Result<void> add_set(const BackupSet& set);
    // Replaces the first set with the same id in place, or appends it; then saves.
    Result<void> update_set(const BackupSet& set);
    // Applies change to the first set with that id and saves, all in one operation. Fails (and
    // saves nothing) when no set has that id.
    Result<void> modify_set(const std::string& id, const std::function<void(BackupSet&)>& change);
    // Removes every set with that id, then saves (also when nothing was removed).
    Result<void> delete_set(const std::string& id);

    // Saves, then copies the file to dest with its times. When the save failed, the file on
    // disk is older than memory, so dest gets what memory holds instead. Either way dest is
    // written through a temporary name. Throws ConfigError when dest cannot be written.
    void export_config(const std::string& dest);
    // What an import did.
    struct ImportResult {
        std::size_t sets = 0;
        // Where the configuration it replaced was kept because it could not be read; empty
        // when that one was readable (or absent) and simply replaced.
        std::string kept_damaged;
    };
    // Reads src and checks that it is a Trovalen configuration that loads by the rules of load;
    // throws ConfigError naming src and saying that the current configuration is untouched.
    // Touches no store: the window asks its question only after this.
    static void check_import(const std::string& src);
    // check_import, then copies src over the configuration file and loads it. Only src is
    // checked: a current file that cannot be read is set aside under corrupt_config_name
    // first, as a reset does. Throws ConfigError; on any failure memory and disk stay as they
    // were.
    ImportResult import_config(const std::string& src);

    // Renames the configuration file (where a link leads, when it is one) to kept, by default
    // corrupt_config_name of it now, so that a damaged file is kept for the user to repair,
    // never lost: the path of the kept copy, empty when there was no file. Throws ConfigError
    // naming it.
    std::string set_file_aside(std::string kept = {});
    // The configuration file itself: where file_path() leads when it is a symbolic link.
    std::string file_target() const;

    std::string file_path() const;
    int version() const;

private:
    struct State {
        int version = 1;
        Settings settings;
        std::vector<BackupSet> sets;
        KeptKeys kept;
    };
    static std::string _read(const std::string& path, bool follow_links);
    // Checks and parses a file's bytes; every error names path.
    static State _parse_text(const std::string& bytes, const std::string& path);
    static Json _parse_root(const std::string& bytes);
    static State _state_from(const Json& root);
    static State _checked_import(const std::string& src, std::string& bytes);
    // The file itself: where _path leads when it is a symbolic link, else _path.
    std::string _target() const;
    bool _pick_up_locked();
    // Takes in outside changes, applies apply (false: nothing to write) and writes the file;
    // the result is the write's (success when nothing was written). applied, when given, says
    // whether apply changed anything.
    Result<void> _change(const std::function<bool(State&)>& apply, bool* applied = nullptr);
    void _notify_change();
    std::string _file_text() const;
    Result<void> _write_locked();
    void _report(const std::string& title, const std::string& text) const;

    mutable std::recursive_mutex _lock;
    std::string _path;
    FailureReporter _reporter;
    std::function<void()> _change_listener;
    State _state;
    // The file's bytes as this store last read or wrote them.
    std::string _disk_bytes;
    // Where the configuration's link last led, kept for when its file has been set aside.
    mutable std::string _link_target;
};

// Bytes as text with one decimal and a unit: 1536 gives "1.5 KB", 1023 gives "1,023.0 B".
std::string format_size(double bytes);
// Seconds as "MM:SS" or "H:MM:SS"; "--:--" for negative or not-a-number values.
std::string format_time(double seconds);

}  // namespace trovalen
