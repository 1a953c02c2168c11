// One-way runs on real trees: scan rules, change test, snapshots, messages, log and cancelling.
#include "core/backup/backup_engine.h"
#include "core/fs/engine_constants.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <set>

#include "core/common/date_time.h"
#include "core/engine/dest_cache.h"
#include "core/engine/dest_index.h"
#include "core/engine/dest_indexing.h"
#include "core/sync/sync_state.h"
#include "engine_run.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "test_support.h"

namespace trovalen {
namespace {

using namespace test;

// Spelled as the three UTF-8 bytes of the character, so the expected texts hold the same bytes
// whatever encoding the compiler assumes for this source.
const std::string EM_DASH = "\xE2\x80\x94";

// True when text has the shape of pattern, in which '9' stands for any digit.
bool matches_shape(const std::string& text, const std::string& pattern) {
    // Must come before the loop, which indexes pattern with positions taken from text.
    if (text.size() != pattern.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // A '9' takes any digit, while other digits stand for themselves: "9999-99-99_99-99-99-3"
        // accepts any date and time but only the suffix 3. A pattern cannot ask for a literal
        // nine.
        if (pattern[i] == '9' ? !digit : text[i] != pattern[i]) {
            return false;
        }
    }
    return true;
}

// Cuts at each CRLF and keeps what follows the last one, so a text that ends in CRLF yields a
// final empty string: "a\r\n\r\n" gives "a", "", "". Empty text gives one empty string. A lone
// '\n' does not split and stays inside its line, where an exact comparison shows it.
std::vector<std::string> split_crlf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    lines.push_back(text.substr(start));
    return lines;
}

// Everything one run told its caller, in order.
struct Recorder {
    // Held by the callbacks while they write the fields below, since a run reports from threads
    // other than the test's. The tests read the fields without it, but only once wait() has
    // returned or the engine is destroyed.
    std::mutex lock;
    std::condition_variable done_cv;
    std::vector<ProgressInfo> progress;
    std::vector<std::string> events;  // "progress:<phase>", "error", "complete"
    // Set name, path and message, in the order of the error callback's arguments; the tests index
    // them as [0], [1] and [2].
    std::vector<std::array<std::string, 3>> errors;
    int completions = 0;
    bool success = false;
    std::string message;
    // Sticky: run() does not reset it, so one callback on the test's own thread also fails the
    // check of each later run in that test.
    bool caller_thread_used = false;
    // Taken when the fixture is built, which googletest does on the thread that then runs the test
    // body, the same one that calls start().
    std::thread::id caller = std::this_thread::get_id();
    // Set it before run(); it is called on the reporting thread, after the report has been
    // recorded. run() does not clear it, so it stays in force for later runs of the same test.
    std::function<void(const ProgressInfo&, BackupEngine&)> on_progress_hook;
    // Not owned. It points at the engine make() built last and dangles once that engine is gone,
    // which for run() is on return, so use it only from within a hook.
    BackupEngine* engine = nullptr;

    // Call it with lock held: it writes a plain bool that several threads may reach.
    void note_thread() {
        if (std::this_thread::get_id() == caller) {
            caller_thread_used = true;
        }
    }
};

// Gives each test a fresh folder and a fresh Recorder. run() takes a set through one whole run and
// checks what holds for any run; a test that needs the engine before or during its run, to
// preview, cancel or destroy it, calls make() and drives it by itself.
class EngineTest : public ::testing::Test {
protected:
    // Builds an engine whose callbacks fill rec, but does not start it. The callbacks capture the
    // fixture, so the engine must be destroyed before the fixture is; a local variable of the test
    // body meets that.
    std::unique_ptr<BackupEngine> make(const BackupSet& set, BackupMode mode, int threads = 0) {
        auto engine = std::make_unique<BackupEngine>(
            set, mode,
            [this](const ProgressInfo& p) {
                // The hook is copied under the lock and called after its release. A hook may call
                // back into the engine, as the cancelling tests do, and with the mutex still held
                // another callback on this thread would deadlock and those on other threads would
                // stall.
                std::function<void(const ProgressInfo&, BackupEngine&)> hook;
                {
                    std::lock_guard guard(rec.lock);
                    rec.note_thread();
                    rec.progress.push_back(p);
                    rec.events.push_back("progress:" + std::string(to_text(p.phase)));
                    hook = rec.on_progress_hook;
                }
                if (hook) {
                    hook(p, *rec.engine);
                }
            },
            [this](bool ok, const std::string& message) {
                std::lock_guard guard(rec.lock);
                rec.note_thread();
                rec.completions += 1;
                rec.success = ok;
                rec.message = message;
                rec.events.push_back("complete");
                rec.done_cv.notify_all();
            },
            [this](const std::string& name, const std::string& path, const std::string& message) {
                std::lock_guard guard(rec.lock);
                rec.note_thread();
                rec.errors.push_back({name, path, message});
                rec.events.push_back("error");
            },
            log_path(), threads);
        // Has to be set before start(), because the very first progress report may already run a
        // hook that dereferences it.
        rec.engine = engine.get();
        return engine;
    }

    // Clears what an earlier run recorded, runs the set to its end and checks the rules common to
    // the runs made here: one completion, nothing reported after it, no callback on the caller's
    // thread. success and message are not cleared; the completion overwrites them. A failed ASSERT
    // here leaves only this function, and the test body goes on with its own checks.
    void run(const BackupSet& set, BackupMode mode, int threads = 0) {
        rec.progress.clear();
        rec.events.clear();
        rec.errors.clear();
        rec.completions = 0;
        auto engine = make(set, mode, threads);
        engine->start();
        ASSERT_TRUE(engine->wait(60000));
        // One completion also means that events is not empty, so back() on the next line has an
        // element to return.
        ASSERT_EQ(rec.completions, 1);
        ASSERT_EQ(rec.events.back(), "complete");
        EXPECT_FALSE(rec.caller_thread_used);
    }

    // Lies under logs, beside the src and dest folders the tests use, so the log is neither
    // scanned as a source nor counted among the copies.
    std::string log_path() const { return tmp.str("logs/run.log"); }
    // A log that was never created reads as empty text, so comparing with "" accepts both a
    // missing log and an empty one.
    std::string log_text() const {
        return fs::exists(log_path()) ? read_file(log_path()) : std::string();
    }
    // Needs at least one recorded report: back() of an empty vector is undefined.
    const ProgressInfo& last_progress() const { return rec.progress.back(); }

    // The result text with its elapsed time masked, to be compared with what mask_elapsed() makes
    // of the real message. completed(5, 0) ends in "5 files copied, 0 errors, elapsed ##:##", so
    // the time a run takes does not matter.
    static std::string completed(int files, int errors) {
        return "Completed " + EM_DASH + " " + std::to_string(files) + " files copied, " +
               std::to_string(errors) + " errors, elapsed ##:##";
    }

    // A small source tree: 3 folders, 5 files.
    void make_tree(const fs::path& root) {
        write_file(root / "a.txt", "alpha");
        write_file(root / "sub" / "b.txt", "bravo!");
        write_file(root / "sub" / "deeper" / "c.txt", "charlie");
        // An empty file, so the runs on this tree also have to copy something of zero bytes.
        write_file(root / "sub" / "deeper" / "d.txt", "");
        write_file(root / "other" / "e.txt", "echo echo");
    }

    TempDir tmp;
    Recorder rec;
};

TEST_F(EngineTest, EmptySetCompletesAtOnce) {
    run(engine_set({}, tmp.str("dest")), BackupMode::incremental);
    EXPECT_TRUE(rec.success);
    EXPECT_EQ(mask_elapsed(rec.message), completed(0, 0));
    EXPECT_EQ(to_text(last_progress().phase), "done");
    // With nothing to copy the fraction stays 0.0 even in the done phase, whereas a run that
    // copied its files ends at 1.0. A finished run is therefore told by its phase, not by its
    // fraction.
    EXPECT_EQ(last_progress().progress_fraction(), 0.0);
    // The very first report is the scanning record with every count at zero.
    const ProgressInfo& first = rec.progress.front();
    EXPECT_EQ(to_text(first.phase), "scanning");
    EXPECT_EQ(first.files_total + first.files_done + first.bytes_total + first.error_count +
                  first.files_scan_total + first.files_dest_total,
              0);
}

// A source that does not exist counts as one error and gets a log entry, but the error callback is
// not called and the run still succeeds with 0 files copied.
TEST_F(EngineTest, MissingSourceIsLoggedNotReported) {
    const std::string missing = platform::normalize_path(tmp.str("no-such-source"));
    run(engine_set({missing}, tmp.str("dest")), BackupMode::incremental);
    EXPECT_TRUE(rec.success);
    EXPECT_EQ(mask_elapsed(rec.message), completed(0, 1));
    EXPECT_TRUE(rec.errors.empty());
    // Error entry: three lines; then the run entry: two lines; CRLF throughout, nothing else.
    const std::vector<std::string> lines = split_crlf(log_text());
    // The five lines each end in CRLF, so split_crlf() returns six strings, the last one empty.
    // The ASSERT also guards the indexing that follows.
    ASSERT_EQ(lines.size(), 6u) << log_text();
    // A shape for matches_shape(), not a literal text. A '9' that happens to stand in the
    // temporary path appended to it would match any digit too; the comparison of the second line
    // checks the path exactly.
    const std::string stamp = "[9999-99-99 99:99:99] [Docs] ";
    EXPECT_TRUE(matches_shape(lines[0], stamp + missing)) << lines[0];
    EXPECT_EQ(lines[1], "  FileNotFoundError: Source not found: " + missing);
    EXPECT_EQ(lines[2], "");
    EXPECT_TRUE(matches_shape(
        lines[3], stamp + "Completed " + EM_DASH + " 0 files copied, 1 errors, elapsed 99:99"))
        << lines[3];
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "");
}

// Entries that cannot reach the log are lost; the run's result says so on a line of its own,
// naming the log, so that no one is sent to look for them there.
TEST_F(EngineTest, ARunWhoseLogCannotBeWrittenSaysSo) {
    // With a plain file in the place of the folder, the log cannot be opened whatever rights the
    // test runs with; a folder without write permission would not stop root.
    write_file(tmp.path() / "plain", "a file where the log's folder should be");
    const std::string log = platform::join_path(tmp.str("plain"), "run.log");
    const std::string missing = platform::normalize_path(tmp.str("no-such-source"));
    // Uses run_engine() because it takes the log's path, while make() and run() write to
    // log_path() in every case.
    const test::RunOutcome outcome =
        test::run_engine(engine_set({missing}, tmp.str("dest")), BackupMode::incremental, log);
    EXPECT_TRUE(outcome.success);
    const std::size_t line_end = outcome.message.find('\n');
    ASSERT_NE(line_end, std::string::npos) << outcome.message;
    EXPECT_EQ(mask_elapsed(outcome.message.substr(0, line_end)), completed(0, 1));
    const std::string note = outcome.message.substr(line_end + 1);
    // Only the start and the end of the note are compared; the text between the parentheses is
    // left open.
    EXPECT_EQ(note.rfind("The log could not be written (", 0), 0u) << note;
    EXPECT_TRUE(note.ends_with("): " + log)) << note;

    // A log that can be written adds nothing to the result.
    const test::RunOutcome fine = test::run_engine(engine_set({missing}, tmp.str("dest")),
                                                   BackupMode::incremental, log_path());
    EXPECT_EQ(fine.message.find('\n'), std::string::npos) << fine.message;
}

TEST_F(EngineTest, FullThenIncrementalFollowsTheChangeTest) {
    make_tree(tmp.path() / "src");
    const std::string dest = tmp.str("dest");
    const BackupSet set = engine_set({tmp.str("src")}, dest);
    run(set, BackupMode::full);
    EXPECT_EQ(mask_elapsed(rec.message), completed(5, 0));
    EXPECT_EQ(read_file(tmp.path() / "dest" / "sub" / "deeper" / "c.txt"), "charlie");
    // Times are copied with their full precision.
    EXPECT_EQ(fs::last_write_time(tmp.path() / "src" / "sub" / "b.txt"),
              fs::last_write_time(tmp.path() / "dest" / "sub" / "b.txt"));
    EXPECT_FALSE(fs::exists(dest_cache_path(platform::normalize_path(dest))))
        << "a full run neither reads nor writes the index cache";

    // Nothing is copied, because the full run gave the copies their sources' times, yet this run
    // leaves an index cache behind where the full run left none.
    run(set, BackupMode::incremental);
    EXPECT_EQ(mask_elapsed(rec.message), completed(0, 0));
    EXPECT_TRUE(fs::exists(dest_cache_path(platform::normalize_path(dest))));

    const fs::path b = tmp.path() / "src" / "sub" / "b.txt";
    const double base = test::get_mtime(b);
    struct Case {
        const char* name;
        double shift;
        int copied;
    };
    // This destination keeps times exactly, so any later source time is an edit (a same-size
    // edit a second later among them); only where a file system stores coarse times is there
    // slack (the exFAT cases of one_way_edges_posix_test).
    for (const Case& c : {Case{"one second newer", 1.0, 1}, Case{"three seconds newer", 3.0, 1},
                          Case{"a millisecond newer", 0.001, 1}, Case{"back to equal", 0.0, 0},
                          Case{"one second older", -1.0, 0}}) {
        SCOPED_TRACE(c.name);
        // Only the source's time moves. Size and content stay as they are, so the time alone
        // decides: one millisecond later is copied, one second earlier is not.
        test::set_mtime(b, base + c.shift);
        run(set, BackupMode::incremental);
        EXPECT_EQ(mask_elapsed(rec.message), completed(c.copied, 0));
        // Both sides go back to base, because a copy hands the shifted time to the destination.
        // Without this the destination would stand at base + 3 after the second case, and the
        // third, at base + 0.001, would count as older and copy 0 files instead of 1.
        test::set_mtime(b, base);
        test::set_mtime(tmp.path() / "dest" / "sub" / "b.txt", base);
    }
}

TEST_F(EngineTest, UnchangedIncrementalReadsNoFileStatusInTheDestination) {
    // Fifty files in each of d0 and d1. With 100 files, one status read per destination file would
    // stand out clearly from the few reads the folders need.
    for (int i = 0; i < 100; ++i) {
        write_file(tmp.path() / "src" / ("d" + std::to_string(i % 2)) / ("f" + std::to_string(i)),
                   "data");
    }
    const BackupSet set = engine_set({tmp.str("src")}, tmp.str("dest"));
    run(set, BackupMode::incremental);
    EXPECT_EQ(mask_elapsed(rec.message), completed(100, 0));
    // Folders written by this run count as changed at the next one; put their times back so
    // the following runs see them unchanged.
    auto age = [&] {
        for (const char* folder : {"dest", "dest/d0", "dest/d1"}) {
            test::set_mtime(tmp.path() / folder, 1600000000);
        }
    };
    age();
    run(set, BackupMode::incremental);
    // Needed a second time: a cache file written into dest by the run before moves that folder's
    // time, and the measured run should find its folders unchanged.
    age();
    const std::uint64_t before = platform::status_call_count();
    run(set, BackupMode::incremental);
    const std::uint64_t reads = platform::status_call_count() - before;
    EXPECT_EQ(mask_elapsed(rec.message), completed(0, 0));
    EXPECT_EQ(last_progress().files_dest_indexed, 1) << "under 500 files: only the start mark";
    EXPECT_EQ(last_progress().files_dest_total, 100) << "the cache is the engine's, not a file";
    // The source scan reads each of its 100 files where a listing carries no status (POSIX;
    // Windows listings do); the destination adds only its folders and the cache file, not one
    // read per file.
    write_file(tmp.path() / "probe" / "f", "x");
    std::vector<platform::DirEntry> entries;
    const std::uint64_t probe = platform::status_call_count();
    // The platform calls used here return something that tests true on failure, so ASSERT_FALSE
    // means the listing worked.
    ASSERT_FALSE(platform::list_directory(tmp.str("probe"), entries, {true}));
    // Listing a folder with one file shows whether a listing costs status reads on this system. If
    // the counter moved, the source scan is expected to need 100 reads, otherwise none.
    const std::uint64_t per_file = platform::status_call_count() > probe ? 100u : 0u;
    EXPECT_GE(reads, per_file);
    // The allowed range is 100 to 119 reads, or 0 to 19 where listings carry the status. A status
    // read for each destination file would add 100 more and break either limit.
    EXPECT_LT(reads, per_file + 20u);
}

// A folder's time set back after a file in it was deleted (touch -d, or a copy that keeps old
// times) still makes the next run look inside, and the file comes back.
TEST_F(EngineTest, FileDeletedFromTheDestinationIsRestoredWhateverTheFolderTime) {
    make_tree(tmp.path() / "src");
    const BackupSet set = engine_set({tmp.str("src")}, tmp.str("dest"));
    // Two hours back, so that even the case a minute later than this still lies well in the past
    // and does not look like a folder changed just now.
    const double old = test::now_seconds() - 7200;
    struct Case {
        const char* name;
        const char* file;
        const char* folder;
        double set_back_to;
    };
    // None of the three times equals the one the previous run saw: two are earlier and one is
    // later. A check that looked only for a newer folder time would miss the two earlier ones.
    for (const Case& c : {Case{"a day back", "sub/b.txt", "dest/sub", old - 86400},
                          Case{"a minute later", "sub/deeper/c.txt", "dest/sub/deeper", old + 60},
                          Case{"destination folder", "a.txt", "dest", old - 3600}}) {
        SCOPED_TRACE(c.name);
        run(set, BackupMode::incremental);
        for (const char* folder : {"dest", "dest/sub", "dest/sub/deeper", "dest/other"}) {
            test::set_mtime(tmp.path() / folder, old);
        }
        // Lets the engine see the folders with their old times. The 0 files copied show that the
        // destination is complete before the deletion, so the 1 afterwards can only be the deleted
        // file.
        run(set, BackupMode::incremental);
        EXPECT_EQ(mask_elapsed(rec.message), completed(0, 0));
        fs::remove(tmp.path() / "dest" / c.file);
        test::set_mtime(tmp.path() / c.folder, c.set_back_to);
        run(set, BackupMode::incremental);
        EXPECT_EQ(mask_elapsed(rec.message), completed(1, 0));
        EXPECT_TRUE(fs::exists(tmp.path() / "dest" / c.file));
    }
}

TEST_F(EngineTest, NewerDestinationWithSameSizeIsSkippedOtherSizeCopied) {
    write_file(tmp.path() / "src" / "same.txt", "12345");
    write_file(tmp.path() / "src" / "resized.txt", "12345");
    write_file(tmp.path() / "dest" / "same.txt", "abcde");
    write_file(tmp.path() / "dest" / "resized.txt", "abc");
    // One time serves for both files. The source resized.txt was written moments after same.txt,
    // far less than the 10 seconds added, so both destination files are newer than their sources.
    const double t = test::get_mtime(tmp.path() / "src" / "same.txt");
    test::set_mtime(tmp.path() / "dest" / "same.txt", t + 10);
    test::set_mtime(tmp.path() / "dest" / "resized.txt", t + 10);
    run(engine_set({tmp.str("src")}, tmp.str("dest")), BackupMode::incremental);
    EXPECT_EQ(mask_elapsed(rec.message), completed(1, 0));
    // Five bytes on both sides and a newer destination: the file is skipped although the content
    // differs, since an incremental run does not compare content. resized.txt has 3 bytes against
    // 5 and is copied in spite of its newer time.
    EXPECT_EQ(read_file(tmp.path() / "dest" / "same.txt"), "abcde");
    EXPECT_EQ(read_file(tmp.path() / "dest" / "resized.txt"), "12345");
}

TEST_F(EngineTest, DestinationInsideSourceIsNotScanned) {
    make_tree(tmp.path() / "src");
    const BackupSet set = engine_set({tmp.str("src")}, tmp.str("src/backup"));
    for (const BackupMode mode :
         {BackupMode::full, BackupMode::incremental, BackupMode::incremental}) {
        SCOPED_TRACE(to_text(mode));
        run(set, mode);
        // The first run creates the backup folder inside the source, and the next two find five
        // copies lying there. If they were scanned, the total would rise to 10 and each run would
        // nest one more backup folder.
        EXPECT_EQ(last_progress().files_scan_total, 5);
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "src" / "backup" / "backup"));
    EXPECT_EQ(test::count_files(tmp.path() / "src" / "backup"), 5u + 1u);  // + the cache
}

TEST_F(EngineTest, SourceThatIsADestinationKeepsItsOwnFilesToItself) {
    make_tree(tmp.path() / "src");
    const std::string first = tmp.str("first");
    // The second run into a destination leaves its index cache there.
    run(engine_set({tmp.str("src")}, first), BackupMode::incremental);
    run(engine_set({tmp.str("src")}, first), BackupMode::incremental);
    ASSERT_TRUE(fs::exists(dest_cache_path(platform::normalize_path(first))));
    // The engine's own files another run could leave there, and a user's files whose names
    // merely look like them.
    const char* engine_files[] = {
        "sub/b.txt.0123456789abcdef.trovalen.~part",
        ".trovalen_index.bin.0123456789abcdef.tmp",
        ".trovalen_run.lock",
    };
    // These near misses lack the sixteen hex digits that the engine's temporary names carry, or
    // only contain the cache's name within a longer one. Rules that matched on an ending or a part
    // of a name would lose such files from the backup.
    const char* user_files[] = {
        "notes.~part",
        "sub/b.txt.trovalen.~part",
        "x.trovalen_index.bin.bak",
        ".trovalen_index.bin.tmp",
    };
    for (const char* name : engine_files) {
        write_file(tmp.path() / "first" / name, "engine");
    }
    for (const char* name : user_files) {
        write_file(tmp.path() / "first" / name, "user");
    }

    const std::string second = tmp.str("second");
    const BackupSet set = engine_set({first}, second);
    run(set, BackupMode::incremental);
    // The five files of the tree and the four user files. The three engine files and the index
    // cache that the earlier runs left in first are not among them.
    EXPECT_EQ(mask_elapsed(rec.message), completed(5 + 4, 0));
    EXPECT_EQ(last_progress().files_scan_total, 5 + 4);
    for (const char* name : engine_files) {
        EXPECT_FALSE(fs::exists(tmp.path() / "second" / name)) << name;
    }
    for (const char* name : user_files) {
        EXPECT_EQ(read_file(tmp.path() / "second" / name), "user") << name;
    }
    run(set, BackupMode::incremental);
    EXPECT_EQ(mask_elapsed(rec.message), completed(0, 0));
    EXPECT_EQ(test::count_files(tmp.path() / "second"), 5u + 4u + 1u);  // + its own cache
}

TEST_F(EngineTest, DataFolderInsideSourceIsLeftOut) {
    // HOME points into the test's own folder; the data folder lies below it.
    const std::string home = platform::home_dir();
    const fs::path source = fs::path(home) / "engine-data-test";
    // The home folder is not this test's TempDir, so a run that stopped at an ASSERT may have left
    // the folder behind. The same call at the end clears it after a run that got through.
    fs::remove_all(source);
    write_file(source / "keep.txt", "keep");
    // A source that holds the data folder: the home folder itself.
    write_file(fs::path(ensure_data_folder()) / "backup_errors_copy.txt", "not for backup");
    const std::string dest = tmp.str("dest");
    BackupSet set = engine_set({home}, dest);
    run(set, BackupMode::full);
    EXPECT_TRUE(fs::exists(fs::path(dest) / "engine-data-test" / "keep.txt"));
    // The data folder's place below home is also where a copy of it would lie below dest. The
    // ASSERT that a relative path exists keeps the check after it from passing merely because the
    // data folder lies elsewhere.
    const auto relative = platform::relative_path(platform::normalize_path(ensure_data_folder()),
                                                  platform::normalize_path(home));
    ASSERT_TRUE(relative.has_value());
    EXPECT_FALSE(fs::exists(fs::path(dest) / *relative));
    fs::remove_all(source);
}

TEST_F(EngineTest, TimestampOnlyWritesOnlyIntoTheSnapshot) {
    make_tree(tmp.path() / "src");
    BackupSet set = engine_set({tmp.str("src")}, tmp.str("Backups/Docs"));
    set.timestamp_mode = SnapshotMode::timestamp_only;
    run(set, BackupMode::incremental);
    EXPECT_EQ(mask_elapsed(rec.message), completed(5, 0));
    EXPECT_FALSE(fs::exists(tmp.path() / "Backups" / "Docs"));
    // The test sets no timestamp_dest, and the snapshots then go beside the destination, under
    // Backups, while the destination folder itself is not even created.
    const fs::path root = tmp.path() / "Backups" / "Timestamp_Docs";
    std::vector<fs::path> snapshots{fs::directory_iterator(root), fs::directory_iterator()};
    ASSERT_EQ(snapshots.size(), 1u);
    EXPECT_TRUE(matches_shape(snapshots[0].filename().string(), "9999-99-99_99-99-99"));
    EXPECT_EQ(read_file(snapshots[0] / "sub" / "deeper" / "c.txt"), "charlie");
    EXPECT_EQ(test::count_files(snapshots[0]), 5u);
}

TEST_F(EngineTest, StandardAndTimestampSnapshotHoldsThisRunsList) {
    make_tree(tmp.path() / "src");
    BackupSet set = engine_set({tmp.str("src")}, tmp.str("dest"));
    set.timestamp_mode = SnapshotMode::standard_and_timestamp;
    set.timestamp_dest = tmp.str("snaps");
    run(set, BackupMode::incremental);
    // Exactly five: a first run into an empty destination leaves no index cache there, which
    // count_files() would count.
    EXPECT_EQ(test::count_files(tmp.path() / "dest"), 5u);
    EXPECT_EQ(test::count_files(tmp.path() / "snaps"), 5u);
    // The next run's snapshot (a second later) holds only what that run copied.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    write_file(tmp.path() / "src" / "other" / "e.txt", "changed content");
    run(set, BackupMode::incremental);
    EXPECT_EQ(mask_elapsed(rec.message), completed(1, 0));
    std::vector<fs::path> snapshots(fs::directory_iterator(tmp.path() / "snaps"),
                                    fs::directory_iterator());
    ASSERT_EQ(snapshots.size(), 2u);
    // The names run from year down to second with fixed widths, so sorting them as text puts them
    // in order of time and snapshots[1] is the later run's.
    std::sort(snapshots.begin(), snapshots.end());
    EXPECT_EQ(test::count_files(snapshots[1]), 1u);
    EXPECT_EQ(read_file(snapshots[1] / "other" / "e.txt"), "changed content");
    EXPECT_EQ(read_file(tmp.path() / "dest" / "other" / "e.txt"), "changed content");
}

// Runs started in one second each claim a snapshot folder of their own: here another run
// already holds the names of the coming seconds (and their "-2"), and two sets with one
// snapshot root run at once.
TEST_F(EngineTest, RunsInOneSecondGetSnapshotFoldersOfTheirOwn) {
    make_tree(tmp.path() / "src");
    const fs::path snaps = tmp.path() / "snaps";
    const LocalDateTime now = local_now();
    std::set<std::string> theirs;
    // Covers the minute that follows, two names for each second, 120 folders in all. The engines
    // must claim their folders within that minute, or they would find a free name without a
    // suffix.
    for (int second = 0; second < 60; ++second) {
        const std::string stamp = format_local(now.plus_seconds(second), "%Y-%m-%d_%H-%M-%S");
        for (const std::string& name : {stamp, stamp + "-2"}) {
            // One file in each taken folder makes an intrusion visible: a count other than 1 later
            // means that a run wrote into a folder it did not own.
            write_file(snaps / name / "other-run.txt", "theirs");
            theirs.insert(name);
        }
    }
    std::vector<std::unique_ptr<BackupEngine>> engines;
    std::mutex lock;
    std::vector<std::string> messages;
    for (const char* dest : {"dest1", "dest2"}) {
        BackupSet set = engine_set({tmp.str("src")}, tmp.str(dest));
        set.timestamp_mode = SnapshotMode::timestamp_only;
        set.timestamp_dest = test::utf8(snaps);
        // Built directly instead of with make(), because the Recorder serves a single engine: its
        // engine pointer would be overwritten and both completions would run together. The
        // progress and error callbacks are left null.
        engines.push_back(std::make_unique<BackupEngine>(
            set, BackupMode::full, nullptr,
            [&](bool, const std::string& message) {
                std::lock_guard guard(lock);
                messages.push_back(mask_elapsed(message));
            },
            nullptr, log_path()));
    }
    // Both are started before either is waited for, so that the two runs overlap and compete for
    // names under one root.
    for (auto& engine : engines) {
        engine->start();
    }
    for (auto& engine : engines) {
        ASSERT_TRUE(engine->wait(60000));
    }
    EXPECT_EQ(messages, (std::vector<std::string>{completed(5, 0), completed(5, 0)}));
    std::vector<std::string> made;
    for (const auto& entry : fs::directory_iterator(snaps)) {
        const std::string name = entry.path().filename().string();
        if (theirs.count(name) != 0) {
            EXPECT_EQ(test::count_files(entry.path()), 1u) << name << " was written into";
        } else {
            made.push_back(name);
            // The plain stamp and "-2" are taken, so the first free name ends in "-3". Two runs in
            // the same second get "-3" and "-4"; in different seconds both may get "-3".
            EXPECT_TRUE(matches_shape(name, "9999-99-99_99-99-99-3") ||
                        matches_shape(name, "9999-99-99_99-99-99-4"))
                << name;
            EXPECT_EQ(test::count_files(entry.path()), 5u) << name;
        }
    }
    EXPECT_EQ(made.size(), 2u);
}

// While another process holds a lock of the folders a run would write (here: a lock of the
// test's own), the run fails at once, names the folder, logs it and changes nothing.
TEST_F(EngineTest, RunOnAFolderAnotherRunHoldsFailsAtOnce) {
    ASSERT_TRUE(test::require_private_home());
    make_tree(tmp.path() / "src");
    fs::create_directories(tmp.path() / "dest");
    // In the form the engine's message uses, because the message is compared as a whole.
    const std::string dest = platform::absolute_path(tmp.str("dest"));
    // The pair's lock lies beside the pairs' states; which file it is, the run's refusal tells.
    const std::string state_dir = sync_state_dir();
    ASSERT_FALSE(platform::create_directories(state_dir));
    auto lock_files = [&] {
        std::set<fs::path> found;
        for (const auto& entry : fs::directory_iterator(test::from_utf8(state_dir))) {
            if (entry.path().extension() == ".lock") {
                found.insert(entry.path());
            }
        }
        return found;
    };
    // Recorded before any run of this test, so that a lock file which appears later can be
    // recognised as this pair's.
    const std::set<fs::path> other_pairs = lock_files();
    struct Case {
        const char* name;
        BackupMode mode;
        std::string lock;
    };
    const std::vector<Case> cases = {
        {"full run", BackupMode::full, platform::join_path(dest, RUN_LOCK_FILENAME)},
        {"incremental run", BackupMode::incremental, platform::join_path(dest, RUN_LOCK_FILENAME)},
        {"sync", BackupMode::sync, platform::join_path(dest, RUN_LOCK_FILENAME)},
    };
    const BackupSet set = engine_set({tmp.str("src")}, tmp.str("dest"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with no log, so the message found in it afterwards was written by this
        // case's run and not by the one before.
        fs::remove(log_path());
        platform::FileLock held;
        ASSERT_FALSE(platform::lock_file(c.lock, held));
        run(set, c.mode);
        EXPECT_FALSE(rec.success);
        EXPECT_EQ(rec.message, "Another run is using the folder: " + dest);
        EXPECT_NE(log_text().find(rec.message), std::string::npos) << log_text();
        EXPECT_EQ(test::count_files(tmp.path() / "dest"), 0u);
        EXPECT_FALSE(fs::exists(tmp.path() / "dest" / CACHE_FILENAME));
        held.release();
    }
    // The pair's own lock, whichever folder is the pair's source: held, it stops a sync of the
    // pair and of its swap, but no one-way run.
    std::vector<platform::FileLock> pair_locks;
    {
        run(set, BackupMode::sync);
        ASSERT_TRUE(rec.success) << rec.message;
        // The sync before has finished and let go of its lock, so the test can take it. Of the
        // lock files, only those absent from other_pairs are taken, and there must be exactly one.
        for (const auto& path : lock_files()) {
            if (other_pairs.count(path) == 0) {
                pair_locks.emplace_back();
                ASSERT_FALSE(platform::lock_file(test::utf8(path), pair_locks.back()));
            }
        }
        ASSERT_EQ(pair_locks.size(), 1u);
        run(set, BackupMode::sync);
        EXPECT_EQ(rec.message, "Another run is using the folder: " + dest);
        // With source and destination swapped the same lock stops the run, but the message names
        // src, since that is the destination of this set.
        run(engine_set({tmp.str("dest")}, tmp.str("src")), BackupMode::sync);
        EXPECT_EQ(rec.message,
                  "Another run is using the folder: " + platform::absolute_path(tmp.str("src")));
        run(set, BackupMode::incremental);
        EXPECT_TRUE(rec.success) << rec.message;
        pair_locks.clear();
    }
    // Released, the destination is free for the next run; a run holds its lock only while it
    // runs.
    fs::remove_all(tmp.path() / "dest");
    run(set, BackupMode::incremental);
    EXPECT_EQ(mask_elapsed(rec.message), completed(5, 0));
    platform::FileLock after;
    // The test can take the lock at once after the run has ended, although the lock was in the
    // run's hands while it copied.
    EXPECT_FALSE(platform::try_lock_file(platform::join_path(dest, RUN_LOCK_FILENAME), after));
}

TEST_F(EngineTest, CallbacksComeInTheDocumentedOrder) {
    write_file(tmp.path() / "src" / "one.txt", "1");
    write_file(tmp.path() / "src" / "two.txt", "22");
    run(engine_set({tmp.str("src")}, tmp.str("dest")), BackupMode::full);
    std::vector<std::string> phases;
    for (const auto& p : rec.progress) {
        // Folds neighbouring reports of one phase into a single entry, so the list shows each
        // change of phase. A phase that came back later would appear twice and fail the
        // comparison.
        if (phases.empty() || phases.back() != to_text(p.phase)) {
            phases.emplace_back(to_text(p.phase));
        }
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"scanning", "copying", "done"}));
    // Copying: the totals, then a start and a finish report per entry.
    auto copying =
        std::find_if(rec.progress.begin(), rec.progress.end(),
                     [](const ProgressInfo& p) { return to_text(p.phase) == "copying"; });
    // Five is one report with the totals plus a start and a finish for each of the two files. The
    // ASSERT also makes the steps to copying + 1 and copying + 2 valid.
    ASSERT_EQ(std::count_if(rec.progress.begin(), rec.progress.end(),
                            [](const ProgressInfo& p) { return to_text(p.phase) == "copying"; }),
              5);
    EXPECT_EQ(copying->files_total, 2);
    EXPECT_EQ(copying->bytes_total, 3);
    EXPECT_EQ(copying->current_file, "");
    // The first file's start report still says 0 done; the count goes up to 1 with its finish
    // report.
    EXPECT_EQ((copying + 1)->files_done, 0);
    EXPECT_FALSE((copying + 1)->current_file.empty());
    EXPECT_EQ((copying + 2)->files_done, 1);
    EXPECT_EQ(last_progress().files_done, 2);
    EXPECT_DOUBLE_EQ(last_progress().progress_fraction(), 1.0);
    // All within the first ten seconds: no speed, no time left.
    for (const auto& p : rec.progress) {
        EXPECT_EQ(p.speed_bps, 0.0);
        EXPECT_EQ(p.eta_seconds, 0.0);
    }
}

TEST_F(EngineTest, FailedCopiesAreCountedLoggedReportedAndTheRunGoesOn) {
    write_file(tmp.path() / "src" / "vanishing.txt", "gone soon");
    write_file(tmp.path() / "src" / "stays.txt", "here");
    const std::string vanishing = platform::normalize_path(tmp.str("src/vanishing.txt"));
    // The totals report is the one copying report without a current file. It comes after the scan
    // and before the first copy, so a file deleted here is in the list of copies but gone when its
    // turn comes.
    rec.on_progress_hook = [&](const ProgressInfo& p, BackupEngine&) {
        if (to_text(p.phase) == "copying" && p.files_total > 0 && p.current_file.empty()) {
            fs::remove(vanishing);
        }
    };
    run(engine_set({tmp.str("src")}, tmp.str("dest")), BackupMode::full);
    EXPECT_TRUE(rec.success);
    EXPECT_EQ(mask_elapsed(rec.message), completed(1, 1));
    ASSERT_EQ(rec.errors.size(), 1u);
    EXPECT_EQ(rec.errors[0][0], "Docs");
    EXPECT_EQ(rec.errors[0][1], vanishing);
    EXPECT_EQ(rec.errors[0][2].rfind("FileNotFoundError: ", 0), 0u) << rec.errors[0][2];
    // on_error comes after the count, and a progress report follows it.
    auto error_at = std::find(rec.events.begin(), rec.events.end(), "error");
    // error_at cannot be end() here, because exactly one recorded error was asserted above, and
    // each recorded error adds an "error" event.
    ASSERT_NE(error_at + 1, rec.events.end());
    EXPECT_EQ(*(error_at + 1), "progress:copying");
    EXPECT_EQ(read_file(tmp.path() / "dest" / "stays.txt"), "here");
    EXPECT_TRUE(test::temporary_copies(tmp.path() / "dest").empty());
    EXPECT_NE(log_text().find("] [Docs] " + vanishing + "\r\n  FileNotFoundError: "),
              std::string::npos);
}

// Not one identical error per file: the run fails once, saying why, and logs that once.
TEST_F(EngineTest, UncreatableDestinationFailsTheRunOnce) {
    make_tree(tmp.path() / "src");
    write_file(tmp.path() / "blocker", "a file where the destination's parent should be");
    // Covers copying one by one as well as with a pool of four: neither may turn the one failure
    // into an error for each of the five files.
    for (int threads : {0, 4}) {
        SCOPED_TRACE(threads);
        run(engine_set({tmp.str("src")}, tmp.str("blocker/dest")), BackupMode::incremental,
            threads);
        EXPECT_FALSE(rec.success);
        // The reason is the system's own: "Not a directory" here, "File already exists" on
        // Windows.
        const std::string said = "Destination could not be created: '" +
                                 (tmp.path() / "blocker" / "dest").string() + "': ";
        EXPECT_TRUE(rec.message.starts_with(said) && rec.message.size() > said.size())
            << rec.message;
        EXPECT_TRUE(rec.errors.empty());
    }
    const std::string log = log_text();
    EXPECT_NE(log.find("] [Docs] Destination could not be created: "), std::string::npos) << log;
}

TEST_F(EngineTest, CancelDuringCountingEndsTheScanWithoutLogEntry) {
    make_tree(tmp.path() / "src");
    // Cancels at the first report, which comes in the scanning phase, and again at any that
    // follow; cancelling repeatedly does no harm.
    rec.on_progress_hook = [](const ProgressInfo&, BackupEngine& engine) { engine.cancel(); };
    run(engine_set({tmp.str("src"), tmp.str("missing")}, tmp.str("dest")), BackupMode::incremental);
    EXPECT_FALSE(rec.success);
    EXPECT_EQ(rec.message, "Cancelled during scan.");
    EXPECT_EQ(to_text(last_progress().phase), "scanning");
    // The missing second source would normally earn a log entry. A scan that was cancelled leaves
    // none, nor one for the run itself.
    EXPECT_EQ(log_text(), "");
    EXPECT_FALSE(fs::exists(tmp.path() / "dest"));
}

TEST_F(EngineTest, OneEntryWithEightThreadsIsCopiedWithoutPool) {
    write_file(tmp.path() / "src" / "only.txt", "single");
    run(engine_set({tmp.str("src")}, tmp.str("dest")), BackupMode::full, 8);
    EXPECT_EQ(mask_elapsed(rec.message), completed(1, 0));
    // Only the one-by-one path reports an entry as it starts.
    const bool start_report =
        std::any_of(rec.progress.begin(), rec.progress.end(), [](const ProgressInfo& p) {
            return to_text(p.phase) == "copying" && p.files_done == 0 && !p.current_file.empty();
        });
    EXPECT_TRUE(start_report);
}

TEST_F(EngineTest, ParallelCopyReportsOnePerEntryOnTheWorker) {
    for (int i = 0; i < 60; ++i) {
        write_file(tmp.path() / "src" / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i)),
                   std::string(static_cast<std::size_t>(i) * 100, 'x'));
    }
    run(engine_set({tmp.str("src")}, tmp.str("dest")), BackupMode::full, 4);
    EXPECT_EQ(mask_elapsed(rec.message), completed(60, 0));
    // One report with the totals and one for each of the 60 files. With a pool there are no start
    // reports; copying one by one would give 121.
    EXPECT_EQ(std::count_if(rec.progress.begin(), rec.progress.end(),
                            [](const ProgressInfo& p) { return to_text(p.phase) == "copying"; }),
              61);
    EXPECT_EQ(test::count_files(tmp.path() / "dest"), 60u);
    // 59 % 7 is 3 and 59 * 100 is 5900, so the last and largest file lies in d3. The first, f0, is
    // empty.
    EXPECT_EQ(read_file(tmp.path() / "dest" / "d3" / "f59"), std::string(5900, 'x'));
}

TEST_F(EngineTest, FourThreadsAndCancelCountOnlyResultsTakenBefore) {
    for (int i = 0; i < 300; ++i) {
        write_file(tmp.path() / "src" / ("f" + std::to_string(i)), std::string(2000, 'y'));
    }
    std::int64_t done_when_cancelled = -1;
    rec.on_progress_hook = [&](const ProgressInfo& p, BackupEngine& engine) {
        // The check for a negative value makes the hook cancel once, at the report for the 20th
        // file.
        if (to_text(p.phase) == "copying" && p.files_done == 20 && done_when_cancelled < 0) {
            done_when_cancelled = p.files_done;
            engine.cancel();
        }
    };
    run(engine_set({tmp.str("src")}, tmp.str("dest")), BackupMode::full, 4);
    EXPECT_FALSE(rec.success);
    EXPECT_EQ(rec.message, "Backup cancelled.");
    EXPECT_EQ(to_text(last_progress().phase), "cancelled");
    // Copies still under way when cancel() comes may finish, but are no longer counted. The
    // destination can therefore hold more than 20 files, which is why the loop below checks them
    // without counting them.
    EXPECT_EQ(last_progress().files_done, 20);
    // Whatever was copied is whole; no temporary file is left.
    for (const auto& entry : fs::directory_iterator(tmp.path() / "dest")) {
        // The source files have no extension, so any extension found here would belong to a
        // temporary copy.
        EXPECT_EQ(entry.path().extension(), "") << entry.path();
        EXPECT_EQ(read_file(entry.path()), std::string(2000, 'y'));
    }
}

// Which of two sources' files with one relative path a backup kept would change from run to
// run: the set is refused before anything is copied, however many threads copy.
TEST_F(EngineTest, TwoSourcesWithTheSameFileAreRefused) {
    write_file(tmp.path() / "one" / "a.txt", "from the first source");
    write_file(tmp.path() / "two" / "a.txt", "from the second");
    // Gives the pool enough to do with four and eight threads. These names differ between the two
    // sources, so a.txt remains the only clash.
    for (int i = 0; i < 30; ++i) {
        write_file(tmp.path() / "one" / ("x" + std::to_string(i)), "x");
        write_file(tmp.path() / "two" / ("y" + std::to_string(i)), "yy");
    }
    for (int threads : {0, 4, 8}) {
        SCOPED_TRACE(threads);
        fs::remove_all(tmp.path() / "dest");
        run(engine_set({tmp.str("one"), tmp.str("two")}, tmp.str("dest")), BackupMode::full,
            threads);
        EXPECT_FALSE(rec.success);
        EXPECT_TRUE(rec.message.starts_with("Scan failed: Two sources hold the same path"))
            << rec.message;
        // The message names the clashing file of the second source, so the user can tell which one
        // to move.
        EXPECT_NE(rec.message.find((tmp.path() / "two" / "a.txt").string()), std::string::npos)
            << rec.message;
        EXPECT_FALSE(fs::exists(tmp.path() / "dest" / "a.txt"));
    }
    // Apart, they merge.
    fs::remove(tmp.path() / "two" / "a.txt");
    run(engine_set({tmp.str("one"), tmp.str("two")}, tmp.str("dest")), BackupMode::full, 4);
    // Sixty-one is a.txt, the 30 x files and the 30 y files.
    EXPECT_EQ(mask_elapsed(rec.message), completed(61, 0));
    EXPECT_EQ(read_file(tmp.path() / "dest" / "a.txt"), "from the first source");
}

TEST_F(EngineTest, FileSourceLandsAtTheTop) {
    write_file(tmp.path() / "deep" / "path" / "report.docx", "report");
    run(engine_set({tmp.str("deep/path/report.docx")}, tmp.str("dest")), BackupMode::incremental);
    EXPECT_EQ(mask_elapsed(rec.message), completed(1, 0));
    EXPECT_EQ(read_file(tmp.path() / "dest" / "report.docx"), "report");
    // A source that is itself a file counts in the scan total but not in files_scanned, and it
    // lands in dest under its bare name without deep/path.
    EXPECT_EQ(last_progress().files_scanned, 0);
    EXPECT_EQ(last_progress().files_scan_total, 1);
}

TEST_F(EngineTest, SymbolicLinksAreNeverFollowed) {
    write_file(tmp.path() / "src" / "real.txt", "real");
    write_file(tmp.path() / "elsewhere" / "secret.txt", "secret");
    std::error_code ec;
    fs::create_symlink(tmp.path() / "elsewhere" / "secret.txt", tmp.path() / "src" / "link.txt",
                       ec);
    fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "src" / "linkdir", ec);
    if (ec) {
        GTEST_SKIP() << "symbolic links cannot be made here: " << ec.message();
    }
    // Copied as links, as cp -a and rsync -a do: what they point at is never read.
    run(engine_set({tmp.str("src")}, tmp.str("dest")), BackupMode::full);
    // Three entries: the regular file and the two links, each of which counts as one copied file.
    EXPECT_EQ(mask_elapsed(rec.message), completed(3, 0));
    const fs::path dest = tmp.path() / "dest";
    // symlink_status() looks at the entry itself. is_regular_file() on the path alone would follow
    // a link, and a copied link could then not be told from a copied file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest / "real.txt")));
    EXPECT_TRUE(fs::is_symlink(dest / "link.txt"));
    EXPECT_EQ(fs::read_symlink(dest / "link.txt"), tmp.path() / "elsewhere" / "secret.txt");
    EXPECT_TRUE(fs::is_symlink(dest / "linkdir"));
    std::size_t regular = 0;
    // The iterator does not enter linked folders by default, so secret.txt is not reached through
    // linkdir. Had the run copied the folder's content in place of the link, secret.txt would
    // raise the count above 1.
    for (const auto& entry : fs::recursive_directory_iterator(dest)) {
        regular += fs::is_regular_file(entry.symlink_status()) ? 1 : 0;
    }
    EXPECT_EQ(regular, 1u);
}

TEST_F(EngineTest, PlanChangesNothingOnDisk) {
    make_tree(tmp.path() / "src");
    BackupSet set = engine_set({tmp.str("src")}, tmp.str("dest"));
    write_file(tmp.path() / "dest" / "a.txt", "alpha");
    // Same size and same time as the source, so the change test leaves a.txt out and the plan
    // holds 4 of the tree's 5 files.
    test::set_mtime(tmp.path() / "dest" / "a.txt", test::get_mtime(tmp.path() / "src" / "a.txt"));
    auto engine = make(set, BackupMode::incremental);
    const auto planned = engine->plan();
    ASSERT_TRUE(planned) << test::failure_of(planned);
    const std::vector<PlannedOperation>& operations = *planned;
    EXPECT_EQ(operations.size(), 4u);
    for (const auto& op : operations) {
        EXPECT_EQ(to_text(op.kind), "copy");
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "dest" / CACHE_FILENAME));
    EXPECT_FALSE(fs::exists(tmp.path() / "dest" / "sub"));
    EXPECT_EQ(log_text(), "");

    // A cancelled preview plans nothing and says why.
    engine->cancel();
    // cancel() was called before this plan() began and still ends it: an engine that has been
    // cancelled stays so.
    const auto cancelled = engine->plan();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message, "Cancelled during scan.");
}

TEST_F(EngineTest, CancelDuringLargeCopyKeepsTheOldDestination) {
    const fs::path big = tmp.path() / "src" / "big.bin";
    fs::create_directories(big.parent_path());
    {
        // 384 blocks of 1 MiB, large enough for the copy to be caught midway. The inner scope
        // closes the stream, so the whole file is written before the engine starts.
        std::ofstream out(big, std::ios::binary);
        std::string block(1 << 20, '\0');
        for (int i = 0; i < 384; ++i) {
            block[static_cast<std::size_t>(i)] = static_cast<char>(i);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    write_file(tmp.path() / "dest" / "big.bin", "the old version");
    const fs::path dest = tmp.path() / "dest";
    auto engine = make(engine_set({tmp.str("src")}, tmp.str("dest")), BackupMode::full);
    engine->start();
    // Cancel as soon as the temporary file exists, that is in the middle of the copy.
    while (test::temporary_copies(dest).empty() && !engine->wait(0)) {
    }
    // The wait ahead of this also ends when the run is already over, so a very fast copy cannot
    // hang the test; it would fail on the message instead.
    engine->cancel();
    ASSERT_TRUE(engine->wait(30000));
    EXPECT_EQ(rec.message, "Backup cancelled.");
    EXPECT_TRUE(test::temporary_copies(dest).empty());
    // The new content goes into a temporary file first and takes the old one's place only when it
    // is complete, so a cancel midway leaves big.bin as it was.
    EXPECT_EQ(read_file(tmp.path() / "dest" / "big.bin"), "the old version");
}

TEST_F(EngineTest, DestructorCancelsAndJoins) {
    make_tree(tmp.path() / "src");
    {
        auto engine = make(engine_set({tmp.str("src")}, tmp.str("dest")), BackupMode::full);
        engine->start();
    }
    // The block ended without wait(), so the destructor had to stop the run and deliver its
    // completion before it returned. Whether the run was cancelled or had already finished is left
    // open; the completion comes once in either case.
    EXPECT_EQ(rec.completions, 1);
}

}  // namespace
}  // namespace trovalen
