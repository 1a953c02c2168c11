/*
 * Finds a newer version, downloads its installer and starts it. A look-up fetches the version
 * file, compares its version with APP_VERSION and gives back either the file or a reason text. A
 * download streams the installer into a private temporary folder that DownloadFiles owns, then
 * passes the file to a VerifiedInstaller, which holds it open through the signature check until
 * launch_installer starts it. At each stage one object owns the file and deletes it on
 * destruction, so early returns need no clean-up of their own. Nothing is shared between calls;
 * the caller's cancel flag is the one outside signal read during a download.
 */
#include "core/update/updater.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/common/date_time.h"
#include "core/common/json_nesting.h"
#include "core/common/safe_text.h"
#include "platform/network.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace trovalen {

// The three pieces are joined as adjacent string literals, so TROVALEN_UPDATE_HOST must be defined
// as a quoted literal.
const char* const VERSION_URL = "https://" TROVALEN_UPDATE_HOST "/trovalen-version.json";
const char* const INSTALLER_SIGNER = TROVALEN_UPDATE_SIGNER;
const bool UPDATE_CHECK_AT_START = TROVALEN_UPDATE_CHECK_AT_START;

namespace {

// The step in which a body is written: cancel, the size limit and the progress are handled once
// per chunk.
constexpr std::size_t DOWNLOAD_CHUNK = 65536;
constexpr std::size_t MAX_VERSION_TEXT = 32;
constexpr std::size_t MAX_URL_TEXT = 2048;
// The release notes as written to the log: enough to tell the version file, not the whole text.
constexpr std::size_t LOGGED_NOTES_BYTES = 500;

using SteadyClock = std::chrono::steady_clock;

// Whole seconds for a message: "60 s".
std::string seconds_text(int ms) {
    // Rounds up, so a limit of 1500 ms reads "2 s" and one of 1 ms never reads "0 s". The wider
    // type keeps the added 999 from overflowing an int.
    return std::to_string((static_cast<long long>(ms) + 999) / 1000) + " s";
}

// A timed_out error alone does not tell a stalled wait from a spent total limit; the callers ask
// here which one it was. A limit of 0 or less means there is none.
bool ran_past(SteadyClock::time_point start, int limit_ms) {
    return limit_ms > 0 && SteadyClock::now() - start >= std::chrono::milliseconds(limit_ms);
}

// text cut to at most bytes, never inside a UTF-8 sequence.
std::string cut_text(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) {
        return text;
    }
    std::size_t end = bytes;
    // text[end] exists, as the text is longer than bytes. Bytes of the form 10xxxxxx continue a
    // character, so the cut moves back to that character's first byte and drops it whole. The
    // ellipsis comes on top of the limit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end) + "\u2026";
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A non-empty run of decimal digits whose value fits; nullopt for anything else.
std::optional<std::uint64_t> whole_number(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, as the unsigned product would wrap silently. With value
        // 1844674407370955161 a digit 5 still fits and gives the largest 64-bit number; a digit 6
        // is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::string> text_member(const Json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// What the badge and the dialog may show as a version: short, and letters, digits and the few
// marks version texts use. Anything else is no version this program offers to install.
bool is_short_version_text(const std::string& text) {
    return !text.empty() && text.size() <= MAX_VERSION_TEXT &&
           std::all_of(text.begin(), text.end(), [](char c) {
               // Plain ranges keep the answer independent of the locale; every byte of a non-ASCII
               // character fails.
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == '.' || c == '-' || c == '+' || c == '_' || c == ' ';
           });
}

// An installer address: https, and no spaces or control characters that could hide its end.
bool is_https_address(const std::string& text) {
    return text.starts_with("https://") && text.size() > 8 && text.size() <= MAX_URL_TEXT &&
           std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

std::string status_failure(long status, const std::string& url) {
    return "HTTP status " + std::to_string(status) + " for " + url;
}

// The total limit is left off here; both callers set their own afterwards.
platform::HttpOptions http_options(const UpdateSource& source, int wait_ms) {
    platform::HttpOptions options;
    options.connect_timeout_ms = wait_ms;
    options.idle_timeout_ms = wait_ms;
    options.total_timeout_ms = 0;
    options.ca_file = source.tls_ca_file;
    return options;
}

// The download's file and its private folder; whatever is left of them goes when this does,
// unless the file has been handed on.
class DownloadFiles {
public:
    DownloadFiles() = default;
    ~DownloadFiles() { discard(); }
    DownloadFiles(const DownloadFiles&) = delete;
    DownloadFiles& operator=(const DownloadFiles&) = delete;

    // If the file cannot be made, the folder's name stays in place, so the destructor still
    // removes the folder.
    std::error_code create() {
        if (std::error_code error = platform::create_private_temp_dir("Trovalen_update_", folder)) {
            return error;
        }
        return platform::create_temp_file("Trovalen_update_", ".exe", path, folder);
    }
    // The file goes first because only an empty folder can be removed. Clearing the names makes a
    // second call, such as the destructor's after an explicit one, do nothing.
    void discard() {
        if (!path.empty()) {
            platform::remove_quietly(path);
            path.clear();
        }
        if (!folder.empty()) {
            (void)platform::remove_empty_directory(folder);
            folder.clear();
        }
    }
    // Forgets the names without deleting anything. Call it only once another owner has them.
    void release() {
        path.clear();
        folder.clear();
    }

    std::string folder;
    std::string path;
};

}  // namespace

// Only the first two dot-separated parts count: "v1.85.3" gives major 1 and minor text "85",
// padded to 850. Without a dot the minor is 0, so "2" is (2, 0).
Version parse_version(std::string_view text) {
    while (!text.empty() && text.front() == 'v') {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    const std::size_t dot = text.find('.');
    const auto major = whole_number(text.substr(0, dot));
    std::string minor_text;
    if (dot != std::string_view::npos) {
        const std::string_view rest = text.substr(dot + 1);
        minor_text = std::string(rest.substr(0, rest.find('.')));
    } else {
        minor_text = "0";
    }
    // Zeros go on the right, as in a decimal fraction: "9" becomes 900 and "05" becomes 050, that
    // is 50. Longer parts stay as they are, so "1.1234" is (1, 1234) and newer than "1.999".
    if (minor_text.size() < 3) {
        minor_text.append(3 - minor_text.size(), '0');
    }
    const auto minor = whole_number(minor_text);
    // One unreadable part voids the pair, so "3.x" is (0, 0) and not (3, 0).
    if (!major || !minor) {
        return {};
    }
    return {*major, *minor};
}

std::string to_text(const Version& version) {
    return "(" + std::to_string(version.major) + ", " + std::to_string(version.minor) + ")";
}

// With the default settings, an announced 104857600 bytes take 3200 s at 32768 bytes a second, and
// the floor of 120000 ms makes that 3320000 ms.
int download_limit_ms(const UpdateSource& source, std::uint64_t length) {
    const std::uint64_t bytes = length > 0 ? length : source.max_installer_bytes;
    // At least 1, since the rate is a divisor. The floor is likewise kept from going negative,
    // which as an unsigned number would be huge.
    const std::uint64_t rate = std::max<std::uint64_t>(source.download_min_rate, 1);
    const std::uint64_t floor = static_cast<std::uint64_t>(std::max(source.download_floor_ms, 0));
    constexpr auto MOST = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    // Whole seconds and the remainder are converted apart, so that bytes is never multiplied by
    // 1000 as a whole. 50000 bytes at 32768 a second are 1000 ms plus 17232 * 1000 / 32768 = 525
    // ms. Times beyond an int's range end at MOST.
    const std::uint64_t transfer =
        bytes / rate >= MOST / 1000 ? MOST : bytes / rate * 1000 + bytes % rate * 1000 / rate;
    return static_cast<int>(std::min(MOST, floor + std::min(transfer, MOST)));
}

// Applies no length or address check of its own; those are made in check_for_update_with_error, so
// hand it a file that came from there.
UpdateOffer update_offer(const Json& version_file) {
    const auto text = [&](const char* name) {
        if (!version_file.is_object()) {
            return std::string();
        }
        const auto it = version_file.find(name);
        return it != version_file.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    return UpdateOffer{text("version"), text("url"), text("release_notes")};
}

UpdateCheckResult check_for_update_with_error(const UpdateSource& source) {
    platform::HttpOptions options = http_options(source, source.check_wait_ms);
    options.max_body_bytes = source.max_version_file_bytes;
    options.total_timeout_ms = source.check_total_ms;
    platform::HttpResult response;
    const SteadyClock::time_point start = SteadyClock::now();
    if (std::error_code error = platform::http_get(source.version_url, options, response)) {
        // A server that stalls runs into the shorter check_wait_ms and gets the system's message;
        // this text is for one that keeps sending until the total is used up.
        if (error == std::errc::timed_out && ran_past(start, source.check_total_ms)) {
            return {std::nullopt, "the update check took longer than its limit of " +
                                      seconds_text(source.check_total_ms)};
        }
        return {std::nullopt, error.message()};
    }
    // An error page arrives as a successful transfer, so the status has to be judged before the
    // body is parsed.
    if (response.status >= 400) {
        return {std::nullopt, status_failure(response.status, source.version_url)};
    }
    // The parser recurses once per level: a file nested without end would exhaust the stack.
    if (auto fault = json_nesting_fault(response.body)) {
        return {std::nullopt, "the version file is " + *fault};
    }
    Json file;
    try {
        file = Json::parse(response.body);
    } catch (const Json::exception& failure) {
        return {std::nullopt, failure.what()};
    }
    if (!file.is_object()) {
        return {std::nullopt, "the version file is not a JSON object"};
    }
    const auto version_it = file.find("version");
    // A missing version counts as "0" and one that is no text as (0, 0); both end in the "no
    // update" answer below.
    const Json server_version = version_it == file.end() ? Json("0") : *version_it;
    const Version server = server_version.is_string()
                               ? parse_version(server_version.get_ref<const std::string&>())
                               : Version{};
    const Version app = parse_version(APP_VERSION);
    // An equal version is no update. This branch also catches every version that is not a text, as
    // (0, 0) is below the program's own; the get<std::string>() after it relies on that and would
    // throw otherwise.
    if (server <= app) {
        const std::string shown =
            server_version.is_string() ? server_version.get<std::string>() : server_version.dump();
        return {std::nullopt, "no update: server='" + shown + "' parsed=" + to_text(server) +
                                  " app=" + APP_VERSION + " app_parsed=" + to_text(app)};
    }
    // A newer version is offered only in a form the window can show and download safely.
    const std::string version = server_version.get<std::string>();
    // The comparison ignores everything from a second dot on, so a newer version may still carry
    // any tail, such as a long text after "2.0."; here the whole text is judged.
    if (!is_short_version_text(version)) {
        return {std::nullopt, "the version file's \"version\" is not a short version text"};
    }
    const std::optional<std::string> url = text_member(file, "url");
    if (!url || !is_https_address(*url)) {
        return {std::nullopt, "the version file's \"url\" is not an https:// address"};
    }
    return {std::move(file), std::nullopt};
}

// For callers that need no reason: "no update" and a failed look-up both come back as nullopt.
std::optional<Json> check_for_update(const UpdateSource& source) {
    return check_for_update_with_error(source).version_file;
}

std::string update_check_log_line(const UpdateCheckResult& result) {
    // Only what the program reads, in the file's order: anything else a server puts in the file
    // (however large or deep) never reaches the log.
    std::string found = "None";
    if (result.version_file && result.version_file->is_object()) {
        Json shown = Json::object();
        for (const auto& [key, value] : result.version_file->items()) {
            if (key == "version" || key == "url") {
                // A value that is not a text is logged as null, which shows the member was there
                // without writing what it held.
                shown[key] = value.is_string() ? value : Json(nullptr);
            } else if (key == "release_notes" && value.is_string()) {
                shown[key] = cut_text(value.get<std::string>(), LOGGED_NOTES_BYTES);
            }
        }
        // With the replace handler a broken UTF-8 sequence becomes a replacement character; the
        // default handler would throw and lose the log line.
        found = shown.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    // The JSON text escapes its own line breaks; the error text may hold raw ones, and either may
    // hold other characters that end or forge a log line.
    const std::string error = result.error ? escape_controls(*result.error) : "None";
    return "[" + to_iso(local_now()) + "] UPDATE CHECK: result=" + escape_controls(found) +
           " error=" + error + "\r\n";
}

std::string update_download_log_line(const std::string& error) {
    return "[" + to_iso(local_now()) + "] UPDATE DOWNLOAD: error=" + escape_controls(error) +
           "\r\n";
}

// Takes over the names only. The file is opened by download_installer afterwards, where a failure
// can be reported.
VerifiedInstaller::VerifiedInstaller(std::string path, std::string folder) noexcept
    : _path(std::move(path)), _folder(std::move(folder)) {}

// The hold ends before the removal, as on Windows a held file cannot be deleted. Once started,
// file and folder stay, because the installer is running from them.
VerifiedInstaller::~VerifiedInstaller() {
    _file.close();
    if (!_started) {
        platform::remove_quietly(_path);
        (void)platform::remove_empty_directory(_folder);
    }
}

// Runs in two stages: http_get drives the callbacks that judge the head and write the body, then
// the finished file is opened, checked and handed over. A callback that stops the transfer leaves
// its reason in failure or sets cancelled, and these are read once http_get returns.
void download_installer(const std::string& url,
                        const std::function<void(std::uint64_t, std::uint64_t)>& on_progress,
                        const std::function<void(std::shared_ptr<VerifiedInstaller>)>& on_done,
                        const std::function<void(const std::string&)>& on_error,
                        const std::atomic<bool>& cancel, const UpdateSource& source) {
    DownloadFiles files;
    std::uint64_t total = 0;
    std::uint64_t written = 0;
    std::optional<std::string> failure;
    bool cancelled = false;

    platform::HttpOptions options = http_options(source, source.download_wait_ms);
    // Also while the server keeps the download waiting, a cancel ends it soon.
    options.cancel = &cancel;
    // Until the head is in, the floor is the limit; then it follows the announced length.
    int limit_ms = source.download_floor_ms;
    options.total_timeout_ms = limit_ms;
    options.total_timeout_for = [&](const platform::HttpResult&) {
        // Kept in limit_ms as well as returned, because the time-out message further down needs
        // the limit that was in force. It uses the total that on_response stored.
        limit_ms = download_limit_ms(source, total);
        return limit_ms;
    };
    const SteadyClock::time_point start = SteadyClock::now();
    // The status and the length are judged before the first byte of the body reaches a file.
    options.on_response = [&](const platform::HttpResult& head) {
        if (head.status >= 400) {
            failure = status_failure(head.status, url);
            return false;
        }
        if (const auto length = head.header("content-length")) {
            // Signs, spaces, an empty value and numbers beyond 64 bits are all refused. A stated 0
            // leaves total at 0 and is treated like no length.
            const auto value = whole_number(*length);
            if (!value) {
                failure = "Invalid Content-Length: '" + escape_controls(*length) + "'";
                return false;
            }
            if (*value > source.max_installer_bytes) {
                failure = "The installer is too large: " + std::to_string(*value) + " bytes";
                return false;
            }
            total = *value;
        }
        // Comes last, so a refused head never creates a file.
        if (std::error_code error = files.create()) {
            failure = "Could not create the download file: " + error.message();
            return false;
        }
        return true;
    };
    options.on_body = [&](std::string_view data) {
        while (!data.empty()) {
            if (cancel.load()) {
                cancelled = true;
                return false;
            }
            // One delivery may be larger than a chunk: 150000 bytes are written as 65536, 65536
            // and 18928.
            const std::string_view chunk = data.substr(0, DOWNLOAD_CHUNK);
            data.remove_prefix(chunk.size());
            // Tested before the write, so the file never grows past the announced length or,
            // without one, past max_installer_bytes.
            if (written + chunk.size() > (total > 0 ? total : source.max_installer_bytes)) {
                failure = total > 0 ? "The server sent more than its Content-Length of " +
                                          std::to_string(total) + " bytes"
                                    : "The download is larger than the limit of " +
                                          std::to_string(source.max_installer_bytes) + " bytes";
                return false;
            }
            if (std::error_code error = platform::append_file(files.path, chunk)) {
                failure = "Could not write the download file: " + error.message();
                return false;
            }
            written += chunk.size();
            on_progress(written, total);
        }
        return true;
    };

    platform::HttpResult response;
    const std::error_code error = platform::http_get(url, options, response);
    // Comes before any look at error, since a cancel makes http_get fail too and that must not
    // reach on_error.
    if (cancelled || cancel.load()) {
        return;  // files go with their owner; a cancelled download reports nothing
    }
    // A reason set by a callback is more exact than the error its stop causes, so each step from
    // here on fills failure only while it is empty.
    if (!failure && error == std::errc::timed_out && ran_past(start, limit_ms)) {
        failure = "The download took longer than its limit of " + seconds_text(limit_ms) + " (" +
                  std::to_string(written) +
                  (total > 0 ? " of " + std::to_string(total) : std::string()) + " bytes in)";
    }
    // A connection lost midway is told by its byte counts, which say more than the system's text;
    // a stalled wait keeps the time-out message.
    if (!failure && error) {
        failure =
            error != std::errc::timed_out && total > 0 && written < total
                ? "Download incomplete: " + std::to_string(written) + " of " + std::to_string(total)
                : error.message();
    }
    // A transfer can also end short without an error. Without an announced length this cannot be
    // noticed here, and the signature check has to decide.
    if (!failure && total > 0 && written < total) {
        failure =
            "Download incomplete: " + std::to_string(written) + " of " + std::to_string(total);
    }
    if (failure) {
        // Done by hand and not left to the destructor, so the file is already gone when on_error
        // runs.
        files.discard();
        on_error(*failure);
        return;
    }

    // Held from here on, the file is the one that is checked and, later, started.
    std::shared_ptr<VerifiedInstaller> installer(new VerifiedInstaller(files.path, files.folder));
    // Only after the installer owns the names: were its creation to throw, files would still
    // delete the download.
    files.release();
    std::string detail;
    std::error_code refused = installer->_file.open(installer->_path);
    if (refused) {
        detail = refused.message();
    } else {
        refused = platform::verify_code_signature(installer->_path, source.expected_signer, detail,
                                                  source.signature);
    }
    // The signature was checked by path, while the hold is on an opened file. This confirms that
    // the path still leads to the held file, so the result applies to it.
    if (!refused && !installer->_file.same_file_at(installer->_path)) {
        refused = std::make_error_code(std::errc::permission_denied);
        detail = "the file was replaced while it was checked";
    }
    // The check can take a while, so cancel is read once more; returning drops the installer,
    // whose destructor deletes the file.
    if (cancel.load()) {
        return;
    }
    if (refused) {
        installer.reset();  // deletes the file
        on_error("The installer's signature was not accepted: " + detail);
        return;
    }
    on_done(std::move(installer));
}

std::error_code launch_installer(VerifiedInstaller& installer) {
    // Time may have passed since the check, and the start goes by path, so the path must still
    // lead to the held file.
    if (!installer._file.is_open() || !installer._file.same_file_at(installer._path)) {
        return std::make_error_code(std::errc::permission_denied);
    }
    // On failure _started stays false and the file stays held: the caller may try again, or drop
    // the installer and have it deleted.
    if (std::error_code error = platform::start_detached(installer._path, {})) {
        return error;
    }
    // From here on the destructor leaves the file and its folder alone.
    installer._started = true;
    installer._file.close();
    return {};
}

}  // namespace trovalen
