// The configuration store: one JSON file, one lock, copies in and out.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string_view>
#include <vector>

#include "core/common/date_time.h"
#include "core/common/json_nesting.h"
#include "core/common/utf8.h"
#include "core/common/whole_number.h"
#include "core/config/config.h"
#include "core/fs/file_ops.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen {

std::string corrupt_config_name(const std::string& path, const LocalDateTime& now) {
    return path + ".corrupt-" + format_local(now, "%Y%m%d-%H%M%S");
}

bool is_trovalen_configuration(const Json& root) {
    if (!root.is_object()) {
        return false;
    }
    const auto sets = root.find("backup_sets");
    const bool sets_shaped =
        sets != root.end() && sets->is_array() &&
        std::all_of(sets->begin(), sets->end(), [](const Json& set) { return set.is_object(); });
    const auto settings = root.find("settings");
    return sets_shaped || (settings != root.end() && settings->is_object());
}

namespace {

// Checks that bytes are UTF-8, describing the first fault the way a text decoder does.
std::optional<std::string> utf8_fault(const std::string& bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Utf8Sequence sequence = read_utf8(bytes, i);
        const char* reason = nullptr;
        switch (sequence.fault) {
            case Utf8Fault::none:
                i += sequence.length;
                continue;
            case Utf8Fault::invalid_start:
                reason = "invalid start byte";
                break;
            case Utf8Fault::unexpected_end:
                reason = "unexpected end of data";
                break;
            case Utf8Fault::invalid_continuation:
                reason = "invalid continuation byte";
                break;
        }
        char where[160];
        std::snprintf(where, sizeof where,
                      "'utf-8' codec can't decode byte 0x%02x in position %zu: %s",
                      static_cast<unsigned char>(bytes[i]), i, reason);
        return where;
    }
    return std::nullopt;
}

// The library's text without its "[json.exception.kind.N] " tag.
std::string library_text(const nlohmann::json::exception& error) {
    std::string text = error.what();
    if (auto close = text.find("] ");
        text.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
        text.erase(0, close + 2);
    }
    return text;
}

// An integer the format stores as int: a value beyond it (including unsigned 64-bit values,
// which would read back negative) is refused rather than wrapped.
std::optional<int> as_int(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto wide = value.get<std::uint64_t>();
        return wide > static_cast<std::uint64_t>(INT32_MAX) ? std::nullopt
                                                            : std::optional<int>(int(wide));
    }
    if (!value.is_number_integer()) {
        return std::nullopt;
    }
    const auto wide = value.get<std::int64_t>();
    return wide > INT32_MAX || wide < INT32_MIN ? std::nullopt : std::optional<int>(int(wide));
}

// The reader's own description of a syntax fault, with line, column and character position.
std::string describe_parse_error(const nlohmann::json::parse_error& error) {
    return library_text(error) + " (char " + std::to_string(error.byte == 0 ? 0 : error.byte - 1) +
           ")";
}

std::string to_file_text(const Json& root) {
    // Two-space indent, one member per line, non-ASCII as itself, CRLF, no final line end.
    const std::string text = root.dump(2, ' ', false, Json::error_handler_t::replace);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

}  // namespace

ConfigManager::ConfigManager(std::string path, FailureReporter reporter)
    : _path(std::move(path)), _reporter(std::move(reporter)) {}

void ConfigManager::set_failure_reporter(FailureReporter reporter) {
    std::lock_guard guard(_lock);
    _reporter = std::move(reporter);
}

namespace {

// No configuration comes near this; a larger file is not one.
constexpr std::uint64_t MAX_CONFIG_BYTES = std::uint64_t(64) << 20;

}  // namespace

std::string ConfigManager::_read(const std::string& path, bool follow_links) {
    // Whatever was put where the file should be is read only when it is a regular file, and
    // only up to a size no configuration reaches: a FIFO would block, a link to a device
    // would never end.
    platform::FileStatus status;
    if (!platform::file_status(path, status, follow_links) &&
        status.type != platform::EntryType::file) {
        throw ConfigError("Could not read config file: not a regular file: " + path);
    }
    std::string bytes;
    const std::error_code ec =
        platform::read_regular_file(path, bytes, MAX_CONFIG_BYTES, follow_links);
    if (ec == std::errc::file_too_large) {
        throw ConfigError("Could not read config file: larger than " +
                          std::to_string(MAX_CONFIG_BYTES >> 20) + " MiB: " + path);
    }
    if (ec == std::errc::not_supported || ec == std::errc::too_many_symbolic_link_levels) {
        throw ConfigError("Could not read config file: not a regular file: " + path);
    }
    if (ec) {
        throw ConfigError("Could not read config file: " + ec.message() + ": " + path);
    }
    return bytes;
}

namespace {

platform::FileLock lock_beside(const std::string& path) {
    // Held around every read-modify-write of the file, so that two processes changing it at
    // once each take in the other's change. Without it (a folder that does not exist yet or
    // cannot be written) the store goes on: the write then reports its own failure.
    platform::FileLock lock;
    (void)platform::lock_file(path + ".lock", lock);
    return lock;
}

}  // namespace

Json ConfigManager::_parse_root(const std::string& bytes) {
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) {
        // The file must be plain UTF-8; a byte-order mark is refused like any other bad JSON.
        throw ConfigError(
            "Config file is corrupted: Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 "
            "column 1 (char 0)");
    }
    if (auto fault = utf8_fault(bytes)) {
        throw ConfigError(*fault);
    }
    if (auto fault = json_nesting_fault(bytes)) {
        throw ConfigError("Config file is corrupted: " + *fault);
    }
    Json root;
    try {
        root = Json::parse(bytes);
    } catch (const nlohmann::json::parse_error& error) {
        throw ConfigError("Config file is corrupted: " + describe_parse_error(error));
    } catch (const nlohmann::json::exception& error) {
        // A number beyond what a double holds (1e400, a 5,000-digit integer).
        throw ConfigError("Config file is corrupted: " + library_text(error));
    }
    if (!root.is_object()) {
        throw ConfigError("Config file is corrupted: the top level: expected an object");
    }
    return root;
}

ConfigManager::State ConfigManager::_state_from(const Json& root) {
    State state;
    state.kept = KeptKeys::from(root, {"version", "settings", "backup_sets"});
    try {
        if (auto it = root.find("version"); it != root.end()) {
            const std::optional<int> version = as_int(*it);
            if (!version) {
                throw ConfigError("Config file is corrupted: version: expected an integer");
            }
            state.version = *version;
        }
        if (auto it = root.find("settings"); it != root.end()) {
            state.settings = Settings::from_dict(*it, "settings");
        }
        if (auto it = root.find("backup_sets"); it != root.end()) {
            if (!it->is_array()) {
                throw ConfigError(
                    "Config file is corrupted: backup_sets: expected a list of objects");
            }
            std::size_t index = 0;
            for (const Json& element : *it) {
                state.sets.push_back(
                    BackupSet::from_dict(element, "backup_sets[" + std::to_string(index++) + "]"));
            }
        }
    } catch (const nlohmann::json::exception& error) {
        // The records check every type they read; this only keeps a missed case a
        // configuration error rather than a crash.
        throw ConfigError("Config file is corrupted: " + library_text(error));
    }
    return state;
}

ConfigManager::State ConfigManager::_parse_text(const std::string& bytes, const std::string& path) {
    try {
        return _state_from(_parse_root(bytes));
    } catch (const ConfigError& error) {
        throw ConfigError(std::string(error.what()) + ": " + path);
    }
}

ConfigManager::State ConfigManager::_checked_import(const std::string& src, std::string& bytes) {
    constexpr const char* UNTOUCHED = "; the current configuration is untouched";
    try {
        bytes = _read(src, true);
        const Json root = _parse_root(bytes);
        if (!is_trovalen_configuration(root)) {
            throw ConfigError(src + " is not a Trovalen configuration" + UNTOUCHED + ".");
        }
        try {
            return _state_from(root);
        } catch (const ConfigError& error) {
            throw ConfigError(std::string(error.what()) + ": " + src);
        }
    } catch (const ConfigError& error) {
        const std::string text = error.what();
        if (text.find(UNTOUCHED) != std::string::npos) {
            throw;
        }
        // Read and syntax errors name src already, or are given it here.
        throw ConfigError(text + (text.find(src) == std::string::npos ? ": " + src : "") +
                          UNTOUCHED + ".");
    }
}

void ConfigManager::set_change_listener(std::function<void()> listener) {
    std::lock_guard guard(_lock);
    _change_listener = std::move(listener);
}

bool ConfigManager::load() {
    std::lock_guard guard(_lock);
    // Absent, also when a folder on its way is missing or is no folder: then it is made, and a
    // failure to make it says what is in the way.
    const auto absent = [this] {
        platform::FileStatus status;
        const std::error_code ec = platform::file_status(_path, status, false);
        if (!ec && status.type == platform::EntryType::symlink && !_link_target.empty()) {
            // A link whose file this store set aside leads nowhere until that file is made.
            return platform::file_status(_link_target, status, false) ==
                   std::errc::no_such_file_or_directory;
        }
        return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
    };
    if (absent()) {
        const platform::FileLock file_lock = lock_beside(_path);
        if (absent()) {
            return _write_locked().has_value();
        }
    }
    const std::string target = _target();
    std::string bytes = _read(target, false);
    _state = _parse_text(bytes, target);
    _disk_bytes = std::move(bytes);
    return true;
}

bool ConfigManager::_pick_up_locked() {
    platform::FileStatus status;
    if (platform::file_status(_path, status, false)) {
        return false;  // gone: the next write puts this store's state back
    }
    const std::string target = _target();
    std::string bytes = _read(target, false);
    if (bytes == _disk_bytes) {
        return false;
    }
    _state = _parse_text(bytes, target);
    _disk_bytes = std::move(bytes);
    return true;
}

bool ConfigManager::reload_if_changed() {
    bool picked_up = false;
    {
        std::lock_guard guard(_lock);
        try {
            picked_up = _pick_up_locked();
        } catch (const ConfigError&) {
            // A file being edited by hand may be unreadable for a moment; the next change
            // reports it if it still is.
        }
    }
    if (picked_up) {
        _notify_change();
    }
    return picked_up;
}

Result<void> ConfigManager::_change(const std::function<bool(State&)>& apply, bool* applied) {
    bool picked_up = false;
    bool changed = false;
    Result<void> stored;
    {
        std::lock_guard guard(_lock);
        const platform::FileLock file_lock = lock_beside(_path);
        // Another process (trovalen-cli, a second window) may have written the file since this
        // store read it: its changes are taken in first, so that only this change is added to
        // them rather than this store's whole older state written over them.
        std::optional<std::string> unreadable;
        try {
            picked_up = _pick_up_locked();
        } catch (const ConfigError& error) {
            unreadable = error.what();
        }
        changed = apply(_state);
        if (changed && unreadable) {
            // Writing now would destroy what was put there; the change stays in memory.
            const std::string text =
                "Could not save settings:\nThe file was changed by another program and "
                "cannot be read: " +
                *unreadable + "\n\nPath: " + _path;
            _report("Settings Error", text);
            stored = fail(text);
        } else if (changed) {
            stored = _write_locked();
        }
    }
    if (picked_up) {
        _notify_change();
    }
    if (applied != nullptr) {
        *applied = changed;
    }
    return stored;
}

void ConfigManager::_notify_change() {
    std::function<void()> listener;
    {
        std::lock_guard guard(_lock);
        listener = _change_listener;
    }
    if (listener) {
        listener();
    }
}

bool ConfigManager::save() {
    return _change([](State&) { return true; }).has_value();
}

std::string ConfigManager::_file_text() const {
    Json root = Json::object();
    root["version"] = _state.version;
    root["settings"] = _state.settings.to_dict();
    Json sets = Json::array();
    for (const BackupSet& set : _state.sets) {
        sets.push_back(set.to_dict());
    }
    root["backup_sets"] = std::move(sets);
    return to_file_text(_state.kept.placed_in(std::move(root)));
}

namespace {

// A save that was killed between writing its temporary file ("{name}.{16 hex}.tmp") and its
// rename leaves that file beside the configuration. Once it has not changed for this long no
// save can be writing it (a save takes milliseconds), so the next save removes it; another
// program's save under way at the same moment keeps its own.
constexpr platform::FileTime STALE_TEMPORARY_AGE = 10LL * 60 * 1'000'000'000;

bool is_save_temporary(std::string_view name, std::string_view of) {
    constexpr std::string_view TMP = ".tmp";
    constexpr std::size_t DIGITS = 16;
    if (name.size() != of.size() + 1 + DIGITS + TMP.size() || !name.starts_with(of) ||
        !name.ends_with(TMP) || name[of.size()] != '.') {
        return false;
    }
    for (const char c : name.substr(of.size() + 1, DIGITS)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

void remove_stale_temporaries(const std::string& path) {
    const std::string folder = platform::parent_path(path);
    const std::string name = platform::file_name(path);
    std::vector<platform::DirEntry> entries;
    if (folder.empty() || platform::list_directory(folder, entries)) {
        return;
    }
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (const auto& entry : entries) {
        if (entry.type != platform::EntryType::file || !is_save_temporary(entry.name, name)) {
            continue;
        }
        const std::string leftover = platform::join_path(folder, entry.name);
        platform::FileStatus status;
        if (!platform::file_status(leftover, status, false) &&
            status.type == platform::EntryType::file && status.mtime < now - STALE_TEMPORARY_AGE) {
            platform::remove_quietly(leftover);
        }
    }
}

}  // namespace

Result<void> ConfigManager::_write_locked() {
    const std::string text = _file_text();
    // A link stays a link: the file it leads to is replaced, in its own folder.
    const std::string target = _target();
    std::error_code ec;
    std::string reason;
    if (const std::string folder = platform::parent_path(target); !folder.empty()) {
        ec = platform::create_directories(folder);
        if (ec) {
            reason = folder_failure(folder, ec);
        }
    }
    if (!ec) {
        ec = platform::write_file_atomic(target, text);
        if (ec) {
            reason = ec.message();
        }
    }
    if (ec) {
        const std::string failure = "Could not save settings:\n" + reason + "\n\nPath: " + target;
        _report("Settings Error", failure);
        return fail(failure);
    }
    _disk_bytes = text;
    remove_stale_temporaries(target);
    return {};
}

std::string ConfigManager::_target() const {
    platform::FileStatus status;
    if (platform::file_status(_path, status, false) ||
        status.type != platform::EntryType::symlink) {
        return _path;
    }
    std::string resolved;
    if (!platform::resolve_final_path(_path, resolved)) {
        _link_target = resolved;
        return resolved;
    }
    // The file the link led to was set aside: the next write makes it again, where it was.
    return _link_target.empty() ? _path : _link_target;
}

void ConfigManager::_report(const std::string& title, const std::string& text) const {
    if (_reporter) {
        _reporter(title, text);
    } else {
        std::cerr << title << ": " << text << "\n";
    }
}

Settings ConfigManager::get_settings() const {
    std::lock_guard guard(_lock);
    return _state.settings;
}

Result<void> ConfigManager::update_settings(const Settings& settings) {
    return _change([&](State& state) {
        state.settings = settings;
        return true;
    });
}

Result<void> ConfigManager::modify_settings(const std::function<void(Settings&)>& change) {
    return _change([&](State& state) {
        change(state.settings);
        return true;
    });
}

std::vector<BackupSet> ConfigManager::get_sets() const {
    std::lock_guard guard(_lock);
    return _state.sets;
}

std::optional<BackupSet> ConfigManager::get_set_by_id(const std::string& id) const {
    std::lock_guard guard(_lock);
    for (const BackupSet& set : _state.sets) {
        if (set.id == id) {
            return set;
        }
    }
    return std::nullopt;
}

Result<void> ConfigManager::add_set(const BackupSet& set) {
    return _change([&](State& state) {
        state.sets.push_back(set);
        return true;
    });
}

Result<void> ConfigManager::update_set(const BackupSet& set) {
    return _change([&](State& state) {
        for (BackupSet& stored : state.sets) {
            if (stored.id == set.id) {
                stored = set;
                return true;
            }
        }
        state.sets.push_back(set);
        return true;
    });
}

Result<void> ConfigManager::modify_set(const std::string& id,
                                       const std::function<void(BackupSet&)>& change) {
    bool found = false;
    Result<void> saved = _change(
        [&](State& state) {
            for (BackupSet& stored : state.sets) {
                if (stored.id == id) {
                    change(stored);
                    return true;
                }
            }
            return false;
        },
        &found);
    if (!found) {
        return fail("No backup set has the id " + id + ".");
    }
    return saved;
}

Result<void> ConfigManager::delete_set(const std::string& id) {
    return _change([&](State& state) {
        std::erase_if(state.sets, [&](const BackupSet& set) { return set.id == id; });
        return true;
    });
}

namespace {

// Copies a file with its times through "{dest}.{16 hex digits}.tmp" and one replacing rename, so a
// copy that fails half way never leaves a damaged file under the destination name.
std::error_code copy_file_whole(const std::string& source, const std::string& dest) {
    CopyOptions options;
    options.temporary_suffix = ".tmp";
    options.remove_temporary_on_rename_failure = true;
    return copy_through_temporary(source, dest, options).error;
}

// Gives dest the times of src while it keeps its own permission bits / read-only attribute.
void copy_times_only(const platform::FileStatus& src, const std::string& dest) {
    platform::FileStatus own;
    if (platform::file_status(dest, own)) {
        return;
    }
    own.mtime = src.mtime;
    own.atime = src.atime;
    (void)platform::copy_metadata(own, dest);
}

}  // namespace

void ConfigManager::export_config(const std::string& dest) {
    std::lock_guard guard(_lock);
    const std::error_code ec =
        save() ? copy_file_whole(_target(), dest) : platform::write_file_atomic(dest, _file_text());
    if (ec) {
        throw ConfigError(ec.message() + ": " + dest);
    }
}

void ConfigManager::check_import(const std::string& src) {
    std::string bytes;
    (void)_checked_import(src, bytes);
}

ConfigManager::ImportResult ConfigManager::import_config(const std::string& src) {
    // The file is read once: what is checked is what is written, whatever happens to src
    // meanwhile. Only its bytes are taken, not its mode: a read-only file chosen for import
    // must not make the configuration read-only.
    std::string bytes;
    State state = _checked_import(src, bytes);
    platform::FileStatus src_status;
    const bool have_times = !platform::file_status(src, src_status);

    std::lock_guard guard(_lock);
    const std::string target = _target();
    if (const std::string folder = platform::parent_path(target); !folder.empty()) {
        if (std::error_code ec = platform::create_directories(folder)) {
            throw ConfigError("Could not import " + src + ": " + folder_failure(folder, ec));
        }
    }
    const platform::FileLock file_lock = lock_beside(_path);
    // A current file that cannot be read is not simply lost: it is set aside, as a reset does,
    // for the user to repair or pick sets out of.
    ImportResult result;
    platform::FileStatus current;
    if (!platform::file_status(target, current, false)) {
        bool damaged = false;
        try {
            (void)_parse_text(_read(target, false), target);
        } catch (const ConfigError&) {
            damaged = true;
        }
        if (damaged) {
            result.kept_damaged = set_file_aside();
        }
    }
    if (std::error_code ec = platform::write_file_atomic(target, bytes)) {
        if (!result.kept_damaged.empty()) {
            (void)platform::rename_no_replace(result.kept_damaged, target);
        }
        throw ConfigError("Could not import " + src + ": " + ec.message() + ": " + target);
    }
    if (have_times) {
        copy_times_only(src_status, target);
    }
    _state = std::move(state);
    _disk_bytes = std::move(bytes);
    result.sets = _state.sets.size();
    return result;
}

std::string ConfigManager::file_target() const {
    std::lock_guard guard(_lock);
    return _target();
}

std::string ConfigManager::set_file_aside(std::string kept) {
    std::lock_guard guard(_lock);
    const std::string target = _target();
    platform::FileStatus status;
    if (platform::file_status(target, status, false)) {
        return {};
    }
    if (kept.empty()) {
        kept = corrupt_config_name(target, local_now());
    }
    if (std::error_code ec = platform::rename_no_replace(target, kept)) {
        throw ConfigError("Could not set the damaged configuration aside: " + ec.message() + ": " +
                          target);
    }
    return kept;
}

std::string ConfigManager::file_path() const {
    std::lock_guard guard(_lock);
    return _path;
}

int ConfigManager::version() const {
    std::lock_guard guard(_lock);
    return _state.version;
}

std::string format_size(double bytes) {
    if (bytes < 0 || std::isnan(bytes)) {
        return "0 B";
    }
    static constexpr const char* UNITS[] = {"B", "KB", "MB", "GB", "TB"};
    double value = bytes;
    const char* unit = "PB";
    for (const char* candidate : UNITS) {
        if (std::fabs(value) < 1024.0) {
            unit = candidate;
            break;
        }
        value /= 1024.0;
    }
    char digits[64];
    std::snprintf(digits, sizeof digits, "%.1f", value);
    const std::string_view text = digits;
    const std::size_t sign = text.starts_with('-') ? 1 : 0;
    const std::size_t point = std::min(text.find('.'), text.size());
    return std::string(text.substr(0, sign)) + group_thousands(text.substr(sign, point - sign)) +
           std::string(text.substr(point)) + " " + unit;
}

std::string format_time(double seconds) {
    if (!(seconds >= 0) || std::isinf(seconds)) {
        return "--:--";
    }
    const auto whole = static_cast<long long>(seconds);
    const long long hours = whole / 3600;
    const long long minutes = whole % 3600 / 60;
    const long long secs = whole % 60;
    char text[48];
    if (hours > 0) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", hours, minutes, secs);
    } else {
        std::snprintf(text, sizeof text, "%02lld:%02lld", minutes, secs);
    }
    return text;
}

}  // namespace trovalen
