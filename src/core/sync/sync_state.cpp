#include "core/sync/sync_state.h"

#include <charconv>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/config/config.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen {

namespace {

constexpr int STATE_VERSION = 2;

std::string pair_text(const std::string& a, const std::string& b) {
    // A NUL cannot occur in a path, so no two pairs give the same text.
    std::string text = platform::case_fold_path(a);
    text.push_back('\0');
    text += platform::case_fold_path(b);
    return text;
}

}  // namespace

std::string sync_state_dir() {
    return platform::join_path(ensure_data_folder(), "sync_state");
}

std::string sync_state_file(const std::string& a, const std::string& b,
                            const std::string& state_dir) {
    return platform::join_path(state_dir, hex_digits(fnv1a_64(pair_text(a, b))) + ".json");
}

namespace {

// The state file is JSON Lines: a header object naming the pair, one array per file
// ["relative path", size, time in A, time in B], and a trailer object with the count of files,
// which tells a whole file from a cut one. The rows are read and written here without a JSON
// document per row: a state of hundreds of thousands of files is read at every sync.
bool parse_numbers(std::string_view text, SyncStateEntry& entry) {
    std::int64_t values[4] = {0, 0, 0, 0};
    const char* at = text.data();
    const char* end = text.data() + text.size();
    // Three numbers, and a fourth, 1, where the record is unsure.
    int count = 0;
    for (; count < 4; ++count) {
        if (count == 3 && at != end && *at == ']') {
            break;
        }
        if (at == end || *at != ',') {
            return false;
        }
        ++at;
        auto [next, error] = std::from_chars(at, end, values[count]);
        if (error != std::errc()) {
            return false;
        }
        at = next;
    }
    if (at + 1 != end || *at != ']' || (count == 4 && values[3] != 1)) {
        return false;
    }
    entry = {values[0], values[1], values[2], count == 4};
    return true;
}

void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

bool parse_hex4(std::string_view text, std::size_t at, std::uint32_t& code) {
    if (at + 4 > text.size()) {
        return false;
    }
    auto [end, error] = std::from_chars(text.data() + at, text.data() + at + 4, code, 16);
    return error == std::errc() && end == text.data() + at + 4;
}

// A JSON string starting at text[at] == '"'; at ends after the closing quote.
bool parse_quoted(std::string_view text, std::size_t& at, std::string& out) {
    out.clear();
    if (at >= text.size() || text[at] != '"') {
        return false;
    }
    for (++at; at < text.size(); ++at) {
        char c = text[at];
        if (c == '"') {
            ++at;
            return true;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++at == text.size()) {
            return false;
        }
        switch (text[at]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                std::uint32_t code = 0;
                if (!parse_hex4(text, at + 1, code)) {
                    return false;
                }
                at += 4;
                if (code >= 0xd800 && code < 0xdc00) {
                    std::uint32_t low = 0;
                    if (at + 2 >= text.size() || text[at + 1] != '\\' || text[at + 2] != 'u' ||
                        !parse_hex4(text, at + 3, low) || low < 0xdc00 || low >= 0xe000) {
                        return false;
                    }
                    at += 6;
                    code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                }
                append_utf8(out, code);
                break;
            }
            default:
                return false;
        }
    }
    return false;
}

// The JSON text of a string. Bytes that are not valid UTF-8 are kept as they are, so that
// every name the file system gives comes back exactly.
void append_quoted(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += HEX[byte >> 4];
            out += HEX[byte & 0xf];
        } else {
            out += c;
        }
    }
    out += '"';
}

bool parse_row(std::string_view line, std::string& path, SyncStateEntry& entry) {
    std::size_t at = 1;
    return line.size() > 2 && line[0] == '[' && parse_quoted(line, at, path) &&
           parse_numbers(line.substr(at), entry);
}

}  // namespace

std::optional<SyncState> load_sync_state(const std::string& file, const std::string& a,
                                         const std::string& b, bool* in_key_order) {
    std::string text;
    if (platform::read_file(file, text)) {
        return std::nullopt;
    }
    std::string_view rest = text;
    auto next_line = [&](std::string_view& line) {
        std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) {
            return false;
        }
        line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        return true;
    };
    std::string_view line;
    if (!next_line(line)) {
        return std::nullopt;
    }
    nlohmann::json header = nlohmann::json::parse(line, nullptr, false);
    if (header.is_discarded() || !header.is_object()) {
        return std::nullopt;
    }
    // The hash names the file; the stored paths prove it belongs to this pair.
    auto version = header.find("version");
    auto stored_a = header.find("a");
    auto stored_b = header.find("b");
    if (version == header.end() || !version->is_number_integer() || *version != STATE_VERSION ||
        stored_a == header.end() || !stored_a->is_string() || stored_b == header.end() ||
        !stored_b->is_string()) {
        return std::nullopt;
    }
    if (platform::case_fold_path(stored_a->get_ref<const std::string&>()) !=
            platform::case_fold_path(a) ||
        platform::case_fold_path(stored_b->get_ref<const std::string&>()) !=
            platform::case_fold_path(b)) {
        return std::nullopt;
    }
    auto id_of = [&](const char* name) {
        auto id = header.find(name);
        return id != header.end() && id->is_string() ? id->get<std::string>() : std::string();
    };
    // The rows are written in key order, so they are taken as they come; a file written in
    // another order is sorted once, a later row for the same path replacing an earlier one.
    SyncState state;
    sync::SortedMap<SyncStateEntry>::Entries unordered;
    std::string path;
    SyncStateEntry entry;
    while (next_line(line)) {
        if (!line.empty() && line[0] == '{') {
            if (in_key_order != nullptr) {
                *in_key_order = unordered.empty();
            }
            if (!unordered.empty()) {
                state.files = sync::SortedMap<SyncStateEntry>::from_entries(
                    std::move(unordered), sync::SortedMap<SyncStateEntry>::Keep::last_seen);
            }
            nlohmann::json trailer = nlohmann::json::parse(line, nullptr, false);
            auto count = trailer.is_object() ? trailer.find("count") : trailer.end();
            if (count == trailer.end() || !count->is_number_unsigned() ||
                count->get<std::size_t>() != state.files.size() || !rest.empty()) {
                return std::nullopt;
            }
            state.a_id = id_of("a_id");
            state.b_id = id_of("b_id");
            return state;
        }
        if (!parse_row(line, path, entry)) {
            return std::nullopt;
        }
        if (unordered.empty() && state.files.append(path, entry)) {
            continue;
        }
        if (unordered.empty()) {
            // The first row out of order: the rows so far go first, as they came.
            unordered.assign(std::make_move_iterator(state.files.begin()),
                             std::make_move_iterator(state.files.end()));
            state.files = {};
        }
        unordered.emplace_back(path, entry);
    }
    return std::nullopt;  // no trailer: the file was cut short
}

std::string sync_journal_file(const std::string& state_file) {
    return state_file + ".journal";
}

std::error_code append_sync_journal(const std::string& journal,
                                    const std::vector<JournalRow>& rows) {
    if (rows.empty()) {
        return {};
    }
    std::string text;
    text.reserve(rows.size() * 64);
    for (const auto& [path, entry] : rows) {
        text += '[';
        append_quoted(text, path);
        if (entry) {
            text += ',' + std::to_string(entry->size) + ',' + std::to_string(entry->a_mtime) + ',' +
                    std::to_string(entry->b_mtime) + (entry->unsure ? ",1" : "");
        } else {
            text += ",-1,0,0";  // gone from both sides
        }
        text += "]\n";
    }
    if (std::error_code error = platform::create_directories(platform::parent_path(journal))) {
        return error;
    }
    return platform::append_file(journal, text);
}

bool apply_sync_journal(const std::string& journal, std::optional<SyncState>& state) {
    std::string text;
    if (platform::read_file(journal, text)) {
        return false;
    }
    using Entries = sync::SortedMap<SyncStateEntry>::Entries;
    Entries all;
    if (state) {
        all.assign(state->files.begin(), state->files.end());
    }
    std::string_view rest = text;
    std::string path;
    SyncStateEntry entry;
    for (std::size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
        if (!parse_row(rest.substr(0, end), path, entry)) {
            break;
        }
        all.emplace_back(path, entry);
        rest.remove_prefix(end + 1);
    }
    // The last row for a path holds; a removal leaves no record.
    auto merged = sync::SortedMap<SyncStateEntry>::from_entries(
        std::move(all), sync::SortedMap<SyncStateEntry>::Keep::last_seen);
    Entries kept;
    kept.reserve(merged.size());
    for (auto& row : merged) {
        if (row.second.size >= 0) {
            kept.push_back(std::move(row));
        }
    }
    SyncState merged_state;
    if (state) {
        merged_state.a_id = state->a_id;
        merged_state.b_id = state->b_id;
    }
    merged_state.files = sync::SortedMap<SyncStateEntry>::from_entries(std::move(kept));
    state = std::move(merged_state);
    return true;
}

std::error_code save_sync_state(const std::string& file, const std::string& a, const std::string& b,
                                const SyncState& state) {
    // The folders' paths go into the header as strict JSON, with replacement characters for
    // bytes that are not UTF-8; such a pair then never finds its state, which only ever turns
    // deletions into copies.
    constexpr auto LENIENT = nlohmann::json::error_handler_t::replace;
    std::string text = "{\"version\":" + std::to_string(STATE_VERSION) +
                       ",\"a\":" + nlohmann::json(a).dump(-1, ' ', false, LENIENT) +
                       ",\"b\":" + nlohmann::json(b).dump(-1, ' ', false, LENIENT) +
                       ",\"a_id\":" + nlohmann::json(state.a_id).dump(-1, ' ', false, LENIENT) +
                       ",\"b_id\":" + nlohmann::json(state.b_id).dump(-1, ' ', false, LENIENT) +
                       "}\n";
    text.reserve(text.size() + state.files.size() * 64);
    for (const auto& [path, entry] : state.files) {
        text += '[';
        append_quoted(text, path);
        text += ',';
        text += std::to_string(entry.size);
        text += ',';
        text += std::to_string(entry.a_mtime);
        text += ',';
        text += std::to_string(entry.b_mtime);
        text += entry.unsure ? ",1]\n" : "]\n";
    }
    text += "{\"count\":" + std::to_string(state.files.size()) + "}\n";
    if (std::error_code error = platform::create_directories(platform::parent_path(file))) {
        return error;
    }
    return platform::write_file_atomic(file, text);
}

Result<void> check_sides_there(const std::string& a, const std::string& b,
                               const std::string& state_dir) {
    auto missing = [](const std::string& folder) {
        platform::FileStatus status;
        const std::error_code error = platform::file_status(folder, status, true);
        return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
    };
    const bool a_missing = missing(a);
    if (!a_missing && !missing(b)) {
        return {};
    }
    const std::string state = sync_state_file(a, b, state_dir);
    platform::FileStatus status;
    if (platform::file_status(state, status, false) &&
        platform::file_status(sync_journal_file(state), status, false)) {
        return {};  // never synced: a first sync makes B
    }
    const std::string& folder = a_missing ? a : b;
    return fail(std::string("folder ") + (a_missing ? "A" : "B") + " (" + folder +
                ") is not there: is the drive connected? The two folders were synced before, "
                "so the sync did not start rather than fill a new, empty folder; nothing was "
                "changed. To sync into a new folder at that place, create it first.");
}

}  // namespace trovalen
