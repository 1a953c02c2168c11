// The POSIX platform layer on real trees: listings that never follow links, status counting,
// renames, copies, metadata and atomic writes.
#include "http_test_server.h"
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
    const struct timespec times[2] = {
        {0, UTIME_OMIT}, {static_cast<time_t>(ns / 1'000'000'000), ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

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
    ASSERT_EQ(::symlink("file.txt", tmp.str("link_to_file").c_str()), 0);
    ASSERT_EQ(::symlink("sub", tmp.str("link_to_folder").c_str()), 0);
    ASSERT_EQ(::symlink("missing", tmp.str("dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo(tmp.str("fifo").c_str(), 0600), 0);

    for (const bool with_status : {false, true}) {
        std::vector<DirEntry> entries{DirEntry{"stale"}};
        ASSERT_FALSE(list_directory(tmp.str(), entries, ListOptions{with_status}));
        auto m = by_name(entries);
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
    for (int i = 0; i < 7; ++i) {
        test::write_file(tmp.path() / ("f" + std::to_string(i)), std::string(i, 'x'));
    }
    std::filesystem::create_directory(tmp.path() / "folder");
    set_mtime_ns(tmp.str("f3"), 1700000000123456789LL);

    std::vector<DirEntry> entries;
    const std::uint64_t before = status_call_count();
    ASSERT_FALSE(list_directory(tmp.str(), entries));
    EXPECT_EQ(status_call_count(), before) << "a plain listing must read no status";

    ASSERT_FALSE(list_directory(tmp.str(), entries, ListOptions{true}));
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
    EXPECT_EQ(status_call_count(), mid + 3);
}

TEST(PosixListing, MissingFolderAndFileInsteadOfFolder) {
    TempDir tmp;
    test::write_file(tmp.path() / "plain", "x");
    std::vector<DirEntry> entries;
    EXPECT_EQ(list_directory(tmp.str("nope"), entries), std::errc::no_such_file_or_directory);
    EXPECT_EQ(list_directory(tmp.str("plain"), entries), std::errc::not_a_directory);
}

TEST(PosixFiles, StatusWithAndWithoutLinks) {
    TempDir tmp;
    test::write_file(tmp.path() / "target", "abc");
    ::chmod(tmp.str("target").c_str(), 0444);
    ASSERT_EQ(::symlink("target", tmp.str("link").c_str()), 0);

    FileStatus followed, own;
    ASSERT_FALSE(file_status(tmp.str("link"), followed, true));
    ASSERT_FALSE(file_status(tmp.str("link"), own, false));
    EXPECT_EQ(followed.type, EntryType::file);
    EXPECT_EQ(followed.size, 3u);
    EXPECT_EQ(followed.permissions, 0444u);
    EXPECT_TRUE(followed.read_only);
    EXPECT_EQ(own.type, EntryType::symlink);

    std::string final_path;
    ASSERT_FALSE(resolve_final_path(tmp.str("link"), final_path));
    std::string expected;
    ASSERT_FALSE(resolve_final_path(tmp.str(), expected));
    EXPECT_EQ(final_path, expected + "/target");
    EXPECT_TRUE(resolve_final_path(tmp.str("none"), final_path));
}

// The name folding agrees with an exFAT volume itself: a name looked up in another spelling
// finds the file exactly when the two fold alike.
TEST(PosixNameCase, FoldingAgreesWithAnExfatVolume) {
    test::CaseBlindDisk disk;
    if (!disk.ok()) {
        GTEST_SKIP() << disk.reason();
    }
    const std::pair<const char*, const char*> pairs[] = {
        {"k", "\xE2\x84\xAA"},             // k, Kelvin sign
        {"i", "\xC4\xB0"},                 // i, İ
        {"i", "\xC4\xB1"},                 // i, ı
        {"\xC3\xA5", "\xE2\x84\xAB"},      // å, Angstrom sign
        {"\xC3\xA5", "\xC3\x85"},          // å, Å
        {"\xC3\x9F", "\xE1\xBA\x9E"},      // ß, ẞ
        {"\xCF\x83", "\xCF\x82"},          // σ, ς
        {"s", "\xC5\xBF"},                 // s, long s
        {"\xC2\xB5", "\xCE\xBC"},          // micro sign, μ
        {"\xC3\xBF", "\xC5\xB8"},          // ÿ, Ÿ
        {"\xE1\x83\x90", "\xE1\xB2\x90"},  // Georgian an, Mtavruli an
        {"\xC8\xBA", "\xE2\xB1\xA5"},      // Ⱥ, ⱥ
        {"Name", "nAME"},
    };
    int i = 0;
    for (const auto& [first, second] : pairs) {
        const std::filesystem::path folder = disk.path() / std::to_string(i++);
        std::filesystem::create_directories(folder);
        test::write_file(folder / (std::string(first) + ".txt"), "x");
        const bool found = std::filesystem::exists(folder / (std::string(second) + ".txt"));
        EXPECT_EQ(found, fold_letter_case(first) == fold_letter_case(second))
            << first << " / " << second;
    }
}

TEST(PosixFileSystems, CoarseTimesByTypeAndByBehaviour) {
    // By type alone, where the name tells.
    const std::pair<const char*, std::optional<bool>> types[] = {{"vfat", true},
                                                                 {"msdos", true},
                                                                 {"exfat", true},
                                                                 {"FAT32", true},
                                                                 {"exFAT", true},
                                                                 {"ext4", false},
                                                                 {"tmpfs", false},
                                                                 {"NTFS", false},
                                                                 {"btrfs", false},
                                                                 {"fuseblk", std::nullopt},
                                                                 {"fuse.fusefat", std::nullopt},
                                                                 {"cifs", std::nullopt},
                                                                 {"", std::nullopt}};
    for (const auto& [type, coarse] : types) {
        EXPECT_EQ(type_keeps_coarse_times(type), coarse) << type;
    }
    TempDir tmp;
    EXPECT_FALSE(file_system_type(tmp.str()).empty());
    EXPECT_EQ(folder_keeps_coarse_times(tmp.str(), true), std::optional<bool>(false));
    // A missing folder is judged by the nearest one above it.
    EXPECT_EQ(folder_keeps_coarse_times(tmp.str("no/such/folder"), true),
              std::optional<bool>(false));

    // FAT and exFAT through FUSE: the mount shows "fuseblk" or "fuse.fusefat" and the FUSE
    // magic, so only what the file system does can tell.
    test::CaseBlindDisk exfat;
    test::FatLikeDisk fat;
    for (const auto& [root, ok, reason] : {std::tuple{exfat.str(), exfat.ok(), exfat.reason()},
                                           std::tuple{fat.str(), fat.ok(), fat.reason()}}) {
        if (!ok) {
            std::cout << "skipped a side: " << reason << "\n";
            continue;
        }
        EXPECT_FALSE(type_keeps_coarse_times(file_system_type(root)).has_value())
            << file_system_type(root);
        // An empty folder answers only through the probe, which leaves nothing behind.
        EXPECT_EQ(folder_keeps_coarse_times(root, false), std::nullopt) << root;
        EXPECT_EQ(folder_keeps_coarse_times(root, true), std::optional<bool>(true)) << root;
        std::vector<DirEntry> entries;
        ASSERT_FALSE(list_directory(root, entries));
        EXPECT_TRUE(entries.empty());
        // Files the user wrote there answer without a probe.
        for (int i = 0; i < 8; ++i) {
            test::write_file(std::filesystem::path(root) / ("f" + std::to_string(i)), "x");
        }
        EXPECT_EQ(folder_keeps_coarse_times(root, false), std::optional<bool>(true)) << root;
    }
}

// The FAT imitation tests use where no FAT can be mounted: coarse below its root, and every
// time set there (by name, by a copy, with a file's metadata) kept in two-second steps.
TEST(PosixFiles, ImitatedFatKeepsTimesInTwoSecondSteps) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "fat" / "sub");
    test::write_file(tmp.path() / "src", "x");
    constexpr FileTime S = 1'000'000'000;
    const FileTime odd = 1'700'000'001 * S + S / 2;  // half a second past an odd second
    ASSERT_FALSE(set_file_time(tmp.str("src"), odd));
    FileStatus src;
    ASSERT_FALSE(file_status(tmp.str("src"), src, false));
    ASSERT_EQ(src.mtime, odd);

    imitate_fat_times_below(tmp.str("fat"));
    EXPECT_EQ(folder_keeps_coarse_times(tmp.str("fat"), false), std::optional<bool>(true));
    EXPECT_EQ(folder_keeps_coarse_times(tmp.str("fat/sub"), false), std::optional<bool>(true));
    EXPECT_EQ(folder_keeps_coarse_times(tmp.str(), false), std::optional<bool>(false));
    CopyProgress progress;
    progress.copy_metadata = true;
    FileStatus seen;
    ASSERT_FALSE(copy_file_contents(tmp.str("src"), tmp.str("fat/sub/copied"), progress, seen));
    test::write_file(tmp.path() / "fat" / "stamped", "x");
    ASSERT_FALSE(copy_metadata(src, tmp.str("fat/stamped")));
    test::write_file(tmp.path() / "fat" / "set", "x");
    ASSERT_FALSE(set_file_time(tmp.str("fat/set"), odd));
    ASSERT_FALSE(copy_file_contents(tmp.str("src"), tmp.str("outside"), progress, seen));
    imitate_fat_times_below({});

    for (const auto& [name, expected] :
         {std::pair{"fat/sub/copied", odd - S - S / 2}, std::pair{"fat/stamped", odd - S - S / 2},
          std::pair{"fat/set", odd - S - S / 2}, std::pair{"outside", odd}}) {
        FileStatus status;
        ASSERT_FALSE(file_status(tmp.str(name), status, false)) << name;
        EXPECT_EQ(status.mtime, expected) << name;
    }
    EXPECT_EQ(folder_keeps_coarse_times(tmp.str("fat"), false), std::optional<bool>(false));
}

TEST(PosixFiles, CreateDirectories) {
    TempDir tmp;
    EXPECT_FALSE(create_directories(tmp.str("a/b/c")));
    EXPECT_TRUE(is_directory(tmp.str("a/b/c")));
    EXPECT_FALSE(create_directories(tmp.str("a/b/c"))) << "an existing folder is fine";
    EXPECT_FALSE(create_directories(tmp.str("a/b/c/")));
    test::write_file(tmp.path() / "file", "x");
    EXPECT_TRUE(create_directories(tmp.str("file")));
    EXPECT_TRUE(create_directories(tmp.str("file/below")));
}

TEST(PosixFiles, Renames) {
    TempDir tmp;
    test::write_file(tmp.path() / "a", "A");
    test::write_file(tmp.path() / "b", "B");
    EXPECT_EQ(rename_no_replace(tmp.str("a"), tmp.str("b")), std::errc::file_exists);
    EXPECT_EQ(test::read_file(tmp.path() / "a"), "A");
    EXPECT_EQ(test::read_file(tmp.path() / "b"), "B");

    EXPECT_FALSE(rename_no_replace(tmp.str("a"), tmp.str("c")));
    EXPECT_FALSE(exists(tmp.str("a")));
    EXPECT_EQ(test::read_file(tmp.path() / "c"), "A");

    EXPECT_FALSE(rename_replace(tmp.str("c"), tmp.str("b")));
    EXPECT_EQ(test::read_file(tmp.path() / "b"), "A");
    EXPECT_FALSE(exists(tmp.str("c")));
    EXPECT_EQ(rename_replace(tmp.str("c"), tmp.str("b")), std::errc::no_such_file_or_directory);
}

TEST(PosixFiles, RenameFoldersWithoutReplacing) {
    TempDir tmp;
    test::write_file(tmp.path() / "a" / "in_a", "A");
    test::write_file(tmp.path() / "b" / "in_b", "B");
    EXPECT_EQ(rename_no_replace(tmp.str("a"), tmp.str("b")), std::errc::file_exists);
    EXPECT_TRUE(exists(tmp.str("b/in_b")));
    ASSERT_FALSE(create_directories(tmp.str("empty")));
    EXPECT_EQ(rename_no_replace(tmp.str("a"), tmp.str("empty")), std::errc::file_exists)
        << "even an empty folder is not replaced";
    EXPECT_FALSE(rename_no_replace(tmp.str("a"), tmp.str("c")));
    EXPECT_EQ(test::read_file(tmp.path() / "c" / "in_a"), "A");
}

TEST(PosixFiles, DeleteOutcomes) {
    TempDir tmp;
    test::write_file(tmp.path() / "f", "x");
    EXPECT_EQ(delete_file(tmp.str("f")).result, DeleteResult::deleted);
    EXPECT_FALSE(exists(tmp.str("f")));
    const DeleteOutcome missing = delete_file(tmp.str("f"));
    EXPECT_EQ(missing.result, DeleteResult::not_found);
    EXPECT_EQ(missing.error, std::errc::no_such_file_or_directory);
    std::filesystem::create_directory(tmp.path() / "dir");
    EXPECT_EQ(delete_file(tmp.str("dir")).result, DeleteResult::failed);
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
    EXPECT_TRUE(delete_folder_entries(dir, {"a", "gone", "link", "sub", "z"}));
    for (const char* name : {"a", "link", "z"}) {
        EXPECT_EQ(std::filesystem::symlink_status(tmp.path() / "dir" / name).type(),
                  std::filesystem::file_type::not_found)
            << name;
    }
    EXPECT_TRUE(is_directory(dir + "/sub"));
    EXPECT_TRUE(exists(tmp.str("kept")));
    EXPECT_FALSE(delete_folder_entries(dir, {}));

    test::write_file(tmp.path() / "dir" / "b", "x");
    ASSERT_EQ(::symlink(dir.c_str(), tmp.str("to-dir").c_str()), 0);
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
    if (::getuid() == 0) {
        // nobody must reach the folder, but not write into it.
        ::chmod(tmp.str().c_str(), 0755);
        ::chmod(locked.c_str(), 0555);
        for (auto p = tmp.path().parent_path(); p != p.root_path(); p = p.parent_path()) {
            struct stat st {};
            if (::stat(p.c_str(), &st) == 0 && (st.st_mode & 0001) == 0) {
                GTEST_SKIP() << "nobody cannot reach " << p << "; cannot test denied access";
            }
        }
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(10);
            const DeleteOutcome out = delete_file(locked + "/f");
            ::_exit(out.result == DeleteResult::access_denied ? 0 : 20 + int(out.result));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 10) << "could not become nobody";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "outcome " << WEXITSTATUS(status) - 20;
    } else {
        ::chmod(locked.c_str(), 0555);
        const DeleteOutcome out = delete_file(locked + "/f");
        EXPECT_EQ(out.result, DeleteResult::access_denied);
        EXPECT_EQ(out.error, std::errc::permission_denied);
    }
    EXPECT_TRUE(exists(locked + "/f"));
}

// Copy progress in chunks of chunk_size that writes down the byte count after every chunk.
CopyProgress recording_progress(std::size_t chunk_size, std::vector<std::uint64_t>& seen) {
    CopyProgress progress;
    progress.chunk_size = chunk_size;
    progress.on_chunk = [&seen](std::uint64_t done) {
        seen.push_back(done);
        return true;
    };
    return progress;
}

TEST(PosixCopy, ContentsInChunksAndMetadata) {
    TempDir tmp;
    std::string data;
    for (int i = 0; i < 300000; ++i) {
        data.push_back(static_cast<char>('a' + (i * 7) % 26));
    }
    test::write_file(tmp.path() / "src", data);
    ::chmod(tmp.str("src").c_str(), 0640);
    set_mtime_ns(tmp.str("src"), 1600000000987654321LL);

    std::vector<std::uint64_t> reports;
    const CopyProgress progress = recording_progress(65536, reports);
    FileStatus st;
    ASSERT_FALSE(copy_file_contents(tmp.str("src"), tmp.str("dest"), progress, st));
    EXPECT_EQ(test::read_file(tmp.path() / "dest"), data);
    EXPECT_EQ(st.size, data.size());
    EXPECT_EQ(st.mtime, 1600000000987654321LL);
    EXPECT_EQ(st.permissions, 0640u);
    const std::vector<std::uint64_t> expected = {65536, 131072, 196608, 262144, 300000};
    EXPECT_EQ(reports, expected);

    ASSERT_FALSE(copy_metadata(st, tmp.str("dest")));
    FileStatus copied;
    ASSERT_FALSE(file_status(tmp.str("dest"), copied));
    EXPECT_EQ(copied.mtime, 1600000000987654321LL) << "nanoseconds must survive";
    EXPECT_EQ(copied.atime, st.atime);
    EXPECT_EQ(copied.permissions, 0640u);

    // An existing destination is emptied first, not merged into.
    test::write_file(tmp.path() / "small", "xy");
    test::write_file(tmp.path() / "big", std::string(1000, 'z'));
    ASSERT_FALSE(copy_file_contents(tmp.str("small"), tmp.str("big"), {}, st));
    EXPECT_EQ(test::read_file(tmp.path() / "big"), "xy");

    // An empty file copies to an empty file.
    test::write_file(tmp.path() / "empty", "");
    ASSERT_FALSE(copy_file_contents(tmp.str("empty"), tmp.str("empty2"), progress, st));
    EXPECT_EQ(test::read_file(tmp.path() / "empty2"), "");
}

TEST(PosixCopy, CancelMidway) {
    TempDir tmp;
    test::write_file(tmp.path() / "src", std::string(10 * 4096, 'q'));
    int calls = 0;
    CopyProgress progress;
    progress.chunk_size = 4096;
    progress.on_chunk = [&](std::uint64_t) { return ++calls < 3; };
    FileStatus st;
    EXPECT_EQ(copy_file_contents(tmp.str("src"), tmp.str("dest"), progress, st),
              std::errc::operation_canceled);
    EXPECT_EQ(calls, 3) << "the copy must stop at the first refusal";
    struct stat ds {};
    ASSERT_EQ(::stat(tmp.str("dest").c_str(), &ds), 0) << "the caller removes the partial file";
    EXPECT_EQ(ds.st_size, 3 * 4096);
}

TEST(PosixCopy, Failures) {
    TempDir tmp;
    FileStatus st;
    EXPECT_EQ(copy_file_contents(tmp.str("missing"), tmp.str("d"), {}, st),
              std::errc::no_such_file_or_directory);
    EXPECT_FALSE(exists(tmp.str("d")));
    std::filesystem::create_directory(tmp.path() / "folder");
    EXPECT_TRUE(copy_file_contents(tmp.str("folder"), tmp.str("d"), {}, st));
    ASSERT_EQ(::mkfifo(tmp.str("fifo").c_str(), 0600), 0);
    EXPECT_TRUE(copy_file_contents(tmp.str("fifo"), tmp.str("d"), {}, st))
        << "a FIFO is refused, not waited on";
    test::write_file(tmp.path() / "src", "x");
    EXPECT_TRUE(copy_file_contents(tmp.str("src"), tmp.str("nofolder/d"), {}, st));
}

// Where copy_file_range is refused (another file system on older kernels, a pipe, a device), the
// copy carries on with plain reads and writes, chunk by chunk.
TEST(PosixCopy, FallbackToReadAndWrite) {
    TempDir tmp;
    std::string data(200000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 13 + 5);
    test::write_file(tmp.path() / "src", data);
    const std::string fifo = tmp.str("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = test::read_file(fifo); });
    std::vector<std::uint64_t> seen;
    const CopyProgress progress = recording_progress(65536, seen);
    FileStatus st;
    const std::error_code ec = copy_file_contents(tmp.str("src"), fifo, progress, st);
    reader.join();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(received, data);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{65536, 131072, 196608, 200000}));

    // Across file systems, when the test machine has a second one at hand.
    struct stat here {
    }, shm{};
    if (::stat(tmp.str().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 &&
        here.st_dev != shm.st_dev && ::access("/dev/shm", W_OK) == 0) {
        const std::string other = "/dev/shm/trovalen-copy-test-" + std::to_string(::getpid());
        EXPECT_FALSE(copy_file_contents(tmp.str("src"), other, progress, st));
        std::string copied;
        EXPECT_FALSE(read_file(other, copied));
        EXPECT_EQ(copied, data);
        remove_quietly(other);
    }
}

TEST(PosixCopy, FullDiskIsReported) {
    if (!exists("/dev/full")) {
        GTEST_SKIP() << "/dev/full is missing";
    }
    TempDir tmp;
    test::write_file(tmp.path() / "src", std::string(100000, 'x'));
    FileStatus st;
    const std::error_code ec = copy_file_contents(tmp.str("src"), "/dev/full", {}, st);
    EXPECT_EQ(ec, std::errc::no_space_on_device) << ec.message();
}

TEST(PosixAtomicWrite, ReplacesAndKeepsOldOnFailure) {
    TempDir tmp;
    const std::string target = tmp.str("config.json");
    ASSERT_FALSE(write_file_atomic(target, "first"));
    ASSERT_FALSE(write_file_atomic(target, "second"));
    EXPECT_EQ(test::read_file(target), "second");
    EXPECT_FALSE(exists(target + ".tmp"));
    ::chmod(target.c_str(), 0600);
    ASSERT_FALSE(write_file_atomic(target, "third"));
    FileStatus st;
    ASSERT_FALSE(file_status(target, st));
    EXPECT_EQ(st.permissions, 0600u) << "a private file stays private";

    // A parent that is a regular file refuses the write for everyone, root included.
    test::write_file(tmp.path() / "blocker", "old");
    EXPECT_TRUE(write_file_atomic(tmp.str("blocker/x"), "new"));
    EXPECT_EQ(test::read_file(tmp.path() / "blocker"), "old");

    // A target the rename cannot replace (a folder with files) stays whole, and the temporary
    // file goes.
    test::write_file(tmp.path() / "held" / "x", "old");
    EXPECT_TRUE(write_file_atomic(tmp.str("held"), "new"));
    EXPECT_EQ(test::read_file(tmp.path() / "held" / "x"), "old");
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }

    if (::getuid() != 0) {
        std::filesystem::create_directory(tmp.path() / "ro");
        test::write_file(tmp.path() / "ro" / "f", "old");
        ::chmod(tmp.str("ro").c_str(), 0555);
        EXPECT_EQ(write_file_atomic(tmp.str("ro/f"), "new"), std::errc::permission_denied);
        EXPECT_EQ(test::read_file(tmp.path() / "ro" / "f"), "old");
    }
}

// POSIX only: on Windows a replacing rename onto a file another rename is replacing that
// moment can fail with a sharing violation; the configuration's writers are serialised by its
// lock file there (and everywhere).
TEST(PosixAtomicWrite, WritesAtOnceAllSucceedAndLeaveOneWholeFile) {
    TempDir tmp;
    const std::string file = join_path(tmp.str(), "backup_config.json");
    constexpr int WRITERS = 6;
    constexpr int ROUNDS = 20;
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < WRITERS; ++w) {
        writers.emplace_back([&, w] {
            const std::string content(100000, static_cast<char>('a' + w));
            for (int round = 0; round < ROUNDS; ++round) {
                if (write_file_atomic(file, content)) {
                    ++failures;
                }
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(failures.load(), 0);
    std::string text;
    ASSERT_FALSE(read_file(file, text));
    ASSERT_EQ(text.size(), 100000u);
    EXPECT_EQ(text, std::string(100000, text[0]));
    std::vector<DirEntry> entries;
    ASSERT_FALSE(list_directory(tmp.str(), entries));
    EXPECT_EQ(entries.size(), 1u);  // no temporary file left behind
}

TEST(PosixAtomicWrite, NeverWritesThroughALinkPlantedBesideTheFile) {
    TempDir tmp;
    test::write_file(tmp.path() / "outside" / "victim", "precious");
    const std::string target = tmp.str("config.json");
    ASSERT_FALSE(write_file_atomic(target, "first"));
    // The name the temporary file once had, planted as a link to a file elsewhere.
    std::filesystem::create_symlink(tmp.path() / "outside" / "victim", target + ".tmp");
    ASSERT_FALSE(write_file_atomic(target, "second"));
    EXPECT_EQ(test::read_file(tmp.path() / "outside" / "victim"), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(test::read_file(target), "second");
}

TEST(PosixFiles, SpecialFilesAreNeitherReadNorAppendedTo) {
    TempDir tmp;
    const std::string fifo = tmp.str("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::write_file(tmp.path() / "real", "real");
    std::filesystem::create_symlink(tmp.path() / "real", tmp.path() / "link");
    std::string text = "unchanged";

    // No reader: the open would wait for one.
    EXPECT_TRUE(append_file(fifo, "entry\r\n"));
    // With a reader it would be written into the pipe; it is refused instead.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(append_file(fifo, "entry\r\n"), std::errc::not_supported);
    char byte;
    EXPECT_EQ(::read(reader, &byte, 1), 0);
    ::close(reader);
    EXPECT_EQ(append_file("/dev/null", "entry\r\n"), std::errc::not_supported);
    ASSERT_FALSE(append_file(tmp.str("link"), "+"));  // a link to a regular file is followed
    EXPECT_EQ(test::read_file(tmp.path() / "real"), "real+");

    EXPECT_EQ(read_regular_file(fifo, text, 1000, true), std::errc::not_supported);
    EXPECT_EQ(read_regular_file("/dev/zero", text, 1000, true), std::errc::not_supported);
    EXPECT_EQ(read_regular_file(tmp.str("link"), text, 1000, false),
              std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(read_regular_file(tmp.str(), text, 1000, true), std::errc::is_a_directory);
    EXPECT_EQ(read_regular_file(tmp.str("real"), text, 4, true), std::errc::file_too_large);
    EXPECT_EQ(text, "unchanged");
    ASSERT_FALSE(read_regular_file(tmp.str("link"), text, 5, true));
    EXPECT_EQ(text, "real+");
}

TEST(PosixFileLock, ReleasedWhenTheProcessHoldingItDies) {
    TempDir tmp;
    const std::string path = tmp.str("c.json.lock");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        FileLock lock;
        if (lock_file(path, lock)) {
            ::_exit(1);
        }
        (void)::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    FileLock lock;
    EXPECT_FALSE(lock_file(path, lock));  // would wait for ever if the dead child still held it
    EXPECT_TRUE(lock.held());
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST(PosixFileLock, TryLockNeverBlocksOnASpecialFileNorFollowsALink) {
    TempDir tmp;
    const std::string fifo = tmp.str("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::write_file(tmp.path() / "elsewhere", "");
    std::filesystem::create_symlink(tmp.path() / "elsewhere", tmp.path() / "link");
    FileLock lock;
    EXPECT_EQ(try_lock_file(fifo, lock), std::errc::not_supported);
    EXPECT_EQ(try_lock_file("/dev/null", lock), std::errc::not_supported);
    EXPECT_EQ(try_lock_file(tmp.str("link"), lock), std::errc::too_many_symbolic_link_levels);
    EXPECT_FALSE(lock.held());
}

TEST(PosixFiles, FileReaderReadsRegularFilesInPiecesOnly) {
    TempDir tmp;
    const std::string fifo = tmp.str("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::write_file(tmp.path() / "real", "0123456789");
    std::filesystem::create_symlink(tmp.path() / "real", tmp.path() / "link");
    FileReader reader;
    EXPECT_EQ(reader.open(fifo, true), std::errc::not_supported);
    EXPECT_EQ(reader.open("/dev/zero", true), std::errc::not_supported);
    EXPECT_EQ(reader.open(tmp.str(), true), std::errc::is_a_directory);
    EXPECT_EQ(reader.open(tmp.str("link"), false), std::errc::too_many_symbolic_link_levels);
    ASSERT_FALSE(reader.open(tmp.str("link"), true));
    EXPECT_EQ(reader.size(), 10u);
    std::string text;
    char piece[4];
    for (std::size_t got = 1; got > 0;) {
        ASSERT_FALSE(reader.read(piece, sizeof piece, got));
        text.append(piece, got);
    }
    EXPECT_EQ(text, "0123456789");
}

TEST(PosixFiles, SetFileTimeSetsALinkItself) {
    TempDir tmp;
    test::write_file(tmp.path() / "target", "x");
    std::filesystem::create_symlink(tmp.path() / "target", tmp.path() / "link");
    FileStatus before;
    ASSERT_FALSE(file_status(tmp.str("target"), before));
    ASSERT_FALSE(set_file_time(tmp.str("link"), 1'500'000'000'000'000'001));
    FileStatus link;
    FileStatus target;
    ASSERT_FALSE(file_status(tmp.str("link"), link, false));
    ASSERT_FALSE(file_status(tmp.str("target"), target));
    EXPECT_EQ(link.mtime, 1'500'000'000'000'000'001);
    EXPECT_EQ(target.mtime, before.mtime);
}

TEST(PosixFiles, ExclusiveFolderCreationRefusesALink) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.path() / "real");
    std::filesystem::create_symlink(tmp.path() / "real", tmp.path() / "to-real");
    std::filesystem::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
    EXPECT_EQ(create_directory_exclusive(tmp.str("to-real")), std::errc::file_exists);
    EXPECT_EQ(create_directory_exclusive(tmp.str("dangling")), std::errc::file_exists);
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "nowhere"));
}

TEST(PosixFiles, ReadAndAppend) {
    TempDir tmp;
    const std::string log = tmp.str("log.txt");
    ASSERT_FALSE(append_file(log, "one\r\n"));
    ASSERT_FALSE(append_file(log, "two\r\n"));
    std::string text;
    ASSERT_FALSE(read_file(log, text));
    EXPECT_EQ(text, "one\r\ntwo\r\n");
    std::string big(1 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 31);
    test::write_file(tmp.path() / "big", big);
    ASSERT_FALSE(read_file(tmp.str("big"), text));
    EXPECT_EQ(text, big);
    text = "unchanged";
    EXPECT_EQ(read_file(tmp.str("none"), text), std::errc::no_such_file_or_directory);
    EXPECT_EQ(text, "unchanged");
}

TEST(PosixUserFolders, HomeTempExecutable) {
    EXPECT_EQ(home_dir(), std::getenv("HOME"));
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && tmpdir[0] == '/') {
        EXPECT_EQ(temp_dir(), normalize_path(tmpdir));
    }
    const std::string exe = executable_path();
    EXPECT_TRUE(is_absolute_path(exe));
    EXPECT_EQ(file_name(exe), "platform_posix_test");
}

TEST(PosixTime, LocalConversions) {
    const char* old_tz = std::getenv("TZ");
    const std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();

    const auto civil = to_local_time(1711846800LL * 1'000'000'000 + 123456789);
    // 2024-03-31 01:00:00 UTC is 03:00 CEST, just after the spring change.
    EXPECT_EQ(civil.year, 2024);
    EXPECT_EQ(civil.month, 3);
    EXPECT_EQ(civil.day, 31);
    EXPECT_EQ(civil.hour, 3);
    EXPECT_EQ(civil.minute, 0);
    EXPECT_EQ(civil.microsecond, 123456);

    EXPECT_EQ(from_local_time({2024, 3, 31, 3, 0, 0, 123456}),
              1711846800LL * 1'000'000'000 + 123456000);
    EXPECT_EQ(from_local_time({2024, 3, 31, 2, 30, 0, 0}), std::nullopt) << "skipped hour";
    // 02:30 on 27 October 2024 happens twice; the first (CEST, UTC+2) is 00:30 UTC.
    EXPECT_EQ(from_local_time({2024, 10, 27, 2, 30, 0, 0}), 1729989000LL * 1'000'000'000);
    EXPECT_EQ(from_local_time({2025, 2, 29, 12, 0, 0, 0}), std::nullopt);
    EXPECT_EQ(from_local_time({2025, 1, 1, 24, 0, 0, 0}), std::nullopt);

    const auto now = local_now();
    EXPECT_GE(now.year, 2024);

    if (old_tz) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

// ---------------------------------------------------------------------------------------------
// Processes

// A program missing from PATH; when a PATH folder cannot be searched (an unprivileged user under
// a root's PATH), the search reports that instead, as execvp does.
bool not_found(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::permission_denied;
}

TEST(PosixProcess, OutputAndExitStatus) {
    ProcessResult result;
    ASSERT_FALSE(run_process("sh", {"-c", "printf 'out\\n'; printf 'err\\n' >&2; exit 7"}, result));
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_EQ(result.output, "out\nerr\n");

    // Arguments reach the program as they are: no shell splits or expands them.
    const std::vector<std::string> args = {"a b", "$HOME", "'q'", "*", "", "x;y"};
    ASSERT_FALSE(run_process(
        "printf",
        [&] {
            std::vector<std::string> v = {"[%s]"};
            v.insert(v.end(), args.begin(), args.end());
            return v;
        }(),
        result));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, "[a b][$HOME]['q'][*][][x;y]");

    ASSERT_FALSE(run_process("sh", {"-c", "kill -9 $$"}, result));
    EXPECT_EQ(result.exit_code, 128 + 9);

    EXPECT_TRUE(not_found(run_process("trovalen-no-such-program", {}, result)));
}

TEST(PosixProcess, BackgroundChildHoldingThePipeDoesNotHang) {
    ProcessResult result;
    ASSERT_FALSE(run_process("sh", {"-c", "sleep 60 & echo $!; exit 3"}, result));
    EXPECT_EQ(result.exit_code, 3);
    const long background = std::stol(result.output);
    ASSERT_GT(background, 0);
    ::kill(static_cast<pid_t>(background), SIGKILL);
}

TEST(PosixProcess, LargeOutputDoesNotBlock) {
    ProcessResult result;
    ASSERT_FALSE(run_process("head", {"-c", "3000000", "/dev/zero"}, result));
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output.size(), 3000000u);
}

TEST(PosixProcess, DetachedStartInItsOwnSession) {
    TempDir tmp;
    const std::string marker = tmp.str("marker");
    ASSERT_FALSE(start_detached(
        "sh", {"-c", "ps -o sid= -p $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"", "sh", marker}));
    // Bounded wait for the child, not a speed check.
    for (int i = 0; i < 500 && !exists(marker); ++i) {
        ::usleep(10000);
    }
    ASSERT_TRUE(exists(marker));
    const std::string sid = test::read_file(marker);
    EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0))) << "must not share our session";
    EXPECT_TRUE(not_found(start_detached("trovalen-no-such-program", {})));
}

TEST(PosixProcess, TempFiles) {
    std::string a, b;
    ASSERT_FALSE(create_temp_file("Trovalen_update_", ".exe", a));
    ASSERT_FALSE(create_temp_file("Trovalen_update_", ".exe", b));
    EXPECT_NE(a, b);
    for (const std::string& p : {a, b}) {
        EXPECT_EQ(parent_path(p), temp_dir());
        EXPECT_TRUE(file_name(p).starts_with("Trovalen_update_")) << p;
        EXPECT_TRUE(p.ends_with(".exe")) << p;
        FileStatus st;
        ASSERT_FALSE(file_status(p, st));
        EXPECT_EQ(st.size, 0u);
        EXPECT_EQ(st.permissions & 077, 0u) << "only the owner may read a download";
        remove_quietly(p);
    }
    EXPECT_EQ(create_temp_file("../x", "", a), std::errc::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// Desktop folders, autostart and launchers

// Sets an environment variable (or, without a value, removes it) for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name) {
        ::setenv(name, value.c_str(), 1);
    }
    explicit ScopedEnv(const char* name) : _name(name) {
        if (const char* old = std::getenv(name))
            _old = old;
        ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (_old) {
            ::setenv(_name, _old->c_str(), 1);
        } else {
            ::unsetenv(_name);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* _name;
    std::optional<std::string> _old;
};

TEST(PosixDesktop, DesktopFolderFromUserDirs) {
    TempDir tmp;
    ScopedEnv home("HOME", tmp.str("home"));
    ScopedEnv config("XDG_CONFIG_HOME", tmp.str("config"));
    ASSERT_FALSE(create_directories(tmp.str("config")));

    for (const bool with_tool : {true, false}) {
        // An empty PATH hides xdg-user-dir, so the file is read here directly.
        std::optional<ScopedEnv> path;
        if (!with_tool)
            path.emplace("PATH", "");
        SCOPED_TRACE(with_tool ? "through xdg-user-dir" : "reading user-dirs.dirs");

        ::unlink(tmp.str("config/user-dirs.dirs").c_str());
        EXPECT_EQ(desktop_dir(), tmp.str("home/Desktop"));

        test::write_file(tmp.path() / "config" / "user-dirs.dirs",
                         "# written by xdg-user-dirs-update\n"
                         "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
                         "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
        EXPECT_EQ(desktop_dir(), tmp.str("home/Schreibtisch"));

        test::write_file(tmp.path() / "config" / "user-dirs.dirs",
                         "XDG_DESKTOP_DIR=\"" + tmp.str("elsewhere/Bureau") + "\"\n");
        EXPECT_EQ(desktop_dir(), tmp.str("elsewhere/Bureau"));
    }
}

TEST(PosixDesktop, AutostartRoundTrip) {
    TempDir tmp;
    ScopedEnv config("XDG_CONFIG_HOME", tmp.str("config"));
    const std::string file = tmp.str("config/autostart/trovalen.desktop");
    EXPECT_FALSE(autostart_enabled());
    EXPECT_FALSE(set_autostart(false, "/opt/x", {})) << "disabling twice is no failure";

    ASSERT_FALSE(set_autostart(true, "/opt/Tro valen/trovalen", {"--minimized"}));
    EXPECT_TRUE(autostart_enabled());
    const std::string text = test::read_file(file);
    EXPECT_NE(text.find("\nExec=\"/opt/Tro valen/trovalen\" --minimized\n"), std::string::npos)
        << text;
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\n"));
    EXPECT_FALSE(exists(file + ".tmp"));

    ASSERT_FALSE(set_autostart(false, "", {}));
    EXPECT_FALSE(autostart_enabled());
    EXPECT_FALSE(exists(file));
}

TEST(PosixDesktop, AutostartEntryTheDesktopSkipsCountsAsOff) {
    TempDir tmp;
    ScopedEnv config("XDG_CONFIG_HOME", tmp.str("config"));
    const std::string file = tmp.str("config/autostart/trovalen.desktop");
    const std::string head = "[Desktop Entry]\nType=Application\nExec=/usr/bin/other --x\n";
    const std::vector<std::pair<std::string, bool>> cases = {
        {head, true},  // another program's entry under this name still counts as on
        {head + "Hidden=true\n", false},
        {head + "Hidden = true\r\n", false},
        {head + "Hidden=false\n", true},
        {head + "X-GNOME-Autostart-enabled=false\n", false},
        {head + "X-GNOME-Autostart-enabled=true\n", true},
        {head + "# Hidden=true\n", true},
        {head + "[Desktop Action quit]\nHidden=true\n", true},  // another group's key
    };
    for (const auto& [text, on] : cases) {
        test::write_file(file, text);
        EXPECT_EQ(autostart_enabled(), on) << text;
    }
    // Switching on writes this program's entry over any of them, without the skip keys.
    test::write_file(file, head + "Hidden=true\n");
    ASSERT_FALSE(set_autostart(true, "/opt/trovalen/trovalen", {"--minimized"}));
    EXPECT_TRUE(autostart_enabled());
    const std::string text = test::read_file(file);
    EXPECT_NE(text.find("\nExec=/opt/trovalen/trovalen --minimized\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Hidden"), std::string::npos);
    EXPECT_EQ(text.find("/usr/bin/other"), std::string::npos);
}

TEST(PosixDesktop, LauncherIsWrittenExecutableAndReplaced) {
    TempDir tmp;
    Shortcut s;
    s.path = tmp.str("Backup - Docs.desktop");
    s.name = "Backup - Docs";
    s.target = "/usr/bin/trovalen";
    s.arguments = {"--run-set", "abc-123"};
    s.working_dir = "/usr/bin";
    s.comment = "Run backup: Docs";
    std::string error_text;
    ASSERT_FALSE(create_shortcut(s, error_text)) << error_text;
    EXPECT_EQ(test::read_file(s.path), desktop_entry_text(s));
    FileStatus st;
    ASSERT_FALSE(file_status(s.path, st));
    EXPECT_EQ(st.permissions & 0777, 0755u);

    s.comment = "Run backup: Docs 2";
    ASSERT_FALSE(create_shortcut(s, error_text)) << error_text;
    EXPECT_EQ(test::read_file(s.path), desktop_entry_text(s));

    s.path = tmp.str("no-such-folder/x.desktop");
    EXPECT_TRUE(create_shortcut(s, error_text));
    EXPECT_NE(error_text.find(s.path), std::string::npos) << error_text;
}

// The launcher as the desktop itself reads it: GLib's gio starts it, and a recording program
// writes down the arguments it received.
TEST(PosixDesktop, LauncherStartsTheProgramWithExactlyItsArguments) {
    ProcessResult probe;
    if (run_process("gio", {"help"}, probe)) {
        GTEST_SKIP() << "gio is not installed";
    }
    TempDir tmp;
    const std::string recorder = tmp.str("record er's $bin/record");
    ASSERT_FALSE(create_directories(parent_path(recorder)));
    test::write_file(recorder,
                     "#!/bin/sh\n"
                     "out=\"$(dirname \"$0\")/../args\"\n"
                     "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$out.tmp\"\n"
                     "mv \"$out.tmp\" \"$out\"\n");
    ::chmod(recorder.c_str(), 0755);
    const std::vector<std::string> names = {
        "Docs",
        "a b\"c$d`e\\f%g;h'i\xE2\x80\x99j",
        "$(touch pwned) `touch pwned` %f %u",
        "line\nbreak\ttab",
    };
    for (const std::string& name : names) {
        Shortcut s;
        s.path = tmp.str("Backup - test.desktop");
        s.name = "Backup - " + name;
        s.target = recorder;
        s.arguments = {"--run-set", name};
        s.working_dir = tmp.str();
        s.comment = "Run backup: " + name;
        std::string error_text;
        ASSERT_FALSE(create_shortcut(s, error_text)) << error_text;
        remove_quietly(tmp.str("args"));
        ProcessResult r;
        ASSERT_FALSE(run_process("gio", {"launch", s.path}, r));
        ASSERT_EQ(r.exit_code, 0) << r.output;
        for (int i = 0; i < 500 && !exists(tmp.str("args")); ++i)
            ::usleep(10000);
        ASSERT_TRUE(exists(tmp.str("args"))) << "the launcher did not start the program";
        EXPECT_EQ(test::read_file(tmp.path() / "args"), "[--run-set]\n[" + name + "]\n");
        EXPECT_FALSE(exists(tmp.str("pwned")));
    }
}

// ---------------------------------------------------------------------------------------------
// HTTP against a small server on the loopback interface

// The loopback interface at port; port 0 lets bind pick a free one.
sockaddr_in loopback_address(int port = 0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A loopback port that nobody listens on: bound once, then closed.
int free_loopback_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback_address();
    socklen_t len = sizeof addr;
    const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    ::close(s);
    return bound ? ntohs(addr.sin_port) : 0;
}

// The answers the client tests below expect, and the User-Agent of the last request.
class LoopbackServer {
public:
    LoopbackServer()
        : _server([this](test::HttpTestServer::Exchange& e) {
              if (const auto ua = e.head().find("User-Agent: "); ua != std::string::npos) {
                  std::lock_guard lock(_mutex);
                  _user_agent = e.head().substr(ua + 12, e.head().find("\r\n", ua) - ua - 12);
              }
              respond(e);
          }) {
        if (!_server.ok()) {
            throw std::runtime_error("cannot listen on loopback");
        }
    }

    std::string url(const std::string& path) const { return _server.url(path); }
    std::string last_user_agent() {
        std::lock_guard lock(_mutex);
        return _user_agent;
    }

private:
    static void respond(test::HttpTestServer::Exchange& e) {
        using test::HttpTestServer;
        if (e.path() == "/version.json") {
            e.send(HttpTestServer::response(200, "{\"version\": \"1.86\"}"));
        } else if (e.path() == "/moved") {
            e.send(HttpTestServer::response(302, "", "Location: /version.json\r\n"));
        } else if (e.path() == "/loop") {
            e.send(HttpTestServer::response(302, "", "Location: /loop\r\n"));
        } else if (e.path() == "/missing") {
            e.send(HttpTestServer::response(404, "not here"));
        } else if (e.path() == "/big") {
            e.send(HttpTestServer::response(200, std::string(1 << 20, 'b')));
        } else if (e.path() == "/silent") {
            e.stall();  // nothing until the client gives up (or the server stops)
        }
    }

    std::mutex _mutex;
    std::string _user_agent;
    test::HttpTestServer _server;  // last: it stops before what its handler uses goes
};

TEST(PosixHttp, GetStatusRedirectsAndStreaming) {
    LoopbackServer server;
    HttpResult result;
    ASSERT_FALSE(http_get(server.url("/version.json"), {}, result));
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "{\"version\": \"1.86\"}");
    EXPECT_EQ(server.last_user_agent(), "Trovalen");

    ASSERT_FALSE(http_get(server.url("/moved"), {}, result));
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "{\"version\": \"1.86\"}");

    // A status other than success is no transport failure: the caller judges it.
    ASSERT_FALSE(http_get(server.url("/missing"), {}, result));
    EXPECT_EQ(result.status, 404);

    HttpOptions limited;
    limited.max_redirects = 3;
    const std::error_code loop = http_get(server.url("/loop"), limited, result);
    ASSERT_TRUE(loop);
    EXPECT_STREQ(loop.category().name(), "curl");
    EXPECT_FALSE(loop.message().empty());

    std::uint64_t received = 0;
    HttpOptions streamed;
    streamed.on_body = [&](std::string_view chunk) {
        received += chunk.size();
        return true;
    };
    ASSERT_FALSE(http_get(server.url("/big"), streamed, result));
    EXPECT_EQ(received, 1u << 20);
    EXPECT_TRUE(result.body.empty()) << "a streamed body is not kept as well";

    int chunks = 0;
    HttpOptions abort_early;
    abort_early.on_body = [&](std::string_view) { return ++chunks < 2; };
    EXPECT_EQ(http_get(server.url("/big"), abort_early, result), std::errc::operation_canceled);
    EXPECT_EQ(chunks, 2);
}

TEST(PosixHttp, TimeoutsAndRefusals) {
    LoopbackServer server;
    HttpResult result;
    HttpOptions quick;
    quick.total_timeout_ms = 300;
    EXPECT_EQ(http_get(server.url("/silent"), quick, result), std::errc::timed_out);

    const int port = free_loopback_port();
    ASSERT_NE(port, 0) << "no loopback port could be bound";
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_EQ(http_get(url, {}, result), std::errc::connection_refused);

    EXPECT_TRUE(http_get("file:///etc/passwd", {}, result)) << "only http and https are fetched";
    EXPECT_TRUE(result.body.empty());
}

// A TLS server whose certificate no trusted root signed must be refused.
TEST(PosixHttp, UntrustedCertificateIsRefused) {
    TempDir tmp;
    ProcessResult r;
    if (run_process("openssl",
                    {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", tmp.str("k.pem"),
                     "-out", tmp.str("c.pem"), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                     "subjectAltName=IP:127.0.0.1"},
                    r) ||
        r.exit_code != 0) {
        GTEST_SKIP() << "openssl cannot make a test certificate: " << r.output;
    }
    const int port = free_loopback_port();
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string accept = "127.0.0.1:" + std::to_string(port);
        ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert",
                 tmp.str("c.pem").c_str(), "-key", tmp.str("k.pem").c_str(), "-www",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Wait (bounded) until the server accepts connections.
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopback_address(port);
        up = ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(c);
        if (!up)
            ::usleep(10000);
    }
    HttpResult result;
    const std::error_code ec =
        up ? http_get("https://127.0.0.1:" + std::to_string(port) + "/", {}, result)
           : std::error_code();
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    ASSERT_TRUE(up) << "the test TLS server did not start";
    ASSERT_TRUE(ec) << "a self-signed certificate was accepted";
    EXPECT_STREQ(ec.category().name(), "curl");
    EXPECT_EQ(ec.value(), 60) << ec.message();  // CURLE_PEER_FAILED_VERIFICATION
    EXPECT_TRUE(result.body.empty());
}

// ---------------------------------------------------------------------------------------------
// Code signatures

TEST(PosixSignature, UnsignedAndUntrustedFilesAreRefused) {
    TempDir tmp;
    ProcessResult probe;
    if (run_process("osslsigncode", {"--version"}, probe)) {
        GTEST_SKIP() << "osslsigncode is not installed";
    }
    test::write_file(tmp.path() / "plain.exe", "MZ but nothing more");
    std::string detail;
    EXPECT_TRUE(verify_code_signature(tmp.str("plain.exe"), "Maker Ltd", detail));
    EXPECT_FALSE(detail.empty());
    EXPECT_TRUE(verify_code_signature(tmp.str("missing.exe"), "Maker Ltd", detail));
    EXPECT_TRUE(verify_code_signature(tmp.str("plain.exe"), "", detail));

    // A correctly signed program whose certificate no trusted root vouches for is refused too,
    // even though its signer's name is the expected one.
    ProcessResult r;
    const std::string exe = tmp.str("m.exe");
    test::write_file(tmp.path() / "m.c", "int main(void) { return 0; }\n");
    if (run_process("x86_64-w64-mingw32-gcc", {"-s", "-o", exe, tmp.str("m.c")}, r) ||
        r.exit_code != 0 ||
        run_process("openssl",
                    {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", tmp.str("k.pem"),
                     "-out", tmp.str("c.pem"), "-days", "2", "-subj", "/O=Maker/CN=Maker Ltd"},
                    r) ||
        r.exit_code != 0 ||
        run_process("osslsigncode",
                    {"sign", "-certs", tmp.str("c.pem"), "-key", tmp.str("k.pem"), "-in", exe,
                     "-out", tmp.str("s.exe")},
                    r) ||
        r.exit_code != 0) {
        GTEST_SKIP() << "cannot build a signed test program here: " << r.output;
    }
    EXPECT_TRUE(verify_code_signature(tmp.str("s.exe"), "Maker Ltd", detail));
    EXPECT_EQ(detail, "the signature is not valid or not trusted");
}

// The desktop's opener gets exactly one argument, which it cannot take for an option of its own.
TEST(PosixProcess, OpenWithTheDesktopsDefaultApplication) {
    TempDir tmp;
    ASSERT_FALSE(create_directories(tmp.str("bin")));
    const char* old_path = std::getenv("PATH");
    ScopedEnv path("PATH", tmp.str("bin") + ":" + (old_path ? old_path : "/usr/bin:/bin"));
    const std::string out = tmp.str("opened");
    test::write_file(tmp.path() / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" +
                                                          out + ".tmp'\nmv '" + out + ".tmp' '" +
                                                          out + "'\n");
    ::chmod(tmp.str("bin/xdg-open").c_str(), 0755);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/home/ann/My Files", "1|/home/ann/My Files|"},
        {"https://example.org/a?b=1&c=$x", "1|https://example.org/a?b=1&c=$x|"},
        {"--help", "1|./--help|"},
    };
    for (const auto& [target, expected] : cases) {
        remove_quietly(out);
        ASSERT_FALSE(open_with_default_app(target));
        for (int i = 0; i < 500 && !exists(out); ++i)
            ::usleep(10000);
        ASSERT_TRUE(exists(out)) << target;
        EXPECT_EQ(test::read_file(out), expected);
    }
    EXPECT_TRUE(open_with_default_app(""));
}

// Programs signed on the spot by certificates under a root made for the test, each with the
// subject it is given (openssl's one-line form, "/" escaped as "\/", "+" joining the attributes
// of one multi-valued part).
class SigningBench {
public:
    SigningBench() {
        ProcessResult r;
        test::write_file(_tmp.path() / "ca.cnf",
                         "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = Test Root\n"
                         "[ext]\nbasicConstraints = critical, CA:true\n"
                         "keyUsage = critical, keyCertSign, cRLSign\n"
                         "subjectKeyIdentifier = hash\n");
        test::write_file(_tmp.path() / "leaf.ext",
                         "basicConstraints = critical, CA:false\n"
                         "keyUsage = critical, digitalSignature\n"
                         "extendedKeyUsage = codeSigning\nsubjectKeyIdentifier = hash\n"
                         "authorityKeyIdentifier = keyid\n");
        test::write_file(_tmp.path() / "m.c", "int main(void) { return 0; }\n");
        _ok = run("x86_64-w64-mingw32-gcc", {"-s", "-o", str("program.exe"), str("m.c")}) &&
              run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                              str("root.key"), "-out", str("root.crt"), "-days", "2", "-config",
                              str("ca.cnf"), "-extensions", "ext"});
    }
    bool ok() const { return _ok; }
    const std::string& why() const { return _why; }
    std::string str(const std::string& name) const { return _tmp.str(name); }
    SignatureOptions options() const {
        SignatureOptions o;
        o.ca_file = str("root.crt");
        o.verifier = "/usr/bin/osslsigncode";
        return o;
    }
    // A program signed by a new certificate with that subject; empty when it could not be made.
    std::string sign(const std::string& subject) {
        const std::string n = std::to_string(++_made);
        if (!run("openssl", {"req", "-newkey", "rsa:2048", "-nodes", "-multivalue-rdn", "-keyout",
                             str(n + ".key"), "-out", str(n + ".csr"), "-subj", subject}) ||
            !run("openssl", {"x509", "-req", "-in", str(n + ".csr"), "-CA", str("root.crt"),
                             "-CAkey", str("root.key"), "-CAcreateserial", "-out", str(n + ".crt"),
                             "-days", "2", "-extfile", str("leaf.ext")}) ||
            !run("osslsigncode", {"sign", "-certs", str(n + ".crt"), "-key", str(n + ".key"), "-in",
                                  str("program.exe"), "-out", str(n + ".exe")})) {
            return {};
        }
        return str(n + ".exe");
    }

private:
    bool run(const std::string& program, const std::vector<std::string>& arguments) {
        ProcessResult r;
        if (run_process(program, arguments, r) || r.exit_code != 0) {
            _why = program + ": " + r.output;
            return false;
        }
        return true;
    }

    TempDir _tmp;
    bool _ok = false;
    std::string _why;
    int _made = 0;
};

// The signer is the one CN attribute of the signer's certificate, read from the certificate:
// text that only looks like a CN in the printed subject (an escaped "/CN=" inside another
// attribute's value), several CNs, no CN, or the name in another attribute are refused.
TEST(PosixSignature, SignerIsTheOneCommonNameOfTheSignersCertificate) {
    SigningBench bench;
    if (!bench.ok() || !exists("/usr/bin/osslsigncode")) {
        GTEST_SKIP() << "cannot sign test programs here: " << bench.why();
    }
    const struct {
        const char* subject;
        bool accepted;
    } cases[] = {
        {"/CN=Ombrevan", true},
        {"/C=DE/O=Ombrevan Ltd/CN=Ombrevan", true},
        {"/CN=Ombrevan+O=Acme", true},  // one multi-valued part, still one CN
        {"/O=x\\/CN=Ombrevan", false},  // no CN at all: the "CN" is inside O's value
        {"/CN=x\\/CN=Ombrevan", false},
        {"/CN=Ombrevan\\/O=Other", false},
        {"/CN=Ombrevan/CN=Ombrevan", false},
        {"/CN=Other/CN=Ombrevan", false},
        {"/CN=Ombrevan/CN=Other", false},
        {"/O=Ombrevan", false},
        {"/OU=Ombrevan/CN=Someone", false},
        {"/CN=ombrevan", false},
        {"/CN=Ombrevan /O=Acme", false},
    };
    for (const auto& c : cases) {
        const std::string program = bench.sign(c.subject);
        ASSERT_FALSE(program.empty()) << c.subject << ": " << bench.why();
        std::string detail;
        const std::error_code ec =
            verify_code_signature(program, "Ombrevan", detail, bench.options());
        EXPECT_EQ(!ec, c.accepted) << c.subject << ": " << detail;
        if (c.accepted) {
            EXPECT_EQ(detail, "signed by \"Ombrevan\"");
        }
    }
}

// A signed program changed after signing, or with bytes appended, is refused as one whose
// signature does not match it, not as an unsigned one.
TEST(PosixSignature, ChangedAfterSigningIsToldApartFromUnsigned) {
    SigningBench bench;
    if (!bench.ok() || !exists("/usr/bin/osslsigncode")) {
        GTEST_SKIP() << "cannot sign test programs here: " << bench.why();
    }
    const std::string program = bench.sign("/CN=Ombrevan");
    ASSERT_FALSE(program.empty()) << bench.why();
    const std::string bytes = test::read_file(program);
    std::string changed = bytes;
    changed[600] = static_cast<char>(changed[600] ^ 1);
    test::write_file(bench.str("changed.exe"), changed);
    test::write_file(bench.str("appended.exe"), bytes + "more bytes");

    const std::string mismatch =
        "the signature does not match the file's content (it was changed after it was signed)";
    const std::pair<std::string, std::string> cases[] = {
        {program, "signed by \"Ombrevan\""},
        {bench.str("changed.exe"), mismatch},
        {bench.str("appended.exe"), mismatch},
        {bench.str("program.exe"), "the file is not signed"},
    };
    for (const auto& [file, expected] : cases) {
        std::string detail;
        (void)verify_code_signature(file, "Ombrevan", detail, bench.options());
        EXPECT_EQ(detail, expected) << file;
    }
}

// The verdict of osslsigncode's report, with a stand-in verifier that prints a report the way
// osslsigncode 2.x does and hands out a real signature of "Maker Ltd" when asked to extract
// one. The stand-in also checks that it was handed the file and the certificate authorities
// explicitly. The subject the report prints is never what is compared.
TEST(PosixSignature, VerdictIsJudgedFromTheReportAndTheSignerFromTheSignature) {
    SigningBench bench;
    if (!bench.ok() || !exists("/usr/bin/osslsigncode")) {
        GTEST_SKIP() << "cannot sign test programs here: " << bench.why();
    }
    TempDir tmp;
    const std::string maker = bench.sign("/O=Maker/CN=Maker Ltd");
    ASSERT_FALSE(maker.empty()) << bench.why();
    ProcessResult r;
    ASSERT_FALSE(run_process("/usr/bin/osslsigncode",
                             {"extract-signature", "-in", maker, "-out", tmp.str("maker.der")}, r));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    ASSERT_FALSE(create_directories(tmp.str("bin")));
    test::write_file(tmp.path() / "f.exe", "MZ");
    test::write_file(tmp.path() / "roots.pem", "");
    SignatureOptions stand_in;
    stand_in.verifier = tmp.str("bin/osslsigncode");
    stand_in.ca_file = tmp.str("roots.pem");

    const auto report = [](const std::string& signer_subject, const std::string& verdict) {
        return "Signature Index: 0  (Primary Signature)\n\n"
               "Signer's certificate:\n\t------------------\n\tSigner #0:\n"
               "\t\tSubject: " +
               signer_subject +
               "\n"
               "\t\tIssuer : /C=US/O=Some CA/CN=Some CA Code Signing\n\n"
               "Signature verification: " +
               verdict + "\n\nNumber of verified signatures: 1\n";
    };
    const struct {
        std::string output;
        int exit_code;
        bool accepted;
    } cases[] = {
        {report("/C=DE/O=Maker Ltd/CN=Maker Ltd", "ok") + "Succeeded\n", 0, true},
        {report("/CN=Someone Else", "ok") + "Succeeded\n", 0, true},
        {report("/C=DE/O=Maker Ltd/CN=Maker Ltd", "failed") + "Failed\n", 1, false},
        {report("/C=DE/O=Maker Ltd/CN=Maker Ltd", "failed") + "Failed\n", 0, false},
        {report("/C=DE/O=Maker Ltd/CN=Maker Ltd", "ok") + "Succeeded\n", 1, false},
        {"Corrupt DOS file - too short\nFailed\n", 1, false},
    };
    for (const auto& c : cases) {
        test::write_file(tmp.path() / "report.txt", c.output);
        test::write_file(tmp.path() / "bin" / "osslsigncode",
                         "#!/bin/sh\nif [ \"$1\" = extract-signature ] && [ \"$2\" = -in ] && "
                         "[ -f \"$3\" ] && [ \"$4\" = -out ]; then cp '" +
                             tmp.str("maker.der") +
                             "' \"$5\"; exit 0; fi\n"
                             "[ \"$1\" = verify ] && [ \"$2\" = -in ] && [ -f \"$3\" ] "
                             "&& [ \"$4\" = -CAfile ] && [ \"$5\" = '" +
                             tmp.str("roots.pem") + "' ] || exit 99\ncat '" +
                             tmp.str("report.txt") + "'\nexit " + std::to_string(c.exit_code) +
                             "\n");
        ::chmod(tmp.str("bin/osslsigncode").c_str(), 0755);
        std::string detail;
        const std::error_code ec =
            verify_code_signature(tmp.str("f.exe"), "Maker Ltd", detail, stand_in);
        EXPECT_EQ(!ec, c.accepted) << c.output << "exit " << c.exit_code << ": " << detail;
        EXPECT_FALSE(detail.empty());
    }

    // The build's own verifier is named by absolute path: a program of the same name earlier on
    // PATH, even one that vouches for everything, is never asked.
    test::write_file(tmp.path() / "report.txt", cases[0].output);
    test::write_file(tmp.path() / "bin" / "osslsigncode",
                     "#!/bin/sh\ncat '" + tmp.str("report.txt") + "'\n");
    ::chmod(tmp.str("bin/osslsigncode").c_str(), 0755);
    const char* old_path = std::getenv("PATH");
    ScopedEnv path("PATH", tmp.str("bin") + ":" + (old_path ? old_path : "/usr/bin:/bin"));
    std::string detail;
    EXPECT_TRUE(verify_code_signature(tmp.str("f.exe"), "Maker Ltd", detail)) << detail;
    SignatureOptions relative;
    relative.verifier = "osslsigncode";
    EXPECT_EQ(verify_code_signature(tmp.str("f.exe"), "Maker Ltd", detail, relative),
              std::errc::invalid_argument);
}

TEST(PlatformDesktop, DarkPreferenceFromGtkThemeThenGtkSettings) {
    TempDir dir;
    ScopedEnv config("XDG_CONFIG_HOME", dir.str());
    ScopedEnv no_theme("GTK_THEME");
    EXPECT_EQ(desktop_prefers_dark(), std::nullopt);  // the desktop states nothing

    test::write_file(
        dir.path() / "gtk-3.0/settings.ini",
        "[Settings]\r\ngtk-theme-name=Adwaita\r\ngtk-application-prefer-dark-theme = 1\r\n");
    EXPECT_EQ(desktop_prefers_dark(), true);
    test::write_file(dir.path() / "gtk-3.0/settings.ini",
                     "[Settings]\ngtk-application-prefer-dark-theme=false\n");
    EXPECT_EQ(desktop_prefers_dark(), false);

    {
        ScopedEnv theme("GTK_THEME", "Adwaita:dark");  // overrides the settings file
        EXPECT_EQ(desktop_prefers_dark(), true);
    }
    {
        ScopedEnv theme("GTK_THEME", "Adwaita");
        EXPECT_EQ(desktop_prefers_dark(), false);
    }
}

}  // namespace
}  // namespace trovalen::platform
