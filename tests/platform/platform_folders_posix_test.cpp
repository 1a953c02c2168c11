// Folder operations on POSIX systems: creating, renaming and deleting.
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "platform/network.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/signature.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace trovalen::platform {
namespace {

using test::TempDir;

TEST(PosixFiles, CreateDirectories) {
    TempDir tmp;
    // Makes all three levels in one call.
    EXPECT_FALSE(create_directories(tmp.str("a/b/c")));
    EXPECT_TRUE(is_directory(tmp.str("a/b/c")));
    EXPECT_FALSE(create_directories(tmp.str("a/b/c"))) << "an existing folder is fine";
    // A trailing slash must not count as one more, nameless folder to create.
    EXPECT_FALSE(create_directories(tmp.str("a/b/c/")));
    test::write_file(tmp.path() / "file", "x");
    // The name exists, but as a regular file; only an existing folder counts as success. Below a
    // file nothing can be created either.
    EXPECT_TRUE(create_directories(tmp.str("file")));
    EXPECT_TRUE(create_directories(tmp.str("file/below")));
}

TEST(PosixFiles, Renames) {
    TempDir tmp;
    test::write_file(tmp.path() / "a", "A");
    test::write_file(tmp.path() / "b", "B");
    // The refusal must leave both files as they were, which the two reads below check.
    EXPECT_EQ(rename_no_replace(tmp.str("a"), tmp.str("b")), std::errc::file_exists);
    EXPECT_EQ(test::read_file(tmp.path() / "a"), "A");
    EXPECT_EQ(test::read_file(tmp.path() / "b"), "B");

    EXPECT_FALSE(rename_no_replace(tmp.str("a"), tmp.str("c")));
    EXPECT_FALSE(exists(tmp.str("a")));
    EXPECT_EQ(test::read_file(tmp.path() / "c"), "A");

    // The same kind of collision as above, but this call may replace: "b" takes the content of
    // "c", and the name "c" is gone.
    EXPECT_FALSE(rename_replace(tmp.str("c"), tmp.str("b")));
    EXPECT_EQ(test::read_file(tmp.path() / "b"), "A");
    EXPECT_FALSE(exists(tmp.str("c")));
    // The source was moved away by the call before, so it is now missing.
    EXPECT_EQ(rename_replace(tmp.str("c"), tmp.str("b")), std::errc::no_such_file_or_directory);
}

TEST(PosixFiles, RenameFoldersWithoutReplacing) {
    TempDir tmp;
    test::write_file(tmp.path() / "a" / "in_a", "A");
    test::write_file(tmp.path() / "b" / "in_b", "B");
    EXPECT_EQ(rename_no_replace(tmp.str("a"), tmp.str("b")), std::errc::file_exists);
    EXPECT_TRUE(exists(tmp.str("b/in_b")));
    // A plain POSIX rename replaces an empty folder without an error, so this case shows whether
    // the call really refuses every existing target.
    ASSERT_FALSE(create_directories(tmp.str("empty")));
    EXPECT_EQ(rename_no_replace(tmp.str("a"), tmp.str("empty")), std::errc::file_exists)
        << "even an empty folder is not replaced";
    // The two refusals left "a" in place, so it can still move to a free name, with its content.
    EXPECT_FALSE(rename_no_replace(tmp.str("a"), tmp.str("c")));
    EXPECT_EQ(test::read_file(tmp.path() / "c" / "in_a"), "A");
}

TEST(PosixFiles, DeleteOutcomes) {
    TempDir tmp;
    test::write_file(tmp.path() / "f", "x");
    EXPECT_EQ(delete_file(tmp.str("f")).result, DeleteResult::deleted);
    EXPECT_FALSE(exists(tmp.str("f")));
    // A missing file has a result of its own, apart from failed, so that callers can tell the two
    // apart; the system's error is passed on as well.
    const DeleteOutcome missing = delete_file(tmp.str("f"));
    EXPECT_EQ(missing.result, DeleteResult::not_found);
    EXPECT_EQ(missing.error, std::errc::no_such_file_or_directory);
    std::filesystem::create_directory(tmp.path() / "dir");
    // This call deletes no folder, not even an empty one.
    EXPECT_EQ(delete_file(tmp.str("dir")).result, DeleteResult::failed);
    // Gives nothing back to check; the call only has to return normally for a name that does not
    // exist.
    remove_quietly(tmp.str("never-there"));
}

// The names of one folder deleted through the open folder: files and links (never what a link
// points at) go, a name already gone is no failure, and a folder among the names fails while
// the names after it are still deleted. A folder given as a link still has its entries deleted.
TEST(PosixFiles, DeleteFolderEntries) {
    TempDir tmp;
    const std::string dir = tmp.str("dir");
    ASSERT_FALSE(create_directories(dir + "/sub"));
    test::write_file(tmp.path() / "dir" / "a", "x");
    test::write_file(tmp.path() / "dir" / "z", "x");
    test::write_file(tmp.path() / "kept", "x");
    ASSERT_EQ(::symlink(tmp.str("kept").c_str(), (dir + "/link").c_str()), 0);
    // The error comes from "sub", which is a folder. It stands before "z" in the list, so "z"
    // shows that the deletion goes on after a failure.
    EXPECT_TRUE(delete_folder_entries(dir, {"a", "gone", "link", "sub", "z"}));
    for (const char* name : {"a", "link", "z"}) {
        // symlink_status looks at the name itself. A check that follows links could not tell a
        // deleted link from one whose target is gone.
        EXPECT_EQ(std::filesystem::symlink_status(tmp.path() / "dir" / name).type(),
                  std::filesystem::file_type::not_found)
            << name;
    }
    EXPECT_TRUE(is_directory(dir + "/sub"));
    EXPECT_TRUE(exists(tmp.str("kept")));
    // An empty list has nothing to fail on, so it is a success.
    EXPECT_FALSE(delete_folder_entries(dir, {}));

    test::write_file(tmp.path() / "dir" / "b", "x");
    ASSERT_EQ(::symlink(dir.c_str(), tmp.str("to-dir").c_str()), 0);
    // Succeeds although "gone" does not exist, which shows that the error further up did not come
    // from a missing name.
    EXPECT_FALSE(delete_folder_entries(tmp.str("to-dir"), {"b", "gone"}));
    EXPECT_FALSE(exists(dir + "/b"));
}

// Denied access needs a user the permission bits apply to. The deletion runs in a child that
// drops to "nobody" and reports the outcome through its exit status.
TEST(PosixFiles, DeleteDeniedForAnotherUser) {
    TempDir tmp;
    const std::string locked = tmp.str("locked");
    ASSERT_FALSE(create_directories(locked));
    test::write_file(tmp.path() / "locked" / "f", "x");
    // The permission bits do not hold root back, so as root the deletion has to be tried by
    // another user.
    if (::getuid() == 0) {
        // nobody must reach the folder, but not write into it.
        ::chmod(tmp.str().c_str(), 0755);
        ::chmod(locked.c_str(), 0555);
        // Reaching a file needs the search bit for others (0001) on each folder above it. The walk
        // starts at the parent of the temporary folder, whose own mode was just set, and stops
        // before the root.
        for (auto p = tmp.path().parent_path(); p != p.root_path(); p = p.parent_path()) {
            struct stat st {};
            if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) {
                GTEST_SKIP() << "nobody cannot reach " << p << "; cannot test denied access";
            }
        }
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves only through _exit, so the destructor of its copy of tmp does not run
        // and cannot delete the folder the parent still uses.
        if (pid == 0) {
            // The group goes first: once the user is no longer root, setgid would be refused.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(10);
            const DeleteOutcome out = delete_file(locked + "/f");
            ::_exit(out.result == DeleteResult::access_denied ? 0 : 20 + int(out.result));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 10) << "could not become nobody";
        // Exit codes: 0 is the expected denial, 10 a failed change of user, and 20 plus the result
        // any other outcome, so subtracting 20 gives the result back.
        EXPECT_EQ(WEXITSTATUS(status), 0) << "outcome " << WEXITSTATUS(status) - 20;
    } else {
        ::chmod(locked.c_str(), 0555);
        // Deleting a file needs write permission on its folder, not on the file, so mode 0555 on
        // "locked" is enough for the denial.
        const DeleteOutcome out = delete_file(locked + "/f");
        EXPECT_EQ(out.result, DeleteResult::access_denied);
        EXPECT_EQ(out.error, std::errc::permission_denied);
    }
    EXPECT_TRUE(exists(locked + "/f"));
}

TEST(PosixFiles, ExclusiveFolderCreationRefusesALink) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "real");
    std::filesystem::create_symlink(tmp.path() / "real", tmp.path() / "to-real");
    std::filesystem::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
    // A link counts as an existing name, even when it leads to a real folder or, as in the next
    // case, to nothing.
    EXPECT_EQ(create_directory_exclusive(tmp.str("to-real")), std::errc::file_exists);
    EXPECT_EQ(create_directory_exclusive(tmp.str("dangling")), std::errc::file_exists);
    // Following the dangling link would have created the folder it points at.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "nowhere"));
}

}  // namespace
}  // namespace trovalen::platform
