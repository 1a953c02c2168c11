// trovalen-cli verify of a source file it may not read: reported with the system's reason, the
// other files still compared, exit status 4. Root reads everything, so as root the program runs
// as the unprivileged user "nobody".
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "test_support.h"

namespace trovalen {
namespace {

using namespace test;

// A path as the program prints it.
std::string native(const std::string& path) {
    return platform::normalize_path(path);
}

TEST(CliVerifyPosix, AnUnreadableSourceFileIsReportedAndTheRestCompared) {
    const char* program = std::getenv("TROVALEN_CLI");
    if (program == nullptr) {
        GTEST_SKIP() << "TROVALEN_CLI is not set";
    }
    const bool root = running_as_root();
    if (root && ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "running as another user needs setpriv";
    }
    TempDir tmp;
    write_file(tmp.path() / "src" / "a.txt", "alpha");
    write_file(tmp.path() / "src" / "secret.txt", "hidden");
    write_file(tmp.path() / "dest" / "a.txt", "alpha", get_mtime(tmp.path() / "src" / "a.txt"));
    write_file(tmp.path() / "dest" / "secret.txt", "hidden",
               get_mtime(tmp.path() / "src" / "secret.txt"));
    // The unprivileged program's own home, and room for its log and the run lock.
    fs::create_directories(tmp.path() / "home");
    for (const char* folder : {"", "home", "dest"}) {
        fs::permissions(tmp.path() / folder, fs::perms::all);
    }
    fs::permissions(tmp.path() / "src" / "secret.txt", fs::perms::none);

    std::vector<std::string> args = {"verify",        "--source", tmp.str("src"),       "--dest",
                                     tmp.str("dest"), "--log",    tmp.str("verify.log")};
    std::string runner = program;
    if (root) {
        args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "env",
                                   "HOME=" + tmp.str("home"), program});
        runner = "/usr/bin/setpriv";
    }
    platform::ProcessResult result;
    ASSERT_FALSE(platform::run_process(runner, args, result));
    fs::permissions(tmp.path() / "src" / "secret.txt", fs::perms::owner_all);
    EXPECT_EQ(result.exit_code, 4) << result.output;
    EXPECT_NE(result.output.find("could not be read: " + native(tmp.str("src/secret.txt"))),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("Permission denied"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("1 files match, 0 differ in content, 0 missing, 0 out of date, "
                                 "1 unreadable"),
              std::string::npos)
        << result.output;
}

}  // namespace
}  // namespace trovalen
