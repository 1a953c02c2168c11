// Listing and status of files and folders on POSIX systems.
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

// Exact nanoseconds; a double of seconds cannot carry them.
void set_mtime_ns(const std::string& path, std::int64_t ns) {
    // Only the second slot, the modification time, is set; UTIME_OMIT keeps the access time.
    // 1700000000123456789 splits into 1700000000 s and 123456789 ns.
    const struct timespec times[2] = {
        {0, UTIME_OMIT}, {static_cast<time_t>(ns / 1'000'000'000), ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A folder is listed in no fixed order, so the tests look entries up by name. Two entries of the
// same name would become one, the later.
std::map<std::string, DirEntry> by_name(const std::vector<DirEntry>& entries) {
    std::map<std::string, DirEntry> out;
    for (const auto& e : entries) {
        out[e.name] = e;
    }
    return out;
}

TEST(PosixListing, TypesWithoutFollowingLinks) {
    TempDir tmp;
    test::write_file(tmp.path() / "file.txt", "12345");
    test::write_file(tmp.path() / "sub" / "inner.txt", "x");
    // The targets are relative and so resolved from the folder the link lies in; "missing" is
    // never created, which leaves that link dangling.
    ASSERT_EQ(::symlink("file.txt", tmp.str("link_to_file").c_str()), 0);
    ASSERT_EQ(::symlink("sub", tmp.str("link_to_folder").c_str()), 0);
    ASSERT_EQ(::symlink("missing", tmp.str("dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo(tmp.str("fifo").c_str(), 0600), 0);

    // The types must come out the same whether or not the listing reads the status of the files.
    for (const bool with_status : {false, true}) {
        // Starts with an entry that is not in the folder, to show that the listing replaces the
        // vector's content instead of adding to it.
        std::vector<DirEntry> entries{DirEntry{"stale"}};
        ASSERT_FALSE(list_directory(tmp.str(), entries, ListOptions{with_status}));
        auto m = by_name(entries);
        // The size is checked before the lookups, because operator[] would add an empty entry for
        // a name that is missing. The six are the file, the folder, three links and the FIFO.
        ASSERT_EQ(m.size(), 6u) << "the old content of the vector must go, and . / .. too";
        EXPECT_EQ(m["file.txt"].type, EntryType::file);
        EXPECT_EQ(m["sub"].type, EntryType::folder);
        EXPECT_EQ(m["link_to_file"].type, EntryType::symlink);
        EXPECT_EQ(m["link_to_folder"].type, EntryType::symlink);
        EXPECT_EQ(m["dangling"].type, EntryType::symlink);
        EXPECT_EQ(m["fifo"].type, EntryType::other);
        for (const auto& [name, e] : m) {
            EXPECT_FALSE(e.reparse_point) << name;
            // Status is read for regular files only; never through a link.
            EXPECT_EQ(e.has_status, with_status && name == "file.txt") << name;
        }
        if (with_status) {
            EXPECT_EQ(m["file.txt"].size, 5u);
        }
    }
}

TEST(PosixListing, StatusTimesAndCounting) {
    TempDir tmp;
    // Each file is as many bytes long as its number, from the empty f0 to f6 with six.
    for (int i = 0; i < 7; ++i) {
        test::write_file(tmp.path() / ("f" + std::to_string(i)), std::string(i, 'x'));
    }
    std::filesystem::create_directory(tmp.path() / "folder");
    set_mtime_ns(tmp.str("f3"), 1700000000123456789LL);

    std::vector<DirEntry> entries;
    // The counter runs on across calls, so only differences to a value noted before can be
    // checked.
    const std::uint64_t before = status_call_count();
    ASSERT_FALSE(list_directory(tmp.str(), entries));
    EXPECT_EQ(status_call_count(), before) << "a plain listing must read no status";

    ASSERT_FALSE(list_directory(tmp.str(), entries, ListOptions{true}));
    // Seven is f0 to f6; the folder costs no status read.
    EXPECT_EQ(status_call_count(), before + 7) << "one status read per regular file";
    auto m = by_name(entries);
    EXPECT_EQ(m["f6"].size, 6u);
    EXPECT_EQ(m["f3"].mtime, 1700000000123456789LL);
    EXPECT_FALSE(m["folder"].has_status);

    FileStatus st;
    const std::uint64_t mid = status_call_count();
    ASSERT_FALSE(file_status(tmp.str("f3"), st));
    EXPECT_TRUE(exists(tmp.str("f3")));
    EXPECT_TRUE(is_directory(tmp.str("folder")));
    // One status read for each of the three calls above, so a caller can count what a check costs.
    EXPECT_EQ(status_call_count(), mid + 3);
}

TEST(PosixListing, MissingFolderAndFileInsteadOfFolder) {
    TempDir tmp;
    test::write_file(tmp.path() / "plain", "x");
    std::vector<DirEntry> entries;
    EXPECT_EQ(list_directory(tmp.str("nope"), entries), std::errc::no_such_file_or_directory);
    // A regular file must give an error of its own, not an empty listing.
    EXPECT_EQ(list_directory(tmp.str("plain"), entries), std::errc::not_a_directory);
}

TEST(PosixFiles, StatusWithAndWithoutLinks) {
    TempDir tmp;
    test::write_file(tmp.path() / "target", "abc");
    ::chmod(tmp.str("target").c_str(), 0444);
    ASSERT_EQ(::symlink("target", tmp.str("link").c_str()), 0);

    FileStatus followed, own;
    // The last argument chooses between the target (true) and the link itself (false).
    ASSERT_FALSE(file_status(tmp.str("link"), followed, true));
    ASSERT_FALSE(file_status(tmp.str("link"), own, false));
    EXPECT_EQ(followed.type, EntryType::file);
    EXPECT_EQ(followed.size, 3u);
    EXPECT_EQ(followed.permissions, 0444u);
    // Mode 0444 has no write bit for anyone, and that is what shows as read-only here.
    EXPECT_TRUE(followed.read_only);
    EXPECT_EQ(own.type, EntryType::symlink);

    std::string final_path;
    ASSERT_FALSE(resolve_final_path(tmp.str("link"), final_path));
    std::string expected;
    // The temporary folder may itself lie behind a link, so it is resolved too before the expected
    // path is built from it.
    ASSERT_FALSE(resolve_final_path(tmp.str(), expected));
    EXPECT_EQ(final_path, expected + "/target");
    // A path that does not exist has no final form and gives an error.
    EXPECT_TRUE(resolve_final_path(tmp.str("none"), final_path));
}

}  // namespace
}  // namespace trovalen::platform
