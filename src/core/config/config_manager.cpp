// The configuration store: one JSON file, one lock, copies in and out.
#include <cmath>
#include <cstdio>
#include <iostream>

#include "core/config/config.h"
#include "core/engine/file_ops.h"
#include "platform/platform.h"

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
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        const unsigned char lead = data[i];
        std::size_t length = 0;
        unsigned min = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, min = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, min = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, min = 0x10000;
        }
        char where[160];
        if (length == 0) {
            std::snprintf(where, sizeof where,
                          "'utf-8' codec can't decode byte 0x%02x in position %zu: invalid start "
                          "byte",
                          lead, i);
            return where;
        }
        unsigned code = lead & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) {
            if (i + k >= size || (data[i + k] & 0xC0) != 0x80) {
                std::snprintf(
                    where, sizeof where,
                    "'utf-8' codec can't decode byte 0x%02x in position %zu: %s", lead, i,
                    i + k >= size ? "unexpected end of data" : "invalid continuation byte");
                return where;
            }
            code = (code << 6) | (data[i + k] & 0x3F);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            std::snprintf(where, sizeof where,
                          "'utf-8' codec can't decode byte 0x%02x in position %zu: invalid "
                          "continuation byte",
                          lead, i);
            return where;
        }
        i += length;
    }
    return std::nullopt;
}

// The reader's own description of a syntax fault, with line, column and character position.
std::string describe_parse_error(const nlohmann::json::parse_error& error) {
    std::string text = error.what();
    if (auto close = text.find("] ");
        text.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
        text.erase(0, close + 2);
    }
    return text + " (char " + std::to_string(error.byte == 0 ? 0 : error.byte - 1) + ")";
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

ConfigManager::State ConfigManager::_parse(const std::string& path) {
    std::string bytes;
    if (std::error_code ec = platform::read_file(path, bytes)) {
        throw ConfigError("Could not read config file: " + ec.message() + ": " + path);
    }
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) {
        // The file must be plain UTF-8; a byte-order mark is refused like any other bad JSON.
        throw ConfigError(
            "Config file is corrupted: Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 "
            "column 1 (char 0)");
    }
    if (auto fault = utf8_fault(bytes)) {
        throw ConfigError(*fault);
    }
    Json root;
    try {
        root = Json::parse(bytes);
    } catch (const nlohmann::json::parse_error& error) {
        throw ConfigError("Config file is corrupted: " + describe_parse_error(error));
    }
    if (!root.is_object()) {
        throw ConfigError("Config file is corrupted: the top level: expected an object");
    }
    State state;
    if (auto it = root.find("version"); it != root.end()) {
        if (!it->is_number_integer()) {
            throw ConfigError("Config file is corrupted: version: expected an integer");
        }
        state.version = it->get<int>();
    }
    if (auto it = root.find("settings"); it != root.end()) {
        state.settings = Settings::from_dict(*it, "settings");
    }
    if (auto it = root.find("backup_sets"); it != root.end()) {
        if (!it->is_array()) {
            throw ConfigError("Config file is corrupted: backup_sets: expected a list of objects");
        }
        std::size_t index = 0;
        for (const Json& element : *it) {
            state.sets.push_back(
                BackupSet::from_dict(element, "backup_sets[" + std::to_string(index++) + "]"));
        }
    }
    return state;
}

void ConfigManager::load() {
    std::lock_guard guard(_lock);
    if (!platform::exists(_path)) {
        _save_locked();
        return;
    }
    _state = _parse(_path);
}

void ConfigManager::save() {
    std::lock_guard guard(_lock);
    _save_locked();
}

void ConfigManager::_save_locked() {
    Json root = Json::object();
    root["version"] = _state.version;
    root["settings"] = _state.settings.to_dict();
    Json sets = Json::array();
    for (const BackupSet& set : _state.sets) {
        sets.push_back(set.to_dict());
    }
    root["backup_sets"] = std::move(sets);

    std::error_code ec;
    if (const std::string folder = platform::parent_path(_path); !folder.empty()) {
        ec = platform::create_directories(folder);
    }
    if (!ec) {
        ec = platform::write_file_atomic(_path, to_file_text(root));
    }
    if (ec) {
        _report("Settings Error",
                "Could not save settings:\n" + ec.message() + "\n\nPath: " + _path);
    }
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

void ConfigManager::update_settings(const Settings& settings) {
    std::lock_guard guard(_lock);
    _state.settings = settings;
    _save_locked();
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
    std::lock_guard guard(_lock);
    _state.sets.push_back(set);
    _save_locked();
}

void ConfigManager::update_set(const BackupSet& set) {
    std::lock_guard guard(_lock);
    bool replaced = false;
    for (BackupSet& stored : _state.sets) {
        if (stored.id == set.id) {
            stored = set;
            replaced = true;
            break;
        }
    }
    if (!replaced) {
        _state.sets.push_back(set);
    }
    _save_locked();
}

bool ConfigManager::modify_set(const std::string& id,
                               const std::function<void(BackupSet&)>& change) {
    std::lock_guard guard(_lock);
    for (BackupSet& stored : _state.sets) {
        if (stored.id == id) {
            change(stored);
            _save_locked();
            return true;
        }
    }
    return false;
}

void ConfigManager::delete_set(const std::string& id) {
    std::lock_guard guard(_lock);
    std::erase_if(_state.sets, [&](const BackupSet& set) { return set.id == id; });
    _save_locked();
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

}  // namespace

void ConfigManager::export_config(const std::string& dest) {
    std::lock_guard guard(_lock);
    _save_locked();
    if (std::error_code ec = copy_file_whole(_path, dest)) {
        throw ConfigError(ec.message() + ": " + dest);
    }
}

void ConfigManager::import_config(const std::string& src) {
    std::lock_guard guard(_lock);
    State state = _parse(src);
    if (const std::string folder = platform::parent_path(_path); !folder.empty()) {
        if (std::error_code ec = platform::create_directories(folder)) {
            throw ConfigError(ec.message() + ": " + folder);
        }
    }
    if (std::error_code ec = copy_file_whole(src, _path)) {
        throw ConfigError(ec.message() + ": " + _path);
    }
    // The copied file is byte for byte the one just parsed.
    _state = std::move(state);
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
