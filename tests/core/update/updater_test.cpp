// The update path on every system: version texts, the version-file check and the installer
// download against a server on the loopback interface (libcurl on POSIX, WinHTTP under Wine),
// and the refusal of installers whose signature does not check out.
#include "core/update/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/common/date_time.h"
#include "http_test_server.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "test_support.h"

namespace trovalen {
namespace {

using test::HttpTestServer;
using test::TempDir;
using test::update_files;

// ---------------------------------------------------------------------------------------------
// Version texts

TEST(ParseVersion, ExamplesAndMalformedTexts) {
    // The second number is read as a decimal fraction in thousandths: "1.9" gives 900, "1.85"
    // gives 850 and "1.100" gives 100. A third part is ignored. If either number is unreadable or
    // does not fit 64 bits the whole version becomes {0, 0}, which is older than any real release;
    // 18446744073709551615 is the last first number that fits, and one more must not wrap round.
    const struct {
        const char* text;
        Version expected;
    } cases[] = {
        {"1.85", {1, 850}},
        {"1.9", {1, 900}},
        {"1.7", {1, 700}},
        {"1.70", {1, 700}},
        {"1.67", {1, 670}},
        {"2", {2, 0}},
        {"v1.85", {1, 850}},
        {"vv1.85", {1, 850}},
        {"v 1.85 ", {1, 850}},
        {"1.100", {1, 100}},
        {"1.85.3", {1, 850}},
        {"1.0850", {1, 850}},
        {"beta", {0, 0}},
        {"", {0, 0}},
        {" v1.85", {0, 0}},  // white space first: the "v" stays and the number is unreadable
        {"V1.85", {0, 0}},
        {"1.x", {0, 0}},
        {"1.-5", {0, 0}},
        {"-1.5", {0, 0}},
        {"1 .5", {0, 0}},
        {"18446744073709551615.1", {18446744073709551615ull, 100}},
        {"18446744073709551616.1", {0, 0}},
        {"1.99999999999999999999", {0, 0}},
        {"99999999999999999999999999999999.1", {0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_version(c.text), c.expected) << '"' << c.text << '"';
    }
    // Ties the tests to the program's present version. When APP_VERSION changes, this line and the
    // "app=1.85" texts expected by the update checks below have to change with it.
    EXPECT_EQ(to_text(parse_version(APP_VERSION)), "(1, 850)");
    // As fractions 100 is less than 850, so "1.100" is older than "1.85", unlike in schemes that
    // compare the parts as whole numbers.
    EXPECT_LT(parse_version("1.100"), parse_version("1.85"));
    EXPECT_LT(parse_version("1.85"), parse_version("1.9"));
    EXPECT_LT(parse_version("1.9"), parse_version("2.0"));
}

TEST(UpdateSettings, VersionAddressAndSignerComeFromTheBuild) {
    const std::string url = VERSION_URL;
    EXPECT_EQ(url.rfind("https://", 0), 0u) << url;
    EXPECT_TRUE(url.ends_with("/trovalen-version.json")) << url;
    EXPECT_EQ(url.find('/', 8), url.size() - std::string("/trovalen-version.json").size()) << url;
    EXPECT_FALSE(std::string(INSTALLER_SIGNER).empty());
    const UpdateSource defaults;
    EXPECT_EQ(defaults.version_url, url);
    EXPECT_EQ(defaults.expected_signer, INSTALLER_SIGNER);
    // The waits and limits are in milliseconds. Most tests below shorten some of them through
    // Site::source() or by hand, so the values the program really uses are checked only here.
    EXPECT_EQ(defaults.check_wait_ms, 8000);
    EXPECT_EQ(defaults.download_wait_ms, 60000);
    EXPECT_EQ(defaults.check_total_ms, 60000);
    EXPECT_EQ(defaults.download_floor_ms, 120000);
    EXPECT_EQ(defaults.download_min_rate, 32768u);
}

// ---------------------------------------------------------------------------------------------
// A site on the loopback interface: each path answered by a handler of the test.

class Site {
public:
    using Handler = std::function<void(HttpTestServer::Exchange&)>;

    Site()
        : _server([this](HttpTestServer::Exchange& exchange) {
              // A copy: a test may give the path a new answer while an old one is still sent.
              std::shared_ptr<const Handler> handler;
              {
                  // The lock covers the look-up alone. A handler may sleep or stall for seconds,
                  // and handle() must be able to change the routes meanwhile.
                  std::lock_guard lock(_mutex);
                  const auto it = _routes.find(exchange.path());
                  if (it != _routes.end()) {
                      handler = it->second;
                  }
              }
              if (handler) {
                  (*handler)(exchange);
              } else {
                  // Paths without a route get this answer; the test of "/missing" relies on it.
                  exchange.send(HttpTestServer::response(404, "not here"));
              }
          }) {}

    void serve(const std::string& path, const std::string& raw_response) {
        // The response is captured by value, because the handler runs on later requests, when the
        // caller's string may be gone.
        handle(path, [raw_response](HttpTestServer::Exchange& e) { e.send(raw_response); });
    }
    void handle(const std::string& path, Handler handler) {
        std::lock_guard lock(_mutex);
        // Replaces the pointer, not the handler behind it: a request that is still running the old
        // handler holds its own reference and finishes with it.
        _routes[path] = std::make_shared<const Handler>(std::move(handler));
    }
    std::string url(const std::string& path) const { return _server.url(path); }
    bool ok() const { return _server.ok(); }
    int requests() const { return _server.requests(); }

    // A source that points at this site, with waits for data of 1.5 s in place of 8 s and 60 s, so
    // that the tests with a stalled server end soon. The other limits and the expected signer keep
    // their defaults.
    UpdateSource source(const std::string& path = "/trovalen-version.json") const {
        UpdateSource s;
        s.version_url = url(path);
        s.check_wait_ms = 1500;
        s.download_wait_ms = 1500;
        return s;
    }

private:
    // Guards _routes, which the tests change while the server's handler reads it.
    std::mutex _mutex;
    std::map<std::string, std::shared_ptr<const Handler>> _routes;
    HttpTestServer _server;  // last: it stops before the routes go
};

// A server that sends piece every tenth of a second, for five seconds at most: far past the
// limits the tests set, and bounded, since a client may keep the connection open after it has
// given up (WinHTTP under Wine does), and the server waits for its handlers at its end.
void trickle(HttpTestServer::Exchange& exchange, std::string_view piece) {
    // A failed send ends the loop early, so a client that has closed its connection does not cost
    // the full five seconds.
    for (int i = 0; i < 50 && exchange.send(piece); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Takes the members without the outer braces, so that a test can join fragments with commas and
// compare against the same text.
std::string version_file(const std::string& members) {
    return HttpTestServer::response(200, "{" + members + "}");
}

TEST(UpdateCheck, VersionFilesAndTheirVerdicts) {
    Site site;
    ASSERT_TRUE(site.ok());
    const std::string url = "\"url\": \"https://example.org/Trovalen_Setup.exe\"";
    // A version must be newer before its form or its address matters, so the older ones fail with
    // "no update" although their url is good. A missing version counts as '0'. The bare number 1.9
    // is shown as '1.9' but parsed as (0, 0), since only a JSON string is read as a version.
    const struct {
        std::string body;
        bool newer;
        std::string error;  // the whole text, or its beginning when it ends with "*"
    } cases[] = {
        {"\"version\": \"1.9\", " + url, true, ""},
        {"\"version\": \"2.0\", " + url + ", \"release_notes\": \"Faster\", \"extra\": 1", true,
         ""},
        {"\"version\": \"v1.86\", " + url, true, ""},
        {"\"version\": \"1.100\", " + url, false,
         "no update: server='1.100' parsed=(1, 100) app=1.85 app_parsed=(1, 850)"},
        {"\"version\": \"1.85\", " + url, false,
         "no update: server='1.85' parsed=(1, 850) app=1.85 app_parsed=(1, 850)"},
        {"\"version\": \"1.7\", " + url, false,
         "no update: server='1.7' parsed=(1, 700) app=1.85 app_parsed=(1, 850)"},
        {url, false, "no update: server='0' parsed=(0, 0) app=1.85 app_parsed=(1, 850)"},
        {"\"version\": 1.9, " + url, false,
         "no update: server='1.9' parsed=(0, 0) app=1.85 app_parsed=(1, 850)"},
        // Newer, but not in a form to show or to download.
        {"\"version\": \"2.0.<a href='x'>click</a>\", " + url, false,
         "the version file's \"version\" is not a short version text"},
        {"\"version\": \"2.0.\\nforged line\", " + url, false,
         "the version file's \"version\" is not a short version text"},
        {"\"version\": \"2.0\", \"url\": \"http://example.org/Trovalen_Setup.exe\"", false,
         "the version file's \"url\" is not an https:// address"},
        {"\"version\": \"2.0\", \"url\": \"https://example.org/a b.exe\"", false,
         "the version file's \"url\" is not an https:// address"},
        {"\"version\": \"2.0\"", false, "the version file's \"url\" is not an https:// address"},
        {"\"version\": \"2.0\", \"url\": 5", false,
         "the version file's \"url\" is not an https:// address"},
    };
    for (const auto& c : cases) {
        // The same path gets a new answer on each round; both look-ups of the round then see this
        // body.
        site.serve("/trovalen-version.json", version_file(c.body));
        const UpdateCheckResult result = check_for_update_with_error(site.source());
        // Exactly one half of the result may be set. This is an ASSERT because the lines below
        // read one half or the other without looking again.
        ASSERT_NE(result.version_file.has_value(), result.error.has_value()) << c.body;
        EXPECT_EQ(result.version_file.has_value(), c.newer) << c.body << ": " << *result.error;
        if (c.newer) {
            EXPECT_EQ(*result.version_file, Json::parse("{" + c.body + "}"))
                << "the whole file is returned";
            // The short form makes a request of its own and drops the error, so a failure and the
            // lack of an update look the same to its caller.
            EXPECT_EQ(check_for_update(site.source()), result.version_file);
        } else {
            EXPECT_EQ(*result.error, c.error) << c.body;
            EXPECT_EQ(check_for_update(site.source()), std::nullopt);
        }
    }
}

// The offer takes the three texts the window shows; anything else in their place is no text.
TEST(UpdateOffer, TakesTheThreeTextsAndNothingElse) {
    // A member of another type gives an empty text and no exception: the number 2, an array and
    // null each end up as "". A file that is an array at the top gives three empty texts.
    const struct {
        const char* file;
        UpdateOffer expected;
    } cases[] = {
        {R"({"version": "2.0", "url": "https://h/i.exe", "release_notes": "New."})",
         {"2.0", "https://h/i.exe", "New."}},
        {R"({"version": "2.0", "url": "https://h/i.exe"})", {"2.0", "https://h/i.exe", ""}},
        {R"({"version": 2, "url": ["x"], "release_notes": null})", {"", "", ""}},
        {R"(["2.0"])", {"", "", ""}},
    };
    for (const auto& c : cases) {
        const UpdateOffer offer = update_offer(Json::parse(c.file));
        EXPECT_EQ(offer.version, c.expected.version) << c.file;
        EXPECT_EQ(offer.url, c.expected.url) << c.file;
        EXPECT_EQ(offer.notes, c.expected.notes) << c.file;
    }
}

TEST(UpdateCheck, TransportAndFormatFailuresAreTheErrorHalf) {
    Site site;
    ASSERT_TRUE(site.ok());
    site.serve("/not-json", HttpTestServer::response(200, "<html>maintenance</html>"));
    site.serve("/array", HttpTestServer::response(200, "[\"version\", \"2.0\"]"));
    site.serve("/empty", HttpTestServer::response(200, ""));
    // Three MiB of spaces before "{}" are still valid JSON, so the size is the only ground for
    // refusing this file.
    site.serve("/huge", HttpTestServer::response(200, std::string(3u << 20, ' ') + "{}"));
    site.serve("/moved", HttpTestServer::response(302, "", "Location: /target\r\n"));
    site.serve("/target", version_file("\"version\": \"1.9\", \"url\": \"https://example.org/i\""));
    // The body offers a newer version, so the check fails if the status is not looked at before
    // the content.
    site.serve("/broken", HttpTestServer::response(500, "{\"version\": \"9.0\"}"));
    // Promises 50 bytes, sends one and falls silent, so the client's wait for data runs out after
    // the 1.5 s of Site::source().
    site.handle("/stall", [](HttpTestServer::Exchange& e) {
        e.send("HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\n{");
        e.stall();
    });

    // Returns the error half for the path and records a failure if a version file came back with
    // it.
    const auto check = [&](const std::string& path) {
        const UpdateCheckResult result = check_for_update_with_error(site.source(path));
        EXPECT_FALSE(result.version_file.has_value()) << path;
        return result.error.value_or("");
    };
    EXPECT_EQ(check("/missing"), "HTTP status 404 for " + site.url("/missing"));
    EXPECT_EQ(check("/broken"), "HTTP status 500 for " + site.url("/broken"));
    EXPECT_NE(check("/not-json").find("parse error"), std::string::npos);
    EXPECT_NE(check("/empty").find("parse error"), std::string::npos);
    EXPECT_EQ(check("/array"), "the version file is not a JSON object");
    EXPECT_EQ(check("/huge"), std::make_error_code(std::errc::file_too_large).message());
    const std::string stalled = check("/stall");
    EXPECT_NE(stalled.find("timed out"), std::string::npos) << stalled;
    // Redirects are followed.
    EXPECT_TRUE(check_for_update_with_error(site.source("/moved")).version_file.has_value());

    // Nothing is expected to listen on port 1 of the loopback interface. The wording of a refused
    // connection depends on the system, so the error only has to be non-empty.
    UpdateSource nowhere;
    nowhere.version_url = "http://127.0.0.1:1/trovalen-version.json";
    const UpdateCheckResult refused = check_for_update_with_error(nowhere);
    EXPECT_FALSE(refused.version_file);
    EXPECT_FALSE(refused.error.value_or("").empty());
}

TEST(UpdateCheck, LogLineIsOneLineWithTheLocalTime) {
    // Built by hand, without a server: the line break and the bracketed date imitate the start of
    // a second log entry, which the escaping has to keep on the first line.
    UpdateCheckResult failed{std::nullopt, "no connection\r\n[2026-01-01] forged entry"};
    const std::string line = update_check_log_line(failed);
    ASSERT_GE(line.size(), 2u);
    EXPECT_TRUE(line.ends_with("\r\n"));
    // The closing line break is taken off first; any other CR or LF left in the body would split
    // the entry.
    const std::string body = line.substr(0, line.size() - 2);
    EXPECT_EQ(body.find_first_of("\r\n"), std::string::npos) << line;
    ASSERT_EQ(body.front(), '[');
    const std::size_t close = body.find(']');
    // The text between the brackets, without them, has to be a time that parse_iso can read back.
    EXPECT_TRUE(parse_iso(std::string_view(body).substr(1, close - 1)).has_value()) << body;
    // On Windows the escapes hold no backslash, which would read as a separator in a path.
    const std::string line_break =
        platform::NATIVE_PATH_STYLE == platform::PathStyle::windows ? "<U+000D><U+000A>" : "\\r\\n";
    EXPECT_EQ(body.substr(close), "] UPDATE CHECK: result=None error=no connection" + line_break +
                                      "[2026-01-01] forged entry");

    UpdateCheckResult found{Json::parse(R"({"version": "1.9", "release_notes": "a\nb"})"),
                            std::nullopt};
    const std::string found_line = update_check_log_line(found);
    // The line break in the notes is already the JSON escape \n in the dump, so it is logged in
    // that form on both systems. The search for ']' skips the time, which differs from run to run.
    EXPECT_EQ(found_line.substr(found_line.find(']')),
              "] UPDATE CHECK: result={\"version\":\"1.9\",\"release_notes\":\"a\\nb\"} "
              "error=None\r\n");
}

// A hostile server's version file: nested without end it is refused before it is parsed (the
// parser, and the log line's dump, would recurse once per level); accepted, only the members
// the program reads reach the log.
TEST(UpdateCheck, DeepFilesAreRefusedAndTheLogHoldsOnlyTheMembersRead) {
    Site site;
    ASSERT_TRUE(site.ok());
    const std::size_t levels = 100000;
    site.serve("/deep", HttpTestServer::response(200, R"({"version": "9.0", "x": )" +
                                                          std::string(levels, '[') +
                                                          std::string(levels, ']') + "}"));
    // The outer object is one level and the 98 arrays make it 99, just within the limit of 100
    // that the error for "/deep" names.
    std::string just_deep_enough = R"({"version": "9.0", "url": "https://example.org/i.exe", )";
    just_deep_enough += R"("x": )" + std::string(98, '[') + std::string(98, ']') + "}";
    site.serve("/99", HttpTestServer::response(200, just_deep_enough));
    site.serve("/extra",
               version_file(R"("token": "secret", "version": "9.0", "nested": {"a": [1, 2]}, )"
                            R"("url": "https://example.org/i.exe", "release_notes": ")" +
                            std::string(5000, 'n') + R"(", "size": 12)"));

    const UpdateCheckResult deep = check_for_update_with_error(site.source("/deep"));
    EXPECT_FALSE(deep.version_file);
    EXPECT_NE(deep.error.value_or("").find("nested deeper than 100 levels"), std::string::npos)
        << deep.error.value_or("");
    // The refused file has more than 200000 characters; the bound shows that the error does not
    // carry its content into the log.
    EXPECT_LT(update_check_log_line(deep).size(), 400u);

    EXPECT_TRUE(check_for_update_with_error(site.source("/99")).version_file.has_value());

    const UpdateCheckResult extra = check_for_update_with_error(site.source("/extra"));
    ASSERT_TRUE(extra.version_file) << extra.error.value_or("");
    const std::string line = update_check_log_line(extra);
    // Skips the seven characters of "result=", so the searches below cover what was logged of the
    // file and not the time before it.
    const std::string result = line.substr(line.find("result=") + 7);
    EXPECT_EQ(result.find("secret"), std::string::npos) << line;
    EXPECT_EQ(result.find("nested"), std::string::npos) << line;
    EXPECT_EQ(result.find("size"), std::string::npos) << line;
    // The 5000 characters of release notes are cut to 500 and an ellipsis. rfind with position 0
    // can only match at the start, so the members must come in just this order with nothing
    // between them.
    EXPECT_EQ(result.rfind(R"({"version":"9.0","url":"https://example.org/i.exe",)"
                           R"("release_notes":")" +
                               std::string(500, 'n') + "\u2026\"} error=None",
                           0),
              0u)
        << line;
}

// A server that keeps sending one byte now and then never lets a wait for data run out; the
// look-up's overall limit ends it all the same, and says so in its error (the log line).
TEST(UpdateCheck, OverallLimitEndsATricklingServer) {
    Site site;
    ASSERT_TRUE(site.ok());
    site.handle("/trickle", [](HttpTestServer::Exchange& e) {
        // Announces 100000 bytes, of which at most 51 ever come: the brace and fifty spaces. The
        // response cannot complete within the test.
        e.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n{");
        trickle(e, " ");
    });
    UpdateSource source = site.source("/trickle");
    // The gaps of about 100 ms between bytes stay well under the wait of 1500 ms, so only this
    // total can end the look-up. The error gives whole seconds, and 700 ms appears there as 1 s.
    source.check_total_ms = 700;
    const UpdateCheckResult result = check_for_update_with_error(source);
    EXPECT_FALSE(result.version_file);
    EXPECT_EQ(result.error.value_or(""), "the update check took longer than its limit of 1 s");
}

// ---------------------------------------------------------------------------------------------
// Downloads

struct Outcome {
    // One pair of bytes written and announced total for each progress call, in the order of the
    // calls.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    std::shared_ptr<VerifiedInstaller> installer;
    std::vector<std::string> errors;
    // A count and not a flag, so that a second call would show.
    int done_calls = 0;
};

// Runs one download and gathers what its callbacks report. They hold references to locals of this
// function, so download_installer may not call them after it has returned. cancel_when sees the
// outcome with the current progress step already added; when it returns true the cancel flag is
// set from inside the callback.
Outcome download(const std::string& url, const UpdateSource& source,
                 const std::function<bool(const Outcome&)>& cancel_when = {}) {
    Outcome outcome;
    std::atomic<bool> cancel{false};
    download_installer(
        url,
        [&](std::uint64_t written, std::uint64_t total) {
            outcome.progress.emplace_back(written, total);
            if (cancel_when && cancel_when(outcome)) {
                cancel = true;
            }
        },
        [&](std::shared_ptr<VerifiedInstaller> installer) {
            ++outcome.done_calls;
            outcome.installer = std::move(installer);
        },
        [&](const std::string& error) { outcome.errors.push_back(error); }, cancel, source);
    return outcome;
}

// An unsigned body of the given size that begins with "MZ" and goes on with a cycle of 23 letters:
// index 2 gives 'c' and index 23 gives 'a' again. A size below 2 still yields the two first
// letters.
std::string installer_bytes(std::size_t size) {
    std::string body = "MZ";
    for (std::size_t i = body.size(); i < size; ++i) {
        body += static_cast<char>('a' + i % 23);
    }
    return body;
}

TEST(InstallerDownload, FailuresCallOnErrorOnceAndLeaveNoFile) {
    Site site;
    ASSERT_TRUE(site.ok());
    const std::string body = installer_bytes(300000);
    site.serve("/unsigned.exe", HttpTestServer::response(200, body));
    site.serve("/no-length.exe", HttpTestServer::response_without_length(200, body));
    site.serve("/forbidden.exe", HttpTestServer::response(403, "no"));
    // Ends the connection at half of the announced length. The error has to name both numbers, so
    // a short file does not get as far as the signature check.
    site.handle("/cut.exe", [&](HttpTestServer::Exchange& e) {
        e.send("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\nConnection: close\r\n\r\n");
        e.send(body.substr(0, 150000));
    });
    site.handle("/stalled.exe", [&](HttpTestServer::Exchange& e) {
        e.send("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\nConnection: close\r\n\r\n");
        e.send(body.substr(0, 100000));
        e.stall();
    });
    // This length is not a number and the next one is negative. How each is treated is left to the
    // HTTP library, so the test asks only for one error, no installer and no file.
    site.serve("/letters.exe",
               "HTTP/1.1 200 OK\r\nContent-Length: 12ab\r\nConnection: close\r\n"
               "\r\n" +
                   body.substr(0, 12));
    site.serve("/negative.exe",
               "HTTP/1.1 200 OK\r\nContent-Length: -5\r\nConnection: close\r\n"
               "\r\n" +
                   body.substr(0, 12));

    UpdateSource source = site.source();
    // A snapshot to compare with, since files of other runs may lie in the same folder; the tests
    // look for a change and not for an empty list.
    const std::set<std::string> before = update_files();
    const auto check = [&](const std::string& path, const UpdateSource& with) {
        const Outcome outcome = download(site.url(path), with);
        EXPECT_EQ(outcome.done_calls, 0) << path;
        EXPECT_EQ(outcome.errors.size(), 1u) << path;
        EXPECT_EQ(update_files(), before) << path << ": a file was left behind";
        return outcome;
    };

    // An installer without a valid signature is refused after the whole download.
    const Outcome unsigned_file = check("/unsigned.exe", source);
    ASSERT_FALSE(unsigned_file.progress.empty());
    EXPECT_EQ(unsigned_file.progress.back(),
              std::make_pair(std::uint64_t{300000}, std::uint64_t{300000}));
    for (const auto& [written, total] : unsigned_file.progress) {
        EXPECT_LE(written, total);
    }
    // Only the beginning is compared, because the reason that follows comes from the system's own
    // signature check.
    EXPECT_EQ(unsigned_file.errors.at(0).rfind("The installer's signature was not accepted: ", 0),
              0u)
        << unsigned_file.errors.at(0);

    // Without a length every total is 0; the signature is still checked.
    const Outcome no_length = check("/no-length.exe", source);
    ASSERT_FALSE(no_length.progress.empty());
    for (const auto& step : no_length.progress) {
        EXPECT_EQ(step.second, 0u);
    }
    EXPECT_EQ(no_length.progress.back().first, 300000u);

    const Outcome forbidden = check("/forbidden.exe", source);
    // The body of an error response is not treated as download data, so no progress is reported
    // for it.
    EXPECT_TRUE(forbidden.progress.empty());
    EXPECT_EQ(forbidden.errors.at(0), "HTTP status 403 for " + site.url("/forbidden.exe"));

    const Outcome cut = check("/cut.exe", source);
    EXPECT_EQ(cut.errors.at(0), "Download incomplete: 150000 of 300000");

    const Outcome stalled = check("/stalled.exe", source);
    EXPECT_NE(stalled.errors.at(0).find("timed out"), std::string::npos) << stalled.errors.at(0);

    check("/letters.exe", source);
    check("/negative.exe", source);

    // Beyond the size limit: a stated length is refused before any byte is written, a
    // download without one stops at the limit.
    UpdateSource small = source;
    // The same 300000 byte body is now three times the limit. "/unsigned.exe" states its length
    // and can be refused from the head, while "/no-length.exe" has to be counted as it arrives.
    small.max_installer_bytes = 100000;
    const Outcome too_long = check("/unsigned.exe", small);
    EXPECT_TRUE(too_long.progress.empty());
    const Outcome endless = check("/no-length.exe", small);
    // The chunk that would cross the limit is not reported as written, so the last progress stays
    // at or below 100000.
    EXPECT_LE(endless.progress.back().first, 100000u);
    EXPECT_EQ(endless.errors.at(0), "The download is larger than the limit of 100000 bytes");
}

TEST(InstallerDownload, CancelStopsAtTheNextChunkSilentlyAndRemovesTheFile) {
    Site site;
    ASSERT_TRUE(site.ok());
    // Four MiB are at least 64 chunks of 64 KiB, so a cancel at the second progress call comes
    // long before the end.
    const std::string body = installer_bytes(4u << 20);
    site.serve("/big.exe", HttpTestServer::response(200, body));
    const std::set<std::string> before = update_files();
    std::size_t seen_when_cancelled = 0;
    const Outcome outcome =
        download(site.url("/big.exe"), site.source(), [&](const Outcome& so_far) {
            if (so_far.progress.size() == 2) {
                seen_when_cancelled = so_far.progress.size();
                // Shows that the file exists in mid-download; without this the final comparison
                // would also pass if update_files() never saw the download's file.
                EXPECT_NE(update_files(), before) << "the download has its file";
                return true;
            }
            return false;
        });
    EXPECT_EQ(seen_when_cancelled, 2u);
    EXPECT_EQ(outcome.progress.size(), 2u) << "no progress after the cancel";
    for (const auto& step : outcome.progress) {
        // Two chunks of 65536 bytes make 131072, the most that can have been written by the second
        // call.
        EXPECT_LE(step.first, 2u * 65536u) << "chunks of at most 64 KiB";
    }
    // A cancel is neither success nor failure: no callback tells of it, and the caller learns of
    // it only by the return of the call.
    EXPECT_EQ(outcome.done_calls, 0);
    EXPECT_TRUE(outcome.errors.empty());
    EXPECT_EQ(update_files(), before);
}

// A cancel also ends a download whose server has gone quiet, without waiting for the server.
TEST(InstallerDownload, CancelEndsAStalledDownload) {
    HttpTestServer server([](HttpTestServer::Exchange& e) {
        e.send("HTTP/1.1 200 OK\r\nContent-Length: 300000\r\nConnection: close\r\n\r\nMZ12");
        e.stall();
    });
    ASSERT_TRUE(server.ok());
    UpdateSource source;
    source.download_wait_ms = 0;  // the server alone would keep it waiting for ever
    std::atomic<bool> cancel{false};
    std::thread canceller;
    std::string file;
    int calls = 0;
    // Leftovers of an earlier, interrupted test run may lie in the temporary folder too.
    const std::set<std::string> before = update_files();
    download_installer(
        server.url("/quiet.exe"),
        [&](std::uint64_t, std::uint64_t) {
            ++calls;
            // The download's own file is the name that was not in the earlier list. It is noted
            // here because the name is gone once the download has ended.
            for (const std::string& name : update_files()) {
                if (before.count(name) == 0) {
                    file = platform::join_path(platform::temp_dir(), name);
                }
            }
            // The flag is set from a second thread so that the cancel can arrive while the
            // download is already waiting on the silent server. The four bytes are expected in one
            // chunk: a second call would assign over a thread not yet joined, which ends the
            // program.
            canceller = std::thread([&] { cancel = true; });
        },
        [&](std::shared_ptr<VerifiedInstaller>) { ++calls; }, [&](const std::string&) { ++calls; },
        cancel, source);
    // The thread exists only if the progress callback ran, and it must be joined before cancel and
    // the thread object leave the scope.
    canceller.join();
    // All three callbacks share the counter, so 1 also means that neither success nor an error was
    // reported.
    EXPECT_EQ(calls, 1);  // one chunk, then nothing
    ASSERT_FALSE(file.empty());
    EXPECT_FALSE(platform::exists(file)) << "the download's folder is gone";
}

TEST(InstallerDownload, OverallLimitFollowsTheAnnouncedLengthWithAFloor) {
    UpdateSource source;
    source.download_floor_ms = 120000;
    source.download_min_rate = 32768;
    source.max_installer_bytes = 1ull << 30;
    // The limit is the floor plus the time the length takes at the lowest rate. 3276800 bytes at
    // 32768 a second take 100 s, so 120000 + 100000 gives 220000. One byte adds less than a
    // millisecond and leaves the floor. With length 0 the largest size, 2^30 bytes, counts and
    // adds 32768 s.
    const struct {
        std::uint64_t length;
        int expected_ms;
    } cases[] = {
        {1, 120000},
        {32768, 121000},
        {3276800, 220000},
        {0, 120000 + 32768 * 1000},  // no length: as long as the largest installer may take
    };
    for (const auto& c : cases) {
        EXPECT_EQ(download_limit_ms(source, c.length), c.expected_ms) << c.length;
    }
    // 2^62 bytes at one byte a second are far more milliseconds than an int can hold; the result
    // stops at the largest int and does not overflow into a negative limit.
    source.download_min_rate = 1;
    source.max_installer_bytes = 1ull << 62;
    EXPECT_EQ(download_limit_ms(source, 0), std::numeric_limits<int>::max());
    source.download_min_rate = 0;
    // A rate of 0 must not lead to a division by zero: the five bytes add 5 s to the floor of 120
    // s.
    EXPECT_EQ(download_limit_ms(source, 5), 125000);  // no rate is taken as one byte a second
}

// Past its overall limit a download that trickles ends with an error saying so, and leaves no
// file; the head is bounded by the floor too.
TEST(InstallerDownload, OverallLimitEndsATricklingDownload) {
    Site site;
    ASSERT_TRUE(site.ok());
    site.handle("/trickle.exe", [](HttpTestServer::Exchange& e) {
        e.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\nMZ");
        trickle(e, "z");
    });
    // Header lines without the blank line that closes a head, so the client does not learn a
    // length and only the floor can bound its wait.
    site.handle("/slow-head.exe", [](HttpTestServer::Exchange& e) {
        e.send("HTTP/1.1 200 OK\r\n");
        trickle(e, "X-Pad: 1\r\n");
    });
    UpdateSource source = site.source();
    source.download_floor_ms = 700;
    // At 2^30 bytes a second the announced 1000000 bytes add less than a millisecond, so the limit
    // for "/trickle.exe" stays at the floor of 700 ms.
    source.download_min_rate = 1u << 30;
    const std::set<std::string> before = update_files();
    const Outcome trickled = download(site.url("/trickle.exe"), source);
    EXPECT_EQ(trickled.done_calls, 0);
    ASSERT_EQ(trickled.errors.size(), 1u);
    // The message goes on with the bytes received so far, which depend on timing, so the test
    // compares the parts before and after that number.
    EXPECT_EQ(trickled.errors[0].rfind("The download took longer than its limit of 1 s (", 0), 0u)
        << trickled.errors[0];
    EXPECT_NE(trickled.errors[0].find(" of 1000000 bytes in)"), std::string::npos)
        << trickled.errors[0];
    const Outcome slow_head = download(site.url("/slow-head.exe"), source);
    ASSERT_EQ(slow_head.errors.size(), 1u);
    EXPECT_EQ(slow_head.errors[0].rfind("The download took longer than its limit of 1 s", 0), 0u)
        << slow_head.errors[0];
    EXPECT_EQ(update_files(), before);

    // A download error can hold text from outside as well, so its log line escapes line breaks in
    // the same way as that of the update check.
    const std::string line = update_download_log_line("a\r\nb");
    const std::string line_break =
        platform::NATIVE_PATH_STYLE == platform::PathStyle::windows ? "<U+000D><U+000A>" : "\\r\\n";
    EXPECT_EQ(line.substr(line.find(']')), "] UPDATE DOWNLOAD: error=a" + line_break + "b\r\n");
}

// A program signed by a publisher whose root no system trusts (the Wine runner makes one with
// osslsigncode); the download refuses it and leaves nothing behind. On POSIX the signed cases
// have tests of their own, with a root made for them.
TEST(InstallerDownload, UntrustedSignatureIsRefused) {
    const char* fixture = std::getenv("TROVALEN_SIGNED_FIXTURE");
    // An unset and an empty variable both mean that there is no signed program. GTEST_SKIP leaves
    // the test at once, so the path below is not built from a null pointer.
    if (!fixture || !*fixture) {
        GTEST_SKIP() << "no signed program at hand";
    }
    Site site;
    ASSERT_TRUE(site.ok());
    const std::string signed_program = test::read_file(test::from_utf8(fixture) / "signed.exe");
    site.serve("/signed.exe", HttpTestServer::response(200, signed_program));
    UpdateSource source = site.source();
    // Replaces the default signer with a name that the error must then contain, so the message
    // tells whose signature was expected.
    source.expected_signer = "Trovalen Test Publisher";
    const std::set<std::string> before = update_files();
    const Outcome outcome = download(site.url("/signed.exe"), source);
    EXPECT_EQ(outcome.done_calls, 0);
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_NE(outcome.errors[0].find("Trovalen Test Publisher"), std::string::npos)
        << outcome.errors[0];
    EXPECT_EQ(update_files(), before);
}

}  // namespace
}  // namespace trovalen
