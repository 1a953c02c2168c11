// The configuration store: one JSON file, one lock, copies in and out.
#include <cmath>
#include <cstdio>
#include <iostream>

#include "core/common/utf8.h"
#include "core/config/config.h"
#include "core/engine/file_ops.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen {

const std::string& BASE_DIR() {
    static const std::string dir = [] {
        std::string path =
            platform::join_path(platform::join_path(platform::home_dir(), "Documents"), "Trovalen");
        platform::create_directories(path);  // a failure shows up at the first save
        return path;
    }();
    return dir;
}

const std::string& CONFIG_FILE() {
    static const std::string path = platform::join_path(BASE_DIR(), "backup_config.json");
    return path;
}

const std::string& DEFAULT_LOG_FILE() {
    static const std::string path = platform::join_path(BASE_DIR(), "backup_errors.log");
    return path;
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

// Hand-edited or hostile files can nest without end; building such a document, and tearing it
// down again, recurses once per level. Real files nest five levels; anything past this limit is
// refused before the document is built.
constexpr int MAX_NESTING = 100;

std::optional<std::string> nesting_fault(const std::string& bytes) {
    int depth = 0;
    bool in_text = false;
    bool escaped = false;
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        ++column;
        if (c == '\n') {
            ++line;
            column = 0;
        }
        if (in_text) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_text = false;
            }
            continue;
        }
        if (c == '"') {
            in_text = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_NESTING) {
                return "nested deeper than " + std::to_string(MAX_NESTING) + " levels at line " +
                       std::to_string(line) + ", column " + std::to_string(column) + " (char " +
                       std::to_string(i) + ")";
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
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

ConfigManager::State ConfigManager::_parse_text(const std::string& bytes) {
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) {
        // The file must be plain UTF-8; a byte-order mark is refused like any other bad JSON.
        throw ConfigError(
            "Config file is corrupted: Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 "
            "column 1 (char 0)");
    }
    if (auto fault = utf8_fault(bytes)) {
        throw ConfigError(*fault);
    }
    if (auto fault = nesting_fault(bytes)) {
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

void ConfigManager::set_change_listener(std::function<void()> listener) {
    std::lock_guard guard(_lock);
    _change_listener = std::move(listener);
}

void ConfigManager::load() {
    std::lock_guard guard(_lock);
    platform::FileStatus status;
    if (platform::file_status(_path, status, false) == std::errc::no_such_file_or_directory) {
        const platform::FileLock file_lock = lock_beside(_path);
        if (platform::file_status(_path, status, false) == std::errc::no_such_file_or_directory) {
            _write_locked();
            return;
        }
    }
    std::string bytes = _read(_path, false);
    _state = _parse_text(bytes);
    _disk_bytes = std::move(bytes);
}

bool ConfigManager::_pick_up_locked() {
    platform::FileStatus status;
    if (platform::file_status(_path, status, false)) {
        return false;  // gone: the next write puts this store's state back
    }
    std::string bytes = _read(_path, false);
    if (bytes == _disk_bytes) {
        return false;
    }
    _state = _parse_text(bytes);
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

bool ConfigManager::_change(const std::function<bool(State&)>& apply, bool* written) {
    bool picked_up = false;
    bool applied = false;
    bool stored = false;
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
        applied = apply(_state);
        if (applied && unreadable) {
            // Writing now would destroy what was put there; the change stays in memory.
            _report("Settings Error",
                    "Could not save settings:\nThe file was changed by another program and "
                    "cannot be read: " +
                        *unreadable + "\n\nPath: " + _path);
        } else if (applied) {
            stored = _write_locked();
        }
    }
    if (picked_up) {
        _notify_change();
    }
    if (written != nullptr) {
        *written = stored;
    }
    return applied;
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
    bool written = false;
    _change([](State&) { return true; }, &written);
    return written;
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

bool ConfigManager::_write_locked() {
    const std::string text = _file_text();
    std::error_code ec;
    if (const std::string folder = platform::parent_path(_path); !folder.empty()) {
        ec = platform::create_directories(folder);
    }
    if (!ec) {
        ec = platform::write_file_atomic(_path, text);
    }
    if (ec) {
        _report("Settings Error",
                "Could not save settings:\n" + ec.message() + "\n\nPath: " + _path);
        return false;
    }
    _disk_bytes = text;
    return true;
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

bool ConfigManager::update_settings(const Settings& settings) {
    bool written = false;
    _change(
        [&](State& state) {
            state.settings = settings;
            return true;
        },
        &written);
    return written;
}

bool ConfigManager::modify_settings(const std::function<void(Settings&)>& change) {
    bool written = false;
    _change(
        [&](State& state) {
            change(state.settings);
            return true;
        },
        &written);
    return written;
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

void ConfigManager::add_set(const BackupSet& set) {
    _change([&](State& state) {
        state.sets.push_back(set);
        return true;
    });
}

void ConfigManager::update_set(const BackupSet& set) {
    _change([&](State& state) {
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

bool ConfigManager::modify_set(const std::string& id,
                               const std::function<void(BackupSet&)>& change) {
    return _change([&](State& state) {
        for (BackupSet& stored : state.sets) {
            if (stored.id == id) {
                change(stored);
                return true;
            }
        }
        return false;
    });
}

void ConfigManager::delete_set(const std::string& id) {
    _change([&](State& state) {
        std::erase_if(state.sets, [&](const BackupSet& set) { return set.id == id; });
        return true;
    });
}

namespace {

// Copies a file with its times through "{dest}.tmp" and one replacing rename, so a copy that
// fails half way never leaves a damaged file under the destination name.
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
        save() ? copy_file_whole(_path, dest) : platform::write_file_atomic(dest, _file_text());
    if (ec) {
        throw ConfigError(ec.message() + ": " + dest);
    }
}

void ConfigManager::import_config(const std::string& src) {
    // The file is read once: what is checked is what is written, whatever happens to src
    // meanwhile. Only its bytes are taken, not its mode: a read-only file chosen for import
    // must not make the configuration read-only.
    std::string bytes = _read(src, true);
    State state = _parse_text(bytes);
    platform::FileStatus src_status;
    const bool have_times = !platform::file_status(src, src_status);

    std::lock_guard guard(_lock);
    if (const std::string folder = platform::parent_path(_path); !folder.empty()) {
        if (std::error_code ec = platform::create_directories(folder)) {
            throw ConfigError(ec.message() + ": " + folder);
        }
    }
    const platform::FileLock file_lock = lock_beside(_path);
    if (std::error_code ec = platform::write_file_atomic(_path, bytes)) {
        throw ConfigError(ec.message() + ": " + _path);
    }
    if (have_times) {
        copy_times_only(src_status, _path);
    }
    _state = std::move(state);
    _disk_bytes = std::move(bytes);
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
    std::string text = digits;
    const std::size_t point = text.find('.');
    for (std::ptrdiff_t at = static_cast<std::ptrdiff_t>(point) - 3; at > 0; at -= 3) {
        text.insert(static_cast<std::size_t>(at), ",");
    }
    return text + " " + unit;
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
