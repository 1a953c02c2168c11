// Runs on trees that only POSIX calls can make and check: paths longer than PATH_MAX, names of
// up to 255 bytes, and file times outside the years a 64-bit count of nanoseconds holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "core/backup/backup_engine.h"
#include "engine_run.h"
#include "test_support.h"

namespace trovalen {
namespace {

using namespace test;

// One run of the folder src into dest.
RunOutcome run(const std::string& src, const std::string& dest, BackupMode mode, int threads,
               const std::string& log) {
    // With this one source folder, its contents land directly in dest, so src/far.txt becomes
    // dest/far.txt; the checks below rely on that layout.
    return run_engine(engine_set({src}, dest), mode, log, threads);
}

// The count is searched for with a space in front, so an expected 1 does not match "11 files
// copied". A run that reports errors in its list fails here even when the count is right.
bool copied(const RunOutcome& outcome, int files) {
    return outcome.success && outcome.errors.empty() &&
           outcome.message.find(" " + std::to_string(files) + " files copied, 0 errors") !=
               std::string::npos;
}

// A folder reached one component at a time, as no path text longer than PATH_MAX can be.
int open_deep(const fs::path& root, const std::vector<std::string>& folders, bool create) {
    // The caller owns the descriptor returned and must close it; a negative value means some
    // folder could not be opened.
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const std::string& name : folders) {
        if (dir < 0) {
            return -1;
        }
        // The result is not looked at, because the folder may be there from an earlier call; if it
        // could not be made, the openat below fails instead.
        if (create) {
            ::mkdirat(dir, name.c_str(), 0755);
        }
        // The child is opened relative to its parent, so the parent is closed only afterwards.
        // Just one descriptor stays open between steps, however deep the tree is.
        const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(dir);
        dir = next;
    }
    return dir;
}

// The ASSERT macros return from the function they stand in, so this has to return void. A failure
// here is recorded but does not by itself stop the calling test.
void write_deep(const fs::path& root, const std::vector<std::string>& folders,
                const std::string& name, const std::string& content) {
    const int dir = open_deep(root, folders, true);
    ASSERT_GE(dir, 0);
    // O_TRUNC matters when a file gets shorter: leaf.txt goes from 29 bytes back to 13 below and
    // must keep no tail of the longer text.
    const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::close(dir);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
}

// The content, or "(missing)".
std::string read_deep(const fs::path& root, const std::vector<std::string>& folders,
                      const std::string& name) {
    const int dir = open_deep(root, folders, false);
    // A missing folder on the way and a missing file give the same text, while an empty file gives
    // an empty string, so the two outcomes stay apart.
    if (dir < 0) {
        return "(missing)";
    }
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC);
    ::close(dir);
    if (fd < 0) {
        return "(missing)";
    }
    std::string content;
    char buffer[4096];
    // Only the n bytes just read are appended, since the last piece is usually shorter than the
    // buffer. The loop ends when read returns 0 at the end of the file, or a negative value.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

TEST(CopyEdgesPosix, PathsBeyondPathMaxAndNamesOf255BytesAreBackedUp) {
    TempDir tmp;
    const fs::path src = tmp.path() / "src";
    fs::create_directories(src);
    std::vector<std::string> folders;
    std::size_t length = src.string().size();
    // Each folder adds a 200-byte name and a slash. With a PATH_MAX of 4096 and a src path of 30
    // bytes, the loop stops after 22 folders, at 30 + 22 * 201 = 4452 bytes.
    for (int i = 0; length <= PATH_MAX + 200; ++i) {
        folders.push_back(std::string(200, static_cast<char>('a' + i % 26)));
        length += 201;
    }
    // This name is one byte short of the 255-byte limit and the next one is exactly at it, so
    // neither leaves room to append an ending while copying.
    const std::string long_name = std::string(250, 'n') + ".txt";
    ASSERT_EQ(long_name.size(), 254u);
    const std::string longest = std::string(255, 'z');
    write_deep(src, folders, "leaf.txt", "at the bottom");
    write_deep(src, folders, longest, "a long name at the bottom");
    write_deep(src, {}, long_name, "a long name at the top");
    // The first half of the chain, about 2200 bytes with the numbers above, is still an ordinary
    // path. Its file sits in a folder that the deeper files are reached through.
    const std::vector<std::string> half(folders.begin(), folders.begin() + folders.size() / 2);
    write_deep(src, half, "middle.txt", "half way down");

    for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        // A destination for each thread count lets the second full run start from an empty folder
        // as well.
        const std::string dest = tmp.str("dest" + std::to_string(threads));
        const std::string log = tmp.str("run.log");
        RunOutcome outcome = run(src.string(), dest, BackupMode::full, threads, log);
        // The four files are two at the bottom, one at the top and one half way down.
        EXPECT_TRUE(copied(outcome, 4))
            << outcome.message << " " << (outcome.errors.empty() ? "" : outcome.errors[0]);
        EXPECT_EQ(read_deep(dest, folders, "leaf.txt"), "at the bottom");
        EXPECT_EQ(read_deep(dest, folders, longest), "a long name at the bottom");
        EXPECT_EQ(read_deep(dest, {}, long_name), "a long name at the top");
        EXPECT_EQ(read_deep(dest, half, "middle.txt"), "half way down");

        outcome = run(src.string(), dest, BackupMode::incremental, threads, log);
        EXPECT_TRUE(copied(outcome, 0)) << outcome.message;
        // A change at the bottom is found and copied; then nothing is left to copy.
        write_deep(src, folders, "leaf.txt", "changed at the bottom, longer");
        // The new text has 29 bytes instead of 13, so the change shows in the size even if both
        // writes got the same file time.
        outcome = run(src.string(), dest, BackupMode::incremental, threads, log);
        EXPECT_TRUE(copied(outcome, 1)) << outcome.message;
        EXPECT_EQ(read_deep(dest, folders, "leaf.txt"), "changed at the bottom, longer");
        outcome = run(src.string(), dest, BackupMode::incremental, threads, log);
        EXPECT_TRUE(copied(outcome, 0)) << outcome.message;
        // The source goes back to its first text because the next round expects it after its own
        // full run.
        write_deep(src, folders, "leaf.txt", "at the bottom");
    }
}

struct timespec mtime_of(const fs::path& path) {
    struct stat st {};
    // ASSERT cannot be used in a function that returns a value. If stat fails, the test is marked
    // failed and the zeroed time is returned.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
}

void set_mtime(const fs::path& path, std::int64_t seconds, long nanoseconds) {
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    const struct timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                                      {static_cast<time_t>(seconds), nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(CopyEdgesPosix, FileTimesFarFromNowRoundTripAndLaterChangesAreCopied) {
    struct Case {
        const char* name;
        std::int64_t seconds;
        long nanoseconds;
    };
    // A signed 64-bit count of nanoseconds ends at about 9223372036.85 seconds on either side of
    // 1970, so 9223372037 and -9223372037 are the first whole seconds outside it.
    const std::vector<Case> cases = {
        {"2300-01-01", 10413792000, 123456789},
        {"just after the end of a 64-bit nanosecond count", 9223372037, 1},
        {"1600-01-01 (or the earliest time the file system holds)", -11676096000, 500000000},
        {"just before the start of a 64-bit nanosecond count", -9223372037, 0},
        {"2446, the last year of ext4", 15032385535, 999999999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path file = tmp.path() / "src" / "far.txt";
        write_file(file, "first");
        set_mtime(file, c.seconds, c.nanoseconds);
        // A file system may round or clamp the time it was given. The checks therefore compare
        // with the time read back, not with the numbers in the table.
        const struct timespec source = mtime_of(file);  // as the file system holds it
        const std::string log = tmp.str("run.log");
        const std::string dest = tmp.str("dest");

        RunOutcome outcome = run(tmp.str("src"), dest, BackupMode::full, 1, log);
        EXPECT_TRUE(copied(outcome, 1)) << outcome.message;
        const struct timespec copy = mtime_of(tmp.path() / "dest" / "far.txt");
        EXPECT_EQ(copy.tv_sec, source.tv_sec);
        EXPECT_EQ(copy.tv_nsec, source.tv_nsec);
        // Nothing is copied again only if the times of source and copy still compare as unchanged
        // outside the 64-bit range.
        outcome = run(tmp.str("src"), dest, BackupMode::incremental, 1, log);
        EXPECT_TRUE(copied(outcome, 0)) << outcome.message;

        // The same size, a day later.
        write_file(file, "later");
        // "first" and "later" both have five bytes, so only the time can tell the run that the
        // file changed.
        set_mtime(file, source.tv_sec + 86400, source.tv_nsec);
        // At the last moment a file system can store, a day more is clamped to the same second,
        // and there is no change left to detect.
        if (mtime_of(file).tv_sec == source.tv_sec) {
            continue;  // the file system holds no later time
        }
        outcome = run(tmp.str("src"), dest, BackupMode::incremental, 1, log);
        EXPECT_TRUE(copied(outcome, 1)) << outcome.message;
        EXPECT_EQ(read_file(tmp.path() / "dest" / "far.txt"), "later");
    }
}

}  // namespace
}  // namespace trovalen
