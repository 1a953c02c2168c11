/*
 * Keeps a folder pair's sync evidence in one JSON file. The folded pair of paths is hashed into
 * the file's name, and the paths themselves are stored inside and compared on load, so a hash
 * shared by two pairs reads as no state. Loading is all or nothing: one malformed row rejects the
 * whole file. Rows are arrays without names, so saving and loading must keep the same order: path,
 * size, time in A, time in B.
 */
#include "sync_state.h"

#include <nlohmann/json.hpp>

#include "config.h"

namespace trovalen {

namespace {

// Raise this when the row layout changes: loading rejects every other number, so a file in the old
// layout counts as no state.
constexpr int STATE_VERSION = 1;

std::string pair_text(const std::string& a, const std::string& b) {
    // A NUL cannot occur in a path, so no two pairs give the same text.
    std::string text = platform::case_fold_path(a);
    // Without the separator, "/x" with "/y/z" and "/x/y" with "/z" would both give "/x/y/z".
    text.push_back('\0');
    text += platform::case_fold_path(b);
    return text;
}

}  // namespace

std::uint64_t fnv1a_64(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // Read as unsigned: a negative char would be sign-extended and flip the upper bits of the hash
    // too.
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

std::string sync_state_dir() { return platform::join_path(BASE_DIR(), "sync_state"); }

std::string sync_state_file(const std::string& a, const std::string& b,
                            const std::string& state_dir) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::uint64_t hash = fnv1a_64(pair_text(a, b));
    std::string name(16, '0');
    // The lowest four bits come off first, so the digits are filled from the right; all 16 are
    // set, and 0x2f gives fourteen zeros and "2f".
    for (int i = 15; i >= 0; --i) {
        name[static_cast<std::size_t>(i)] = HEX[hash & 0xf];
        hash >>= 4;
    }
    return platform::join_path(state_dir, name + ".json");
}

std::optional<SyncState> load_sync_state(const std::string& file, const std::string& a,
                                         const std::string& b) {
    std::string text;
    if (platform::read_file(file, text)) {
        return std::nullopt;
    }
    // With exceptions turned off, broken JSON comes back as a discarded value.
    nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        return std::nullopt;
    }
    // The hash names the file; the stored paths prove it belongs to this pair.
    auto version = root.find("version");
    auto stored_a = root.find("a");
    auto stored_b = root.find("b");
    auto files = root.find("files");
    // Each iterator is compared with end() before it is dereferenced, so the order of these tests
    // matters.
    if (version == root.end() || !version->is_number_integer() || *version != STATE_VERSION ||
        stored_a == root.end() || !stored_a->is_string() || stored_b == root.end() ||
        !stored_b->is_string() || files == root.end() || !files->is_array()) {
        return std::nullopt;
    }
    if (platform::case_fold_path(stored_a->get_ref<const std::string&>()) !=
            platform::case_fold_path(a) ||
        platform::case_fold_path(stored_b->get_ref<const std::string&>()) !=
            platform::case_fold_path(b)) {
        return std::nullopt;
    }
    SyncState state;
    state.files.reserve(files->size());
    for (const auto& row : *files) {
        // The length is tested first, because indexing a const array past its end is undefined.
        if (!row.is_array() || row.size() != 4 || !row[0].is_string() ||
            !row[1].is_number_integer() || !row[2].is_number_integer() ||
            !row[3].is_number_integer()) {
            return std::nullopt;
        }
        SyncStateEntry entry;
        entry.size = row[1].get<std::int64_t>();
        entry.a_mtime = row[2].get<std::int64_t>();
        entry.b_mtime = row[3].get<std::int64_t>();
        state.files.emplace(row[0].get<std::string>(), entry);
    }
    return state;
}

std::error_code save_sync_state(const std::string& file, const std::string& a,
                                const std::string& b, const SyncState& state) {
    // Names that are not valid UTF-8 are written with replacement characters: such an entry
    // then matches no file, which only ever turns a deletion into a copy.
    constexpr auto LENIENT = nlohmann::json::error_handler_t::replace;
    std::string text = "{\"version\":" + std::to_string(STATE_VERSION) +
                       ",\"a\":" + nlohmann::json(a).dump(-1, ' ', false, LENIENT) +
                       ",\"b\":" + nlohmann::json(b).dump(-1, ' ', false, LENIENT) +
                       ",\"files\":[";
    bool first = true;
    for (const auto& [path, entry] : state.files) {
        // JSON allows no trailing comma, so it goes before each row but the first. An empty state
        // gives "files":[] and loads as an empty map.
        if (!first) {
            text += ",\n";
        }
        first = false;
        text += '[';
        text += nlohmann::json(path).dump(-1, ' ', false, LENIENT);
        text += ',';
        text += std::to_string(entry.size);
        text += ',';
        text += std::to_string(entry.a_mtime);
        text += ',';
        text += std::to_string(entry.b_mtime);
        text += ']';
    }
    text += "]}\n";
    if (std::error_code error = platform::create_directories(platform::parent_path(file))) {
        return error;
    }
    return platform::write_file_atomic(file, text);
}

}  // namespace trovalen
