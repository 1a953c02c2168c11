// Runs on trees someone else can write into while the run works: a destination folder renamed
// away and replaced by a link, a source file or folder swapped for a link to a file only root
// may read, a destination reached through a bind mount of the source; and what a backup keeps
// of its files besides their bytes (owners, setuid bits, folder modes and times, holes,
// extended attributes). The writers that race the run are ordinary users where root runs.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/backup/backup_engine.h"
#include "engine_run.h"
#include "platform/files.h"
#include "test_support.h"

namespace trovalen {
namespace {

using namespace test;

constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;

bool copied_cleanly(const RunOutcome& outcome, int files) {
    return outcome.success && outcome.errors.empty() &&
           outcome.message.find(" " + std::to_string(files) + " files copied, 0 errors") !=
               std::string::npos;
}

// Every ancestor of root may be passed by another user, so that a child dropped to nobody
// reaches the tree.
void open_path_to(const fs::path& root) {
    for (fs::path at = root; at.has_relative_path(); at = at.parent_path()) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0 && (st.st_mode & S_IXOTH) == 0) {
            ::chmod(at.c_str(), st.st_mode | S_IXOTH);
        }
        if (at == at.parent_path()) {
            break;
        }
    }
}

void chown_tree(const fs::path& root, uid_t uid, gid_t gid) {
    ::lchown(root.c_str(), uid, gid);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        ::lchown(entry.path().c_str(), uid, gid);
    }
}

// Runs body in a child process as nobody; the child ends when body returns or stop is set
// (kill). Returns its pid.
template <class F>
pid_t as_nobody(F&& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(NOGROUP) != 0 || ::setuid(NOBODY) != 0) {
            ::_exit(3);
        }
        body();
        ::_exit(0);
    }
    return pid;
}

bool any_file_holds(const fs::path& root, const std::string& text) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && !entry.is_symlink() &&
            read_file(entry.path()).find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A folder of the destination renamed away while the run fills it, and a link to an outside
// folder put at its name by an ordinary user who may write into the destination: not one file
// lands outside, whatever moment the swap hits.
TEST(HostileTree, DestinationFolderSwappedForALinkNeverSendsAWriteOutside) {
    if (!running_as_root()) {
        GTEST_SKIP() << "the swap is an ordinary user's, against a run of root's";
    }
    for (const int threads : {1, 8}) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::to_string(threads) + " threads, round " + std::to_string(round));
            TempDir tmp;
            open_path_to(tmp.path());
            for (int i = 0; i < 2000; ++i) {
                write_file(tmp.path() / "src" / "X" / ("f" + std::to_string(i)),
                           std::string(2048, 'x'));
            }
            write_file(tmp.path() / "src" / "X" / "authorized_keys", "ssh-ed25519 backup");
            fs::create_directories(tmp.path() / "dest");
            fs::create_directories(tmp.path() / "outside");
            ::chmod(tmp.str("dest").c_str(), 0777);
            ::chmod(tmp.str("outside").c_str(), 0777);
            write_file(tmp.path() / "outside" / "authorized_keys", "the user's own key");
            const std::string x = tmp.str("dest/X");
            const std::string away = tmp.str("dest/X.away");
            const std::string outside = tmp.str("outside");
            const int delay_us = 200 + round * 1500;
            const pid_t racer = as_nobody([&] {
                struct stat st {};
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (::lstat(x.c_str(), &st) != 0) {
                    if (std::chrono::steady_clock::now() > until) {
                        ::_exit(4);
                    }
                }
                ::usleep(static_cast<useconds_t>(delay_us));
                if (::rename(x.c_str(), away.c_str()) != 0 ||
                    ::symlink(outside.c_str(), x.c_str()) != 0) {
                    ::_exit(5);
                }
            });
            const RunOutcome outcome = run_engine(engine_set({tmp.str("src")}, tmp.str("dest")),
                                                  BackupMode::full, tmp.str("run.log"), threads);
            int status = 0;
            ::waitpid(racer, &status, 0);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(count_files(tmp.path() / "outside"), 1u) << outcome.message;
            EXPECT_EQ(read_file(tmp.path() / "outside" / "authorized_keys"), "the user's own key");
            // What the run wrote went into the folder it had made, under its new name.
            EXPECT_EQ(count_files(tmp.path() / "dest" / "X.away"), 2001u - outcome.errors.size());
        }
    }
}

// An ordinary user swaps a source file, and a source folder, for links to what only root may
// read, back and forth while the run of root's scans and copies: the backup never holds the
// secret, whichever moment each swap hits; a link met is never followed.
TEST(HostileTree, SourceEntriesSwappedForLinksAreNeverFollowed) {
    if (!running_as_root()) {
        GTEST_SKIP() << "the swap is an ordinary user's, against a run of root's";
    }
    for (const int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        TempDir tmp;
        open_path_to(tmp.path());
        write_file(tmp.path() / "secret" / "notes", "SECRET of root");
        write_file(tmp.path() / "secretdir" / "notes", "SECRET of root");
        ::chmod(tmp.str("secret").c_str(), 0700);
        ::chmod(tmp.str("secretdir").c_str(), 0700);
        for (int i = 0; i < 1500; ++i) {
            write_file(
                tmp.path() / "src" / ("a" + std::to_string(i % 30)) / ("f" + std::to_string(i)),
                std::string(1024, 'p'));
        }
        write_file(tmp.path() / "src" / "sub" / "notes", "plain notes");
        write_file(tmp.path() / "src" / "folder" / "notes", "plain notes");
        chown_tree(tmp.path() / "src", NOBODY, NOGROUP);
        const std::string notes = tmp.str("src/sub/notes");
        const std::string folder = tmp.str("src/folder");
        const std::string secret = tmp.str("secret/notes");
        const std::string secret_dir = tmp.str("secretdir");
        const pid_t racer = as_nobody([&] {
            const std::string kept = notes + ".kept";
            const std::string kept_folder = folder + ".kept";
            for (;;) {
                ::rename(notes.c_str(), kept.c_str());
                ::symlink(secret.c_str(), notes.c_str());
                ::rename(folder.c_str(), kept_folder.c_str());
                ::symlink(secret_dir.c_str(), folder.c_str());
                ::usleep(50);
                ::unlink(notes.c_str());
                ::rename(kept.c_str(), notes.c_str());
                ::unlink(folder.c_str());
                ::rename(kept_folder.c_str(), folder.c_str());
                ::usleep(50);
            }
        });
        for (int run = 0; run < 2; ++run) {
            (void)run_engine(engine_set({tmp.str("src")}, tmp.str("dest")), BackupMode::full,
                             tmp.str("run.log"), threads);
        }
        ::kill(racer, SIGKILL);
        ::waitpid(racer, nullptr, 0);
        EXPECT_FALSE(any_file_holds(tmp.path() / "dest", "SECRET"));
    }
}

// A destination reached through a bind mount of the source: the source walk meets the
// destination under a name that reads like any other folder, and must leave it out all the
// same, or every run would nest the backup one level deeper.
TEST(HostileTree, DestinationThroughABindMountOfTheSourceIsLeftOut) {
    if (!running_as_root()) {
        GTEST_SKIP() << "a bind mount needs root";
    }
    TempDir tmp;
    write_file(tmp.path() / "src" / "a.txt", "alpha");
    write_file(tmp.path() / "src" / "sub" / "b.txt", "bravo");
    fs::create_directories(tmp.path() / "view");
    if (::mount(tmp.str("src").c_str(), tmp.str("view").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "bind mount: " << std::strerror(errno);
    }
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{tmp.str("view")};
    const BackupSet set = engine_set({tmp.str("src")}, tmp.str("view/backup"));
    for (const BackupMode mode : {BackupMode::full, BackupMode::incremental, BackupMode::full}) {
        const RunOutcome outcome = run_engine(set, mode, tmp.str("run.log"));
        EXPECT_TRUE(outcome.success) << outcome.message;
        EXPECT_TRUE(outcome.errors.empty());
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "src" / "backup" / "backup"));
    EXPECT_EQ(read_file(tmp.path() / "src" / "backup" / "sub" / "b.txt"), "bravo");
}

// A program of another user's, setuid to that user: as root the copy keeps its owner and so its
// bits; run by an ordinary user the copy is that user's own, and one of another owner's loses
// setuid and setgid.
TEST(HostileTree, SetuidAndSetgidGoWhereTheOwnerDoesNotFollow) {
    if (!running_as_root()) {
        GTEST_SKIP() << "needs files of two users";
    }
    TempDir tmp;
    open_path_to(tmp.path());
    write_file(tmp.path() / "src" / "tool", "#!/bin/sh\n");
    ::chown(tmp.str("src/tool").c_str(), NOBODY, NOGROUP);
    ::chmod(tmp.str("src/tool").c_str(), 06755);
    write_file(tmp.path() / "src" / "rootish", "#!/bin/sh\n");
    ::chmod(tmp.str("src/rootish").c_str(), 04755);
    ::chmod(tmp.str("src").c_str(), 0755);

    ASSERT_TRUE(copied_cleanly(run_engine(engine_set({tmp.str("src")}, tmp.str("by_root")),
                                          BackupMode::full, tmp.str("run.log")),
                               2));
    struct stat st {};
    ASSERT_EQ(::stat(tmp.str("by_root/tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, NOBODY);
    EXPECT_EQ(st.st_gid, NOGROUP);
    EXPECT_EQ(st.st_mode & 07777, 06755u);

    fs::create_directories(tmp.path() / "users");
    ::chmod(tmp.str("users").c_str(), 0777);
    const std::string src = tmp.str("src");
    const std::string dest = tmp.str("users/by_nobody");
    const std::string log = tmp.str("users/run.log");
    const pid_t child = as_nobody([&] {
        const RunOutcome outcome = run_engine(engine_set({src}, dest), BackupMode::full, log, 1);
        ::_exit(copied_cleanly(outcome, 2) ? 0 : 6);
    });
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    struct Case {
        const char* name;
        unsigned mode;  // the copy's, made by nobody
    };
    // nobody's own program stays nobody's with its bits; root's loses them.
    for (const Case& c : {Case{"tool", 06755}, Case{"rootish", 0755}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::stat((dest + "/" + c.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, NOBODY);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
}

// What cp -a keeps besides the bytes: folder modes (a private folder stays private, a
// read-only one still gets its files), the times of the folders a run makes, holes, and the
// user's extended attributes.
TEST(HostileTree, FolderModesTimesHolesAndUserAttributesAreKept) {
    TempDir tmp;
    write_file(tmp.path() / "src" / "private" / "diary", "dear diary");
    write_file(tmp.path() / "src" / "shared" / "readme", "hello");
    write_file(tmp.path() / "src" / "frozen" / "deep" / "kept", "kept");
    ::chmod(tmp.str("src/private").c_str(), 0700);
    ::chmod(tmp.str("src/shared").c_str(), 0755);
    ::chmod(tmp.str("src/frozen/deep").c_str(), 0500);
    ::chmod(tmp.str("src/frozen").c_str(), 0550);
    for (const char* folder : {"src/private", "src/shared", "src/frozen/deep", "src/frozen"}) {
        set_mtime(tmp.path() / folder, 1500000000.25);
    }
    // 64 MiB with data only at its two ends.
    {
        const int fd = ::open(tmp.str("src/shared/disk.img").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
        ASSERT_EQ(::pwrite(fd, "tail", 4, (64 << 20) - 4), 4);
        ::close(fd);
    }
    const bool xattrs =
        ::setxattr(tmp.str("src/shared/readme").c_str(), "user.origin", "camera", 6, 0) == 0;
    set_mtime(tmp.path() / "src" / "shared", 1500000000.25);

    for (const BackupMode mode : {BackupMode::full, BackupMode::incremental}) {
        SCOPED_TRACE(to_text(mode));
        const std::string dest = tmp.str(std::string("dest_") + std::string(to_text(mode)));
        ASSERT_TRUE(copied_cleanly(
            run_engine(engine_set({tmp.str("src")}, dest), mode, tmp.str("run.log")), 4));
        const fs::path out(dest);
        struct Case {
            const char* folder;
            unsigned mode;
        };
        for (const Case& c : {Case{"private", 0700}, Case{"shared", 0755},
                              Case{"frozen/deep", 0500}, Case{"frozen", 0550}}) {
            SCOPED_TRACE(c.folder);
            struct stat st {};
            ASSERT_EQ(::stat((out / c.folder).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            EXPECT_EQ(get_mtime(out / c.folder), 1500000000.25);
        }
        EXPECT_EQ(read_file(out / "frozen" / "deep" / "kept"), "kept");
        struct stat image {};
        ASSERT_EQ(::stat((out / "shared" / "disk.img").c_str(), &image), 0);
        EXPECT_EQ(image.st_size, 64 << 20);
        EXPECT_LT(image.st_blocks * 512, 1 << 20) << "the holes were filled";
        const std::string bytes = read_file(out / "shared" / "disk.img");
        EXPECT_EQ(bytes.substr(0, 4), "head");
        EXPECT_EQ(bytes.substr(bytes.size() - 4), "tail");
        EXPECT_EQ(bytes.find_first_not_of('\0', 4), bytes.size() - 4);
        if (xattrs) {
            char value[16] = {};
            EXPECT_EQ(
                ::getxattr((out / "shared" / "readme").c_str(), "user.origin", value, sizeof value),
                6);
            EXPECT_EQ(std::string(value), "camera");
        }
        // Let the test's own clean-up in.
        ::chmod((out / "frozen").c_str(), 0755);
        ::chmod((out / "frozen" / "deep").c_str(), 0755);
    }
    ::chmod(tmp.str("src/frozen").c_str(), 0755);
    ::chmod(tmp.str("src/frozen/deep").c_str(), 0755);
}

// A destination on a file system that keeps no permission bits (exFAT through FUSE refuses
// chmod): the copies are made all the same, and the run says so once.
TEST(HostileTree, FileSystemWithoutModesIsOneWarningNotAnErrorPerFile) {
    CaseBlindDisk disk;
    if (!disk.ok()) {
        GTEST_SKIP() << disk.reason();
    }
    TempDir tmp;
    for (int i = 0; i < 5; ++i) {
        write_file(tmp.path() / "src" / "sub" / ("f" + std::to_string(i)), "data");
        ::chmod(tmp.str("src/sub/f" + std::to_string(i)).c_str(), 0600 + i);
    }
    ::chmod(tmp.str("src/sub").c_str(), 0700);
    const RunOutcome outcome = run_engine(engine_set({tmp.str("src")}, disk.str("backup")),
                                          BackupMode::full, tmp.str("run.log"));
    EXPECT_TRUE(copied_cleanly(outcome, 5)) << outcome.message;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(read_file(disk.path() / "backup" / "sub" / ("f" + std::to_string(i))), "data");
    }
    const std::string log = read_file(tmp.path() / "run.log");
    const std::string warning = "cannot hold permission bits";
    const std::size_t first = log.find(warning);
    if (first != std::string::npos) {
        EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
    }
}

// Hard links inside one source stay one file under several names, in the backup and in its
// snapshot alike; a file of one name, and an edit that a later run copies, stay apart.
TEST(HostileTree, HardLinksStayOneFileWithSeveralNames) {
    auto inode = [](const fs::path& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    TempDir tmp;
    write_file(tmp.path() / "src" / "a", "one file, three names");
    write_file(tmp.path() / "src" / "alone", "one file, three names");
    fs::create_directories(tmp.path() / "src" / "sub");
    fs::create_hard_link(tmp.path() / "src" / "a", tmp.path() / "src" / "sub" / "b");
    fs::create_hard_link(tmp.path() / "src" / "a", tmp.path() / "src" / "c");
    BackupSet set = engine_set({tmp.str("src")}, tmp.str("Backups/dest"));
    set.timestamp_mode = SnapshotMode::standard_and_timestamp;
    const RunOutcome outcome = run_engine(set, BackupMode::full, tmp.str("run.log"));
    ASSERT_TRUE(copied_cleanly(outcome, 4)) << outcome.message;
    const fs::path dest = tmp.path() / "Backups" / "dest";
    std::vector<fs::path> roots = {dest};
    for (const auto& snapshot : fs::directory_iterator(tmp.path() / "Backups" / "Timestamp_dest")) {
        roots.push_back(snapshot.path());
    }
    ASSERT_EQ(roots.size(), 2u);
    for (const fs::path& root : roots) {
        SCOPED_TRACE(root.string());
        EXPECT_NE(inode(root / "a"), 0u);
        EXPECT_EQ(inode(root / "sub" / "b"), inode(root / "a"));
        EXPECT_EQ(inode(root / "c"), inode(root / "a"));
        EXPECT_NE(inode(root / "alone"), inode(root / "a"));
        EXPECT_EQ(read_file(root / "c"), "one file, three names");
    }
}

}  // namespace
}  // namespace trovalen
