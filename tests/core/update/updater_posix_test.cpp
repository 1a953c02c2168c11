// The update path with real signatures and real TLS on POSIX: installers signed with
// osslsigncode by certificate authorities made for the test, and the version file fetched over
// HTTPS from an OpenSSL test server whose certificate that authority issued.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/update/updater.h"
#include "http_test_server.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "signing_fixture_posix.h"
#include "test_support.h"

namespace trovalen {
namespace {

using test::HttpTestServer;
using test::TempDir;

// Takes the stem of a fixture certificate, so "other_root" reads other_root.crt. Fields not set
// here keep their defaults, including the expected signer.
UpdateSource trusting(const std::string& root) {
    UpdateSource source;
    source.signature.ca_file = test::SigningFixture::get().str(root + ".crt");
    source.download_wait_ms = 5000;
    return source;
}

// Errors are kept as a list so that a test can tell one report from several.
struct Outcome {
    std::shared_ptr<VerifiedInstaller> installer;
    std::vector<std::string> errors;
};

// The callbacks write into locals by reference, so this relies on download_installer making its
// calls before it returns. The cancel flag stays false throughout.
Outcome download(const std::string& url, const UpdateSource& source) {
    Outcome outcome;
    std::atomic<bool> cancel{false};
    download_installer(
        url, [](std::uint64_t, std::uint64_t) {},
        [&](std::shared_ptr<VerifiedInstaller> installer) { outcome.installer = installer; },
        [&](const std::string& error) { outcome.errors.push_back(error); }, cancel, source);
    return outcome;
}

bool is_update_name(const std::string& name) {
    // Searching backwards from position 0 can match only at the start, which makes rfind a prefix
    // test. The part between prefix and extension is left free.
    return name.rfind("Trovalen_update_", 0) == 0 && name.ends_with(".exe");
}

TEST(SignedInstaller, AcceptedFromTheExpectedSignerInAPrivateFolderAndHeldUntilDropped) {
    NEED_SIGNING_FIXTURE();
    HttpTestServer server([](HttpTestServer::Exchange& e) {
        e.send(HttpTestServer::response(200, test::SigningFixture::get().bytes("good.exe")));
    });
    ASSERT_TRUE(server.ok());
    Outcome outcome = download(server.url("/good.exe"), trusting("root"));
    // The message is evaluated only when the assertion fails, so at(0) is not reached on an empty
    // list.
    ASSERT_TRUE(outcome.errors.empty()) << outcome.errors.at(0);
    ASSERT_TRUE(outcome.installer);
    const std::string path = outcome.installer->path();
    EXPECT_TRUE(is_update_name(platform::file_name(path))) << path;
    EXPECT_EQ(test::read_file(test::from_utf8(path)),
              test::SigningFixture::get().bytes("good.exe"));
    // Its folder is the user's alone, inside the temporary folder.
    const std::string folder = platform::parent_path(path);
    EXPECT_EQ(platform::parent_path(folder), platform::normalize_path(platform::temp_dir()));
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask keeps the setuid, setgid and sticky bits too, so equality means full access for the
    // owner and no other bit set.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A Windows program does not start here: the failure is reported, and the file is kept for
    // as long as its owner holds it.
    const std::error_code launched = launch_installer(*outcome.installer);
    EXPECT_TRUE(launched);
    EXPECT_TRUE(platform::exists(path));
    // Giving up this reference is what removes the file and its folder; the failed launch above
    // did not.
    outcome.installer.reset();
    EXPECT_FALSE(platform::exists(path));
    EXPECT_FALSE(platform::exists(folder));
}

TEST(SignedInstaller, AFileSwappedInAfterTheCheckIsNotStarted) {
    NEED_SIGNING_FIXTURE();
    HttpTestServer server([](HttpTestServer::Exchange& e) {
        e.send(HttpTestServer::response(200, test::SigningFixture::get().bytes("good.exe")));
    });
    ASSERT_TRUE(server.ok());
    Outcome outcome = download(server.url("/good.exe"), trusting("root"));
    ASSERT_TRUE(outcome.installer);
    // A script that would leave a mark if it were started in the installer's place.
    const std::string path = outcome.installer->path();
    const std::string mark = path + ".started";
    // Written beside the installer and then renamed over it, so the path leads to a different
    // file, not to the checked file with changed bytes.
    test::write_file(test::from_utf8(path + ".new"), "#!/bin/sh\ntouch '" + mark + "'\n");
    ::chmod((path + ".new").c_str(), 0700);
    ASSERT_FALSE(platform::rename_replace(path + ".new", path));
    // The exact error matters. The script was made executable, so permission_denied cannot stem
    // from a missing execute bit and has to be the refusal itself.
    EXPECT_EQ(launch_installer(*outcome.installer), std::errc::permission_denied);
    ::usleep(200000);
    // The pause before this gives a script that did start time to leave its mark; without it the
    // absence would prove little.
    EXPECT_FALSE(platform::exists(mark));
}

TEST(SignedInstaller, OtherSignersAndOtherRootsAreRefusedAndDeleted) {
    NEED_SIGNING_FIXTURE();
    HttpTestServer server([](HttpTestServer::Exchange& e) {
        // Drops the leading slash, so "/good.exe" serves the fixture file "good.exe".
        const std::string name = e.path().substr(1);
        e.send(HttpTestServer::response(200, test::SigningFixture::get().bytes(name)));
    });
    ASSERT_TRUE(server.ok());
    // The accepted combination is good.exe, root and INSTALLER_SIGNER; each row changes one part
    // of it.
    const struct {
        std::string file;
        std::string root;
        std::string signer;
    } cases[] = {
        {"stranger.exe", "root", INSTALLER_SIGNER},    // trusted root, another name
        {"good.exe", "other_root", INSTALLER_SIGNER},  // right name, untrusted root
        {"program.exe", "root", INSTALLER_SIGNER},     // not signed at all
        {"good.exe", "root", "Somebody"},              // a build expecting another signer
    };
    for (const auto& c : cases) {
        UpdateSource source = trusting(c.root);
        source.expected_signer = c.signer;
        const Outcome outcome = download(server.url("/" + c.file), source);
        EXPECT_FALSE(outcome.installer) << c.file << " / " << c.root;
        ASSERT_EQ(outcome.errors.size(), 1u) << c.file;
        // The prefix shows that the signature check refused the file, and that the download itself
        // had not failed. The reason after it may vary.
        EXPECT_EQ(outcome.errors[0].rfind("The installer's signature was not accepted: ", 0), 0u)
            << outcome.errors[0];
        // Looked at within the loop, so a leftover is reported at the case that made it.
        std::vector<platform::DirEntry> left;
        (void)platform::list_directory(platform::temp_dir(), left);
        for (const auto& entry : left) {
            EXPECT_NE(entry.name.rfind("Trovalen_update_", 0), 0u) << entry.name;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// HTTPS: openssl s_server -HTTP answers each request with the file of that name, which holds a
// whole HTTP response.

class TlsServer {
public:
    // Another process can take the port between free_port closing it and the child binding it, so
    // each attempt picks a new one. Failure does not throw: callers must check up() before using
    // url().
    explicit TlsServer(const TempDir& pages) {
        for (int attempt = 0; attempt < 5 && !_up; ++attempt) {
            _port = free_port();
            start(pages);
        }
    }
    ~TlsServer() { stop(); }
    bool up() const { return _up; }
    std::string url(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(_port) + path;
    }

private:
    // A loopback port nobody listens on: bound once, then closed.
    static int free_port() {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        // The port stays zero, which lets the kernel choose a free one; getsockname then tells
        // which.
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                           ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
        ::close(s);
        return bound ? ntohs(addr.sin_port) : 0;
    }
    // Forks the server and waits until it accepts connections. On return either _up is true and
    // _pid is the running child, or the child is gone and _pid is -1.
    void start(const TempDir& pages) {
        _pid = ::fork();
        if (_pid == 0) {
            // Keeps the server's output out of the test log and its input away from the test's
            // terminal.
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            // The server looks up requested names relative to its working directory, so this
            // decides which pages it serves. Failures leave through _exit, which skips the exit
            // handlers and buffered output copied from the parent.
            if (::chdir(pages.str().c_str()) != 0) {
                ::_exit(126);
            }
            const std::string accept = "127.0.0.1:" + std::to_string(_port);
            const std::string cert = test::SigningFixture::get().str("tls.crt");
            const std::string key = test::SigningFixture::get().str("tls.key");
            ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert",
                     cert.c_str(), "-key", key.c_str(), "-HTTP", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // 300 rounds with 10 ms of sleep allow about three seconds for the start.
        for (int i = 0; i < 300 && !_up; ++i) {
            int status = 0;
            // With WNOHANG the call returns 0 while the child runs. It comes before the connect
            // because whoever holds the port instead would accept a connection too.
            if (::waitpid(_pid, &status, WNOHANG) == _pid) {
                // The child has been reaped and its number may be reused, so stop() must not
                // signal it.
                _pid = -1;
                return;  // the port was taken: try another
            }
            const int c = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(_port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // An accepted TCP connection is taken as ready; no TLS handshake is tried here.
            _up = ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            ::close(c);
            if (!_up) {
                ::usleep(10000);
            }
        }
        // A child that runs but never answered is ended here, before the next attempt overwrites
        // _pid.
        if (!_up) {
            stop();
        }
    }
    void stop() {
        // The guard matters: kill with -1 would signal every process the user may signal. It also
        // makes a second call harmless, as from the destructor after a failed start.
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            ::waitpid(_pid, nullptr, 0);
            _pid = -1;
        }
    }

    pid_t _pid = -1;
    int _port = 0;
    bool _up = false;
};

TEST(UpdateCheckOverHttps, TrustedCertificateNoDowngradeAndNoStrangers) {
    NEED_SIGNING_FIXTURE();
    // This answer would pass for a newer version, so following the redirect to it would show up as
    // a found version file.
    HttpTestServer plain([](HttpTestServer::Exchange& e) {
        e.send(HttpTestServer::response(
            200, R"({"version": "9.0", "url": "https://example.org/i.exe"})"));
    });
    ASSERT_TRUE(plain.ok());
    TempDir pages;
    const std::string file =
        R"({"version": "1.90", "url": "https://example.org/Trovalen_Setup.exe"})";
    // The page's file name is the URL path without its slash, and its content carries status line
    // and headers as well as the body.
    test::write_file(pages.path() / "trovalen-version.json", HttpTestServer::response(200, file));
    test::write_file(
        pages.path() / "down",
        HttpTestServer::response(302, "", "Location: " + plain.url("/v.json") + "\r\n"));
    test::write_file(pages.path() / "across",
                     HttpTestServer::response(302, "", "Location: /trovalen-version.json\r\n"));
    // Declared after pages, so it is destroyed first and the child is stopped before its working
    // directory goes.
    TlsServer server(pages);
    ASSERT_TRUE(server.up()) << "the test TLS server did not start";

    UpdateSource source;
    source.tls_ca_file = test::SigningFixture::get().str("root.crt");
    source.version_url = server.url("/trovalen-version.json");
    const UpdateCheckResult found = check_for_update_with_error(source);
    ASSERT_TRUE(found.version_file) << found.error.value_or("");
    EXPECT_EQ(*found.version_file, Json::parse(file));

    source.version_url = server.url("/across");
    // Shows that redirects within https are followed, so the refusal of "/down" below is not a
    // refusal of redirects as such.
    EXPECT_TRUE(check_for_update_with_error(source).version_file);

    // From https never down to http, whatever the plain server would say.
    source.version_url = server.url("/down");
    const UpdateCheckResult downgraded = check_for_update_with_error(source);
    EXPECT_FALSE(downgraded.version_file);
    // No request at all: the redirect was dropped before connecting, not fetched and then
    // discarded.
    EXPECT_EQ(plain.requests(), 0);

    // Without the test root, the server's certificate is nobody's.
    UpdateSource system_roots;
    // The same URL succeeded above, so the trusted root is the only thing that differs.
    system_roots.version_url = server.url("/trovalen-version.json");
    const UpdateCheckResult untrusted = check_for_update_with_error(system_roots);
    EXPECT_FALSE(untrusted.version_file);
    // A missing error and an empty one both fail here: the refusal has to come with a message.
    EXPECT_FALSE(untrusted.error.value_or("").empty());
}

}  // namespace
}  // namespace trovalen
