// The copy routine at its edges, through whole runs on real trees: names that look like the
// engine's temporary files, links planted inside the destination, files rewritten while they
// are copied, the leftovers of killed runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/backup/backup_engine.h"
#include "core/fs/file_ops.h"
#include "engine_run.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "test_support.h"

namespace trovalen {
namespace {

using namespace test;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Checks how lead and continuation bytes fit together, which is what cutting a character at either
// end would break.
bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The tests run from the highest lead value down: 0xE2 is below 0xF0 but not below 0xE0,
        // so it starts three bytes. A continuation byte falls through to 2 and is refused on the
        // next line.
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        // The length is checked before the inner loop, which keeps text[i + k] within the text
        // when the last character is incomplete.
        if ((lead & 0xC0) == 0x80 || i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

TEST(TemporaryNames, AreUniqueFitTheNameLimitAndKeepTheirEnding) {
    // The ending has 15 bytes. The 17 used below is the dot and 16 hexadecimal digits in front of
    // it, so a temporary name adds 32 bytes to what it keeps of the file's name.
    const std::string ending = ".trovalen.~part";
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    std::string euros;
    while (euros.size() < 250) {
        euros += euro;
    }
    struct Case {
        const char* name;
        std::string file;
    };
    const std::vector<Case> cases = {
        {"short", "report.docx"},
        {"one byte under the limit with the ending", std::string(255 - 17 - ending.size(), 'n')},
        {"250 bytes", std::string(246, 'x') + ".txt"},
        {"255 bytes", std::string(251, 'y') + ".pdf"},
        {"multi-byte characters cut whole", euros + ".odt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string a = temporary_name(c.file);
        const std::string b = temporary_name(c.file);
        // Two calls for the same file must differ, so that two copies under way never share a
        // temporary file.
        EXPECT_NE(a, b);
        EXPECT_LE(a.size(), NAME_LIMIT);
        EXPECT_TRUE(a.ends_with(ending)) << a;
        EXPECT_TRUE(is_copy_temporary_name(a)) << a;
        EXPECT_TRUE(valid_utf8(a)) << a;
        const std::string kept = a.substr(0, a.size() - 17 - ending.size());
        // What is kept has to be the end of the original name: a name that is too long loses bytes
        // at its front and keeps its extension.
        EXPECT_TRUE(c.file.ends_with(kept)) << a;
        if (c.file.size() + 17 + ending.size() <= NAME_LIMIT) {
            EXPECT_EQ(kept, c.file);
        } else {
            // Keeping a three-byte character whole may cost up to two bytes beyond the cut. With a
            // limit of 255 there is room for 255 - 32 = 223 bytes, so at least 221 must be kept.
            EXPECT_GE(kept.size() + 2, NAME_LIMIT - 17 - ending.size());
        }
    }
    // A match needs a dot, exactly 16 lower-case hexadecimal digits and the full ending at the
    // very end; the part before the dot may be empty. Files of a user that merely end in .~part
    // must not match, because matching files are deleted as leftovers.
    const std::vector<std::pair<std::string, bool>> names = {
        {"a.txt.0123456789abcdef.trovalen.~part", true},
        {".0123456789abcdef.trovalen.~part", true},
        {"a.txt.~part", false},
        {"a.txt.trovalen.~part", false},
        {"a.txt.0123456789ABCDEF.trovalen.~part", false},
        {"a.txt.0123456789abcde.trovalen.~part", false},
        {"a.txt-0123456789abcdef.trovalen.~part", false},
        {"a.txt.0123456789abcdef.trovalen.~part.bak", false},
    };
    for (const auto& [name, expected] : names) {
        EXPECT_EQ(is_copy_temporary_name(name), expected) << name;
    }
}

// Each test runs on a new fixture object and so has its own tmp. The log is kept in a folder
// beside src and dest, where it cannot be copied or counted with the files.
class CopyEdgesTest : public ::testing::Test {
protected:
    std::string log() const { return tmp.str("logs/run.log"); }
    TempDir tmp;
};

TEST_F(CopyEdgesTest, NamesLikeTemporaryFilesReachTheDestinationWholeUnderTheirOwnNames) {
    // Each pair's files differ in size, so bytes of one under the other's name would show.
    std::vector<std::pair<std::string, std::string>> files;
    // This makes 120 files with no size used twice: 1000 to 1039, 3000 to 3039 and 5000 to 5039
    // bytes. If f0.bin were written under its name plus a fixed ending, it would collide with the
    // real f0.bin.~part or f0.bin.trovalen.~part.
    for (int i = 0; i < 40; ++i) {
        const std::string name = "f" + std::to_string(i) + ".bin";
        files.emplace_back(name, std::string(static_cast<std::size_t>(1000 + i), 'a'));
        files.emplace_back(name + ".~part", std::string(static_cast<std::size_t>(3000 + i), 'b'));
        files.emplace_back(name + ".trovalen.~part",
                           std::string(static_cast<std::size_t>(5000 + i), 'c'));
    }
    for (const auto& [name, content] : files) {
        write_file(tmp.path() / "src" / name, content);
    }
    for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        const std::string dest = tmp.str("dest" + std::to_string(threads));
        const BackupSet set = engine_set({tmp.str("src")}, dest);
        RunOutcome outcome = run_engine(set, BackupMode::full, log(), threads);
        ASSERT_TRUE(outcome.success) << outcome.message;
        // The streamed text is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(outcome.errors.empty()) << outcome.errors.front();
        EXPECT_TRUE(has(outcome.message, std::to_string(files.size()) + " files copied, 0 errors"))
            << outcome.message;
        for (const auto& [name, content] : files) {
            EXPECT_EQ(read_file(fs::path(dest) / name), content) << name;
        }
        // The index cache may or may not be there after the run, so it is allowed for. Anything
        // else left behind would raise the count above 120 or 121.
        const bool cache = fs::exists(fs::path(dest) / ".trovalen_index.bin");
        EXPECT_EQ(test::count_files(dest), files.size() + (cache ? 1 : 0));
        outcome = run_engine(set, BackupMode::incremental, log(), threads);
        EXPECT_TRUE(has(outcome.message, "0 files copied, 0 errors")) << outcome.message;
    }
}

TEST_F(CopyEdgesTest, AFolderWrittenIntoLosesTheLeftoversOfKilledRunsAndNothingElse) {
    write_file(tmp.path() / "src" / "sub" / "a.txt", "new");
    const fs::path sub = tmp.path() / "dest" / "sub";
    // The flag tells whether the file must survive. Leftovers are recognised by the pattern of
    // their name alone: the one of gone.txt goes although the source has no such file, while
    // kept.txt stays although the source lacks it too.
    const std::vector<std::pair<std::string, bool>> present = {
        {"a.txt.0123456789abcdef.trovalen.~part", false},
        {"gone.txt.fedcba9876543210.trovalen.~part", false},
        {"notes.~part", true},
        {"notes.trovalen.~part", true},
        {"kept.txt", true},
    };
    for (const auto& [name, stays] : present) {
        write_file(sub / name, "left here");
    }
    const RunOutcome outcome =
        run_engine(engine_set({tmp.str("src")}, tmp.str("dest")), BackupMode::full, log(), 1);
    ASSERT_TRUE(outcome.success) << outcome.message;
    EXPECT_EQ(read_file(sub / "a.txt"), "new");
    for (const auto& [name, stays] : present) {
        EXPECT_EQ(fs::exists(sub / name), stays) << name;
    }
}

TEST_F(CopyEdgesTest, LinksInsideTheDestinationAreNeverWrittenThrough) {
    write_file(tmp.path() / "outside" / "target.txt", "outside the destination");
    std::error_code link_error;
    // The error_code overload does not throw, so a system that refuses symbolic links leads to a
    // skipped test and not a failed one.
    fs::create_symlink(tmp.path() / "outside" / "target.txt", tmp.path() / "probe", link_error);
    if (link_error) {
        GTEST_SKIP() << "symbolic links cannot be made here: " << link_error.message();
    }
    const fs::path target = tmp.path() / "outside" / "target.txt";
    struct Case {
        const char* name;
        const char* link;     // planted in the destination, to the outside
        bool to_folder;       // the link points at the outside folder, not the file
        const char* written;  // the source file whose copy the link is in the way of
        bool error;           // that file is an error of the run
    };
    // A link in the place of a file is expected to give way to a regular file without an error. A
    // link in the place of a folder stays, and the file that would have gone through it is
    // reported.
    const std::vector<Case> cases = {
        {"at the name older versions wrote copies to", "report.txt.~part", false, "report.txt",
         false},
        {"at the final name", "report.txt", false, "report.txt", false},
        {"at a folder", "sub", true, "sub/report.txt", true},
        {"at a folder further down", "deep/er", true, "deep/er/x/report.txt", true},
        {"at the index cache", ".trovalen_index.bin", false, "report.txt", false},
    };
    // Five cases with two thread counts make ten runs, each with a source and destination of its
    // own, so no run meets a link planted for another. The outside folder is shared and has to
    // stay unchanged through all of them.
    int round = 0;
    for (const Case& c : cases) {
        for (int threads : {1, 8}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            const std::string id = std::to_string(round++);
            const fs::path src = tmp.path() / ("src" + id);
            const fs::path dest = tmp.path() / ("dest" + id);
            write_file(src / c.written, "from the source");
            write_file(src / "other.txt", "another file");
            const fs::path link = dest / c.link;
            // The folder around the link must exist first: for deep/er this makes dest/deep, and
            // for report.txt it makes dest itself.
            fs::create_directories(link.parent_path());
            fs::create_symlink(c.to_folder ? target.parent_path() : target, link);
            const RunOutcome outcome = run_engine(engine_set({test::utf8(src)}, test::utf8(dest)),
                                                  BackupMode::incremental, log(), threads);
            // An error on a single file does not make the whole run unsuccessful, so this holds
            // for the folder links too.
            ASSERT_TRUE(outcome.success) << outcome.message;
            EXPECT_EQ(read_file(target), "outside the destination");
            // Reading the target would not reveal a new file beside it. A copy written through the
            // link at sub would put report.txt next to target.txt and make the count 2.
            EXPECT_EQ(test::count_files(target.parent_path()), 1u);
            EXPECT_EQ(read_file(dest / "other.txt"), "another file");
            if (c.error) {
                ASSERT_EQ(outcome.errors.size(), 1u);
                EXPECT_TRUE(has(outcome.errors[0], "symbolic link")) << outcome.errors[0];
                EXPECT_TRUE(fs::is_symlink(link));
            } else {
                EXPECT_TRUE(outcome.errors.empty()) << outcome.errors.front();
                EXPECT_EQ(read_file(dest / c.written), "from the source");
                // symlink_status looks at the entry itself. The read above follows links, so it
                // could not tell a regular file from a link to the right content.
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest / c.written)));
            }
        }
    }
}

TEST_F(CopyEdgesTest, AFileRewrittenWhileItIsCopiedIsNeverKeptTorn) {
    const fs::path big = tmp.path() / "src" / "big.bin";
    // The file has 64 MiB, so that copying it takes long enough for the writer to get in between.
    write_file(big, std::string(64u << 20, 'o'));
    write_file(tmp.path() / "dest" / "big.bin", "the old version");
    // This earlier copy, with a time from 2001, is what a failed copy must leave in place.
    test::set_mtime(tmp.path() / "dest" / "big.bin", 1000000000);
    write_file(tmp.path() / "src" / "small.txt", "small");
    const BackupSet set = engine_set({tmp.str("src")}, tmp.str("dest"));
    for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        // A writer rewrites the file in place, a byte here and there, for as long as the run
        // lasts: every copy of it overlaps a write.
        std::atomic<bool> stop{false};
        std::atomic<bool> writing{false};
        std::thread writer([&] {
            // The mode r+b opens the existing file without emptying it, so its size stays the same
            // and only its bytes and time change.
            std::FILE* file = std::fopen(big.string().c_str(), "r+b");
            for (long i = 0; file != nullptr && !stop; ++i) {
                // The writes go to the start of each of the 64 MiB blocks in turn: i = 65 puts a
                // '5' at offset 1 MiB. The highest offset, 63 MiB, is still inside the file.
                std::fseek(file, (i % 64) << 20, SEEK_SET);
                std::fputc('0' + static_cast<int>(i % 10), file);
                // The byte is handed to the system before the flag is set, so the flag means that
                // a write has really reached the file.
                std::fflush(file);
                writing = true;
            }
            // This is set even if the file could not be opened; otherwise the wait below would
            // never end.
            writing = true;
            if (file != nullptr) {
                std::fclose(file);
            }
        });
        while (!writing) {
            std::this_thread::yield();
        }
        const RunOutcome outcome = run_engine(set, BackupMode::full, log(), threads);
        // The writer is stopped and joined before the first ASSERT, which may return from the
        // test. Destroying a thread that is still joinable would end the whole program.
        stop = true;
        writer.join();
        ASSERT_TRUE(outcome.success) << outcome.message;
        ASSERT_EQ(outcome.errors.size(), 1u);
        EXPECT_TRUE(has(outcome.errors[0], "changed while it was copied")) << outcome.errors[0];
        // Since the old copy is still whole, the bytes of the failed attempt never appeared under
        // the final name. The small file shows that the run went on with the rest.
        EXPECT_EQ(read_file(tmp.path() / "dest" / "big.bin"), "the old version");
        EXPECT_EQ(read_file(tmp.path() / "dest" / "small.txt"), "small");
        EXPECT_TRUE(test::temporary_copies(tmp.path() / "dest").empty());
    }
    // Left alone, it is copied whole by the next run.
    const RunOutcome again = run_engine(set, BackupMode::incremental, log(), 1);
    EXPECT_TRUE(again.errors.empty()) << again.errors.front();
    // The contents are compared inside EXPECT_TRUE so that a mismatch does not print two texts of
    // 64 MiB.
    EXPECT_TRUE(read_file(tmp.path() / "dest" / "big.bin") == read_file(big));
}

}  // namespace
}  // namespace trovalen
