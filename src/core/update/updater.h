// The program's version, the look-up of a newer one on the maker's web host, and the download,
// signature check and start of its installer. No user interface: the main window runs the
// look-up once per start on a background thread, the update dialog runs the download on one;
// everything comes back through return values and callbacks.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/config/config.h"
#include "platform/files.h"
#include "platform/signature.h"

namespace trovalen {

inline constexpr const char* APP_VERSION = "1.85";
// "https://" + the build's update host + "/trovalen-version.json".
extern const char* const VERSION_URL;
// The signer name an installer's code signature must carry; a build setting, never a user's.
extern const char* const INSTALLER_SIGNER;
// Whether the window looks for a newer version at start (a build setting; off on Linux, whose
// installations are updated by their package source).
extern const bool UPDATE_CHECK_AT_START;

// A version as (major, minor); the minor part is read as if it had at least three digits, so
// "1.9" is (1, 900) and newer than "1.85", (1, 850).
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    auto operator<=>(const Version&) const = default;
};
// Never fails: (0, 0) for anything it cannot read, numbers too large for the pair included.
Version parse_version(std::string_view text);
std::string to_text(const Version& version);  // "(1, 850)"

// Where updates come from and what they must carry. The defaults are the build's settings; the
// tests point a source at a server of their own and at certificate authorities made for them.
struct UpdateSource {
    std::string version_url = VERSION_URL;
    std::string expected_signer = INSTALLER_SIGNER;
    platform::SignatureOptions signature;  // the build's verifier and authorities when empty
    std::string tls_ca_file;               // the system's roots when empty
    int check_wait_ms = 8000;              // connection, and each wait on data, of the look-up
    int check_total_ms = 60000;            // the whole look-up, however the server trickles
    int download_wait_ms = 60000;          // connection, and each wait on data, of the installer
    // The whole download may take download_floor_ms plus the time the announced length (or,
    // without one, max_installer_bytes) takes at download_min_rate bytes a second: a server that
    // trickles its bytes cannot keep it going without end, a slow line still gets through.
    int download_floor_ms = 120000;
    std::uint64_t download_min_rate = 32768;
    std::uint64_t max_version_file_bytes = 1u << 20;
    // An installer whose server gives no length stops here; a longer stated length is refused.
    std::uint64_t max_installer_bytes = 1ull << 30;
};

struct UpdateCheckResult {
    std::optional<Json> version_file;  // present when it names a newer version
    std::optional<std::string> error;  // present otherwise
};

// Exactly one half of the result is present. A newer version file is one whose "version" is
// a short version text greater than APP_VERSION and whose "url" is an https:// address;
// anything else (including "no update: server=...") is the error half.
UpdateCheckResult check_for_update_with_error(const UpdateSource& source = {});

// What a version file offers, as the window shows it: its "version", "url" and
// "release_notes" texts, each empty when missing or not a text.
struct UpdateOffer {
    std::string version;
    std::string url;
    std::string notes;
};
UpdateOffer update_offer(const Json& version_file);
std::optional<Json> check_for_update(const UpdateSource& source = {});

// The look-up's line in the log: "[local ISO time] UPDATE CHECK: result=... error=...", one
// line whatever the texts hold, ended by CRLF as every log entry. Of a version file only the
// members the program reads are written ("version", "url", "release_notes", the notes cut).
std::string update_check_log_line(const UpdateCheckResult& result);
// A failed download's line in the log: "[local ISO time] UPDATE DOWNLOAD: error=...".
std::string update_download_log_line(const std::string& error);

// The longest a whole download may take for an installer of length bytes (0: not announced).
int download_limit_ms(const UpdateSource& source, std::uint64_t length);

class VerifiedInstaller;

// Downloads url into a new "Trovalen_update_*.exe" in a folder only this user can write, checks
// its code signature, and hands it to on_done; every failure is one on_error call and leaves no
// file behind. on_progress(written, total) follows each chunk (total 0 when the server gives no
// length). cancel is read before each chunk; a cancelled download deletes its file and calls
// nothing. All callbacks run on the calling thread, which this blocks.
void download_installer(const std::string& url,
                        const std::function<void(std::uint64_t, std::uint64_t)>& on_progress,
                        const std::function<void(std::shared_ptr<VerifiedInstaller>)>& on_done,
                        const std::function<void(const std::string&)>& on_error,
                        const std::atomic<bool>& cancel, const UpdateSource& source = {});

// Starts the installer detached (on Windows in a new process group without a console), so that
// it outlives this program. An error means it did not start; the file then stays held.
std::error_code launch_installer(VerifiedInstaller& installer);

// A downloaded installer whose signature has been checked. It stays held open (on Windows
// nobody may change, rename or delete it meanwhile) until it is started or dropped; dropped
// without a start, it is deleted together with its private folder.
class VerifiedInstaller {
public:
    ~VerifiedInstaller();
    VerifiedInstaller(const VerifiedInstaller&) = delete;
    VerifiedInstaller& operator=(const VerifiedInstaller&) = delete;

    const std::string& path() const { return _path; }

private:
    friend void download_installer(const std::string&,
                                   const std::function<void(std::uint64_t, std::uint64_t)>&,
                                   const std::function<void(std::shared_ptr<VerifiedInstaller>)>&,
                                   const std::function<void(const std::string&)>&,
                                   const std::atomic<bool>&, const UpdateSource&);
    friend std::error_code launch_installer(VerifiedInstaller& installer);
    VerifiedInstaller(std::string path, std::string folder) noexcept;

    std::string _path;
    std::string _folder;
    platform::HeldFile _file;
    bool _started = false;
};

}  // namespace trovalen
