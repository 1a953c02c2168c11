// Windows names, attributes and texts on real files (under Wine in the cross build): names that
// the system's classic path rewriting changes or refuses, paths in the long form, the attributes
// a copy keeps, times outside the span of nanoseconds since 1970, the system's texts in UTF-8,
// the console, and renames of a file that another program holds for a moment.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/win/common.h"
#include "test_support.h"

namespace trovalen {
namespace {

namespace p = platform;
using p::win::widen;
using test::TempDir;

// The tests reach the files beside the layer under test through the long form, which the
// system takes as written.
std::wstring raw(const std::string& absolute) {
    // The prefix switches off the system's own parsing, so nothing resolves a relative name, a
    // forward slash or a ".." part afterwards. Callers must pass a full path with backslashes,
    // such as the ones SpecialTree::str builds.
    return L"\\\\?\\" + widen(absolute);
}

// Writes a file without the layer under test, so that a mistake in the layer cannot hide in the
// setup as well. An existing file is emptied first. The result is true when the bytes were written
// in full and the handle closed without an error.
bool put(const std::string& absolute, const std::string& content) {
    HANDLE file = CreateFileW(raw(absolute).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    // WriteFile can succeed with fewer bytes than asked for, so the count is compared too.
    const bool ok =
        WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
        written == content.size();
    // CloseHandle stands on the left of && so that it also runs after a failed write. With the
    // order swapped, a failure would leave the file open and unshared.
    return CloseHandle(file) && ok;
}

// The counterpart of put: reads back what the layer wrote, again past the layer. It makes one read
// of at most 4096 bytes, which is plenty for the short texts here but would cut off a longer file.
std::string get(const std::string& absolute) {
    HANDLE file = CreateFileW(raw(absolute).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // A marker instead of an empty string, so that an absent file and an empty one compare
        // differently. Any failed open gives it, a file held without read sharing as well as one
        // that does not exist.
        return "<missing>";
    }
    std::string content(4096, '\0');
    DWORD got = 0;
    ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &got, nullptr);
    CloseHandle(file);
    content.resize(got);
    return content;
}

// Removes what the tests made under names that std::filesystem cannot reach.
void remove_tree(const std::string& absolute) {
    // Works depth first: the entries of a folder go before the folder itself, because
    // RemoveDirectoryW takes empty folders only. Errors are passed over, as this is cleanup after
    // a test.
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((raw(absolute) + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        // FindFirstFileW already delivers the first entry, so the body must run once before
        // FindNextFileW is asked for another.
        do {
            const std::wstring name = data.cFileName;
            // Without this check the recursion would enter the same folder again and then climb
            // into its parent. The continue jumps to the loop condition, so the search still moves
            // on.
            if (name == L"." || name == L"..") {
                continue;
            }
            const std::string child = absolute + "\\" + p::win::narrow(name);
            // A read-only file refuses deletion, and the attribute tests leave such files behind,
            // so the attributes are reset first. The folder test below uses the attributes the
            // search reported, which this call does not change.
            SetFileAttributesW(raw(child).c_str(), FILE_ATTRIBUTE_NORMAL);
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                remove_tree(child);
            } else {
                DeleteFileW(raw(child).c_str());
            }
        } while (FindNextFileW(find, &data));
        // An open search handle keeps the folder in use, so it must be closed before the folder is
        // removed below.
        FindClose(find);
    }
    RemoveDirectoryW(raw(absolute).c_str());
}

// A folder "t" inside a temporary directory, for files whose names need the long form. The
// destructor body runs before the members are destroyed, so remove_tree empties "t" while the
// TempDir around it still exists, and the TempDir then has no special names left to deal with.
class SpecialTree {
public:
    SpecialTree() : _root(_dir.str("t")) { CreateDirectoryW(raw(_root).c_str(), nullptr); }
    ~SpecialTree() { remove_tree(_root); }
    // Joins with a backslash, since the long form takes no forward slash as a separator. The
    // relative part must use backslashes too, as in "copies\\dir.".
    std::string str(const std::string& relative) const { return _root + "\\" + relative; }
    const std::string& root() const { return _root; }

private:
    // Declared before _root, because the constructor derives _root from it and members are
    // initialised in the order of their declaration.
    TempDir _dir;
    std::string _root;
};

// Several codes rather than one, because the language test needs at least one French text with an
// accented letter among them.
const DWORD MESSAGE_CODES[] = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED,  ERROR_SHARING_VIOLATION,
                               ERROR_DISK_FULL,      ERROR_PATH_NOT_FOUND, ERROR_ALREADY_EXISTS};

// Device names, a trailing blank and trailing dots: the classic rules open the console or the
// null device, say "not found", or read "trail." as "trail".
const char* const SPECIAL_NAMES[] = {"CON", "AUX.log", "nul.txt", "com1", "name ", "trail."};

// Takes each special name through write, read, status, copy, rename, listing and deletion inside
// folders whose own names end in a dot. Results are checked through get as well as through the
// layer, since a layer that changed a name the same way on writing and on reading would agree with
// itself.
TEST(WinNames, SpecialNamesAreFilesLikeAnyOther) {
    SpecialTree tree;
    // A decoy: if the layer lost the final dot of "trail." somewhere, it could end up at this
    // file, and the check of its content after the loop would notice.
    ASSERT_TRUE(put(tree.str("trail"), "the plain one"));
    // The functions return an error code, which converts to true when there is an error, so
    // ASSERT_FALSE means success throughout.
    ASSERT_FALSE(p::create_directories(tree.str("dir.")));
    ASSERT_FALSE(p::create_directories(tree.str("copies\\dir.")));
    // The loop variable is a std::string built from the array's C strings, which makes the
    // concatenations below possible.
    for (const std::string name : SPECIAL_NAMES) {
        SCOPED_TRACE("name '" + name + "'");
        const std::string path = tree.str("dir.\\" + name);
        ASSERT_FALSE(p::write_file_atomic(path, "content of " + name));
        EXPECT_EQ(get(path), "content of " + name);
        std::string back;
        EXPECT_FALSE(p::read_file(path, back));
        EXPECT_EQ(back, "content of " + name);
        p::FileStatus status;
        ASSERT_FALSE(p::file_status(path, status));
        EXPECT_EQ(status.type, p::EntryType::file);
        EXPECT_EQ(status.size, ("content of " + name).size());

        const std::string copy = tree.str("copies\\dir.\\" + name);
        p::FileStatus source_status;
        p::CopyProgress progress;
        progress.copy_metadata = true;
        ASSERT_FALSE(p::copy_file_contents(path, copy, progress, source_status));
        EXPECT_EQ(get(copy), "content of " + name);
        // There and back, so the special name serves once as the source and once as the target of
        // a rename. "trail." becomes "trail.moved" in between, a name the classic rules leave
        // alone.
        ASSERT_FALSE(p::rename_replace(copy, copy + "moved"));
        ASSERT_FALSE(p::rename_replace(copy + "moved", copy));
        EXPECT_EQ(get(copy), "content of " + name);
    }
    EXPECT_EQ(get(tree.str("trail")), "the plain one");
    EXPECT_EQ(get(tree.str("trail.")), "<missing>");  // the one in dir. is its own file

    std::vector<p::DirEntry> entries;
    ASSERT_FALSE(p::list_directory(tree.str("dir."), entries));
    std::vector<std::string> listed;
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.type, p::EntryType::file) << entry.name;
        listed.push_back(entry.name);
    }
    // A directory listing promises no such order, so both sides are sorted and compared as sets.
    // An extra entry, such as a forgotten temporary file, fails the comparison too.
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected(std::begin(SPECIAL_NAMES), std::end(SPECIAL_NAMES));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);

    for (const std::string name : SPECIAL_NAMES) {
        EXPECT_EQ(p::delete_file(tree.str("copies\\dir.\\" + name)).result,
                  p::DeleteResult::deleted)
            << name;
    }
    // This succeeds only on an empty folder, so it also confirms that the deletions above reached
    // the real files and that the renames left nothing behind.
    EXPECT_FALSE(p::remove_empty_directory(tree.str("copies\\dir.")));
}

// Under the classic rules the three names are one file, and the last write would win: each read
// would then give "two dots". Three different contents show that reading and writing both keep the
// dots.
TEST(WinNames, TrailingDotBesideThePlainNameKeepsBothApart) {
    SpecialTree tree;
    ASSERT_FALSE(p::write_file_atomic(tree.str("trail"), "plain"));
    ASSERT_FALSE(p::write_file_atomic(tree.str("trail."), "dotted"));
    ASSERT_FALSE(p::write_file_atomic(tree.str("trail.."), "two dots"));
    std::string text;
    ASSERT_FALSE(p::read_file(tree.str("trail."), text));
    EXPECT_EQ(text, "dotted");
    ASSERT_FALSE(p::read_file(tree.str("trail.."), text));
    EXPECT_EQ(text, "two dots");
    ASSERT_FALSE(p::read_file(tree.str("trail"), text));
    EXPECT_EQ(text, "plain");
    std::vector<p::DirEntry> entries;
    ASSERT_FALSE(p::list_directory(tree.root(), entries));
    // Three files and nothing else, so the atomic writes have left no temporary file in the
    // folder.
    EXPECT_EQ(entries.size(), 3u);
}

// Relative names are made absolute by the lexical rules, so they keep their dots and blanks.
TEST(WinNames, RelativeNamesKeepTheirDotsAndBlanks) {
    SpecialTree tree;
    wchar_t previous[MAX_PATH];
    ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, previous), 0u);
    // From here to the restoring call the whole process works in the test folder, so the results
    // are only stored in between and judged afterwards. A failed check that returned early would
    // leave the process in a folder that remove_tree has to delete.
    ASSERT_TRUE(SetCurrentDirectoryW(raw(tree.root()).c_str()));
    const std::error_code written = p::write_file_atomic("trail.", "relative");
    // The folder "sub." is never created. The part and the ".." after it cancel each other as
    // text, leaving "name " with its blank, where a lookup on disk would fail.
    const std::error_code blank = p::write_file_atomic("sub.\\..\\name ", "blank");
    const std::string absolute = p::absolute_path("x\\..\\trail.");
    SetCurrentDirectoryW(previous);
    EXPECT_FALSE(written);
    EXPECT_FALSE(blank);
    EXPECT_EQ(get(tree.str("trail.")), "relative");
    EXPECT_EQ(get(tree.str("name ")), "blank");
    // Both sides are case-folded, because the current directory may come back in another spelling
    // of upper and lower case than the tree's path.
    EXPECT_EQ(p::case_fold_path(absolute), p::case_fold_path(tree.str("trail.")));
}

// Hands the layer paths that already carry the prefix. They must not get a second one, and
// absolute_path must give the plain spelling back, so that a path compares equal whichever way it
// was written.
TEST(WinNames, LongFormPathsReachTheSameFiles) {
    SpecialTree tree;
    ASSERT_TRUE(put(tree.str("a.txt"), "alpha"));
    const std::string long_form = "\\\\?\\" + tree.str("a.txt");
    std::string text;
    ASSERT_FALSE(p::read_file(long_form, text));
    EXPECT_EQ(text, "alpha");
    p::FileStatus status;
    ASSERT_FALSE(p::file_status("\\\\?\\" + tree.root(), status));
    EXPECT_EQ(status.type, p::EntryType::folder);
    EXPECT_EQ(p::absolute_path(long_form), tree.str("a.txt"));
    // One path has the prefix and the root has none; they must still be seen as lying on the same
    // drive, one below the other.
    EXPECT_TRUE(p::relative_path(long_form, tree.root()).has_value());
}

// A typed path is read as the system reads typed paths: device names are the devices, trailing
// dots and blanks go, "." and ".." steps are resolved, and the long form is taken as written.
TEST(WinNames, TypedPathsFollowTheSystemsRules) {
    SpecialTree tree;
    const std::string root = tree.root();
    struct Case {
        std::string typed;
        std::string expected;
    };
    for (const Case& c : {
             Case{"NUL", "\\\\.\\NUL"},
             Case{"con", "\\\\.\\con"},
             Case{root + "\\dst ", root + "\\dst"},
             Case{root + "\\dst2.", root + "\\dst2"},
             Case{root + "\\dst3 . .", root + "\\dst3"},
             Case{root + "\\a\\.\\b\\..\\c", root + "\\a\\c"},
             Case{root + "/a/b", root + "\\a\\b"},
             Case{"\\\\?\\" + root + "\\dst ", root + "\\dst "},
             Case{"", ""},
         }) {
        SCOPED_TRACE("typed '" + c.typed + "'");
        EXPECT_EQ(p::case_fold_path(p::typed_path(c.typed)), p::case_fold_path(c.expected));
    }
    // A relative path starts from the current folder, as in a terminal.
    wchar_t previous[MAX_PATH];
    ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, previous), 0u);
    ASSERT_TRUE(SetCurrentDirectoryW(raw(root).c_str()));
    const std::string relative = p::typed_path("x\\..\\trail.");
    SetCurrentDirectoryW(previous);
    EXPECT_EQ(p::case_fold_path(relative), p::case_fold_path(tree.str("trail")));
}

TEST(WinAttributes, HiddenSystemAndReadOnlyTravelWithACopy) {
    struct Case {
        const char* name;
        DWORD attributes;
    };
    const Case cases[] = {
        {"plain", 0},
        {"read-only", FILE_ATTRIBUTE_READONLY},
        {"hidden", FILE_ATTRIBUTE_HIDDEN},
        {"system", FILE_ATTRIBUTE_SYSTEM},
        {"all three", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
    };
    // The comparisons look at these three bits only. Windows sets others by itself, such as the
    // archive bit on a newly written file.
    constexpr DWORD KEPT = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    SpecialTree tree;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = tree.str(std::string(c.name) + ".src");
        ASSERT_TRUE(put(source, c.name));
        // An attribute value of zero cannot be requested as such; FILE_ATTRIBUTE_NORMAL is the way
        // to say that none is set.
        ASSERT_TRUE(SetFileAttributesW(raw(source).c_str(),
                                       c.attributes ? c.attributes : FILE_ATTRIBUTE_NORMAL));
        // Reads the attributes back before the layer is involved, so that a file system which
        // drops them leads to a skip instead of a failure blamed on the copy.
        if ((GetFileAttributesW(raw(source).c_str()) & KEPT) != c.attributes) {
            GTEST_SKIP() << "this file system keeps no hidden or system attribute (Wine keeps "
                            "them in extended attributes)";
        }
        p::FileStatus status;
        ASSERT_FALSE(p::file_status(source, status));
        EXPECT_EQ(status.hidden, (c.attributes & FILE_ATTRIBUTE_HIDDEN) != 0);
        EXPECT_EQ(status.system, (c.attributes & FILE_ATTRIBUTE_SYSTEM) != 0);

        // Through the open copy, and onto a file written before.
        const std::string copy = tree.str(std::string(c.name) + ".copy");
        p::CopyProgress progress;
        progress.copy_metadata = true;
        p::FileStatus copied;
        ASSERT_FALSE(p::copy_file_contents(source, copy, progress, copied));
        EXPECT_EQ(GetFileAttributesW(raw(copy).c_str()) & KEPT, c.attributes);
        const std::string later = tree.str(std::string(c.name) + ".later");
        ASSERT_TRUE(put(later, "later"));
        // The file starts out hidden, so that copy_metadata has to clear attributes as well as set
        // them. In the "plain" case the three bits must end up as zero although one was set here.
        ASSERT_TRUE(SetFileAttributesW(raw(later).c_str(), FILE_ATTRIBUTE_HIDDEN));
        ASSERT_FALSE(p::copy_metadata(status, later));
        EXPECT_EQ(GetFileAttributesW(raw(later).c_str()) & KEPT, c.attributes);
    }
}

// Splits a count of 100-nanosecond ticks since 1601 into the two halves of a FILETIME. For example
// 0x100000005 gives a high part of 1 and a low part of 5.
FILETIME filetime(std::uint64_t ticks) {
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

TEST(WinTimes, FileTimesOfEveryYearNeverOverflow) {
    using p::win::EPOCH_DIFFERENCE_TICKS;
    // Leap days are left out, so the years named in the table are approximate. The largest entry,
    // 28000 such years, is about 8.8e18 ticks and fits in 64 bits.
    constexpr std::uint64_t TICKS_PER_YEAR = 365ull * 24 * 3600 * 10'000'000;
    const auto epoch = static_cast<std::uint64_t>(EPOCH_DIFFERENCE_TICKS);
    // In order; far from now a step of the count is a microsecond, so these are whole ones.
    const std::uint64_t ticks[] = {
        0,                               // a time never set
        10,                              // 1601 and a microsecond
        epoch - 320 * TICKS_PER_YEAR,    // 1650
        epoch - 1,                       // the last tick before 1970
        epoch,                           // 1970
        epoch + 1,                       // one tick after
        epoch + 56 * TICKS_PER_YEAR,     // 2026
        epoch + 1030 * TICKS_PER_YEAR,   // 3000
        epoch + 28000 * TICKS_PER_YEAR,  // 29970
    };
    // Starting from the smallest value means that even tick 0 must convert to something above it.
    p::FileTime previous = std::numeric_limits<p::FileTime>::min();
    for (const std::uint64_t t : ticks) {
        SCOPED_TRACE(t);
        const p::FileTime time = p::win::to_unix_ns(filetime(t));
        // A signed 64-bit count of nanoseconds spans about 292 years on either side of 1970, so
        // 1601, 1650, 3000 and 29970 lie outside. Strictly rising results rule out both a wrapped
        // value and a clamp that makes two moments equal.
        EXPECT_GT(time, previous);
        previous = time;
        const FILETIME back = p::win::to_filetime(time);
        EXPECT_EQ((static_cast<std::uint64_t>(back.dwHighDateTime) << 32) | back.dwLowDateTime, t);
    }
    // One tick is 100 nanoseconds, which fixes the scale close to 1970; the order and round-trip
    // checks alone would accept another one.
    EXPECT_EQ(p::win::to_unix_ns(filetime(epoch + 1)), 100);

    // On a real file: far past and far future times read as far past and future.
    SpecialTree tree;
    for (const std::uint64_t moment :
         {std::uint64_t{1}, epoch + 1030ull * 365 * 24 * 3600 * 10'000'000}) {
        const std::string path = tree.str("t" + std::to_string(moment));
        ASSERT_TRUE(put(path, "x"));
        HANDLE file = CreateFileW(raw(path).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        const FILETIME time = filetime(moment);
        // The result is kept so that the handle is closed before the assertion can leave the test.
        // The handle is also unshared, so file_status is asked after it is gone.
        const bool set = SetFileTime(file, nullptr, nullptr, &time);
        CloseHandle(file);
        ASSERT_TRUE(set);
        p::FileStatus status;
        ASSERT_FALSE(p::file_status(path, status));
        if (moment < epoch) {
            EXPECT_LT(status.mtime, 0) << "the file system may keep 1901 for 1601, never later";
        } else {
            // The bound is 230 years of nanoseconds, about 7.25e18, which still fits in a signed
            // 64-bit number. The year 3000 itself would not, so the test asks only for a value
            // past 2200.
            EXPECT_GT(status.mtime, 230ll * 365 * 24 * 3600 * 1'000'000'000) << "past 2200";
        }
    }
}

// MB_ERR_INVALID_CHARS makes the conversion return 0 for malformed input, and without an output
// buffer it merely counts. An empty text is accepted up front, because the call fails for a length
// of zero.
bool valid_utf8(const std::string& text) {
    return text.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                               static_cast<int>(text.size()), nullptr, 0) > 0;
}

// The cast matters where char is signed: the first byte of an accented letter, 0xC3 for instance,
// would be negative and never reach 0x80.
bool has_non_ascii(const std::string& text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return true;
        }
    }
    return false;
}

// A French system's texts hold accented letters, which the C runtime's texts give in the ANSI
// code page; the log and the messages are UTF-8.
TEST(WinTexts, SystemTextsInAnotherLanguageAreUtf8) {
    const LANGID french = MAKELANGID(LANG_FRENCH, SUBLANG_FRENCH);
    const auto& codes = MESSAGE_CODES;
    std::vector<std::string> texts;
    bool accented = false;
    for (const DWORD code : codes) {
        texts.push_back(p::win::system_message(code, french));
        // The skip comes before the checks because back() below needs a text with at least one
        // character.
        if (texts.back().empty()) {
            GTEST_SKIP() << "this system has no French texts for its errors";
        }
        EXPECT_TRUE(valid_utf8(texts.back())) << code;
        // The system ends its messages with a line break, which would split a line of the log, so
        // system_message must have trimmed it.
        EXPECT_NE(texts.back().back(), '\n') << code;
        accented = accented || has_non_ascii(texts.back());
    }
    EXPECT_TRUE(accented) << "no French text with an accented letter among the codes";

    // An error's own text is the system's, in the thread's or else the user's language,
    // converted the same way.
    for (const DWORD code : codes) {
        const std::string text = p::win::win_error(code).message();
        EXPECT_TRUE(valid_utf8(text)) << code;
        EXPECT_EQ(text, p::win::system_message(code)) << code;
        EXPECT_FALSE(text.empty()) << code;
    }
}

// Standard error swapped for another handle for one test, and put back.
class StandardError {
public:
    // The old handle is read in the initialiser list, before the body replaces it. The class owns
    // neither handle: the caller closes the one passed in, and must do so after this object is
    // gone.
    explicit StandardError(HANDLE handle) : _previous(GetStdHandle(STD_ERROR_HANDLE)) {
        SetStdHandle(STD_ERROR_HANDLE, handle);
    }
    ~StandardError() { SetStdHandle(STD_ERROR_HANDLE, _previous); }
    // A copy would put the old handle back a second time, possibly while another swap is in force.
    StandardError(const StandardError&) = delete;
    StandardError& operator=(const StandardError&) = delete;

private:
    HANDLE _previous;
};

TEST(WinConsole, OnlyAConsoleIsATerminal) {
    SpecialTree tree;
    // Here the classic device name is wanted, so raw is not used. The null device is a character
    // device just as a console is, which makes it the case that a check of the handle's type alone
    // would get wrong.
    HANDLE null_device = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(null_device, INVALID_HANDLE_VALUE);
    HANDLE file = CreateFileW(raw(tree.str("err.txt")).c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    for (HANDLE handle : {null_device, file, write_end}) {
        StandardError swapped(handle);
        EXPECT_FALSE(p::standard_error_is_terminal());
    }
    for (HANDLE handle : {null_device, file, read_end, write_end}) {
        CloseHandle(handle);
    }

    // The program's own console, or one made for the test.
    const auto open_console = [] {
        // CONOUT$ reaches the console even when the standard handles are redirected, as they often
        // are in a test run. Read access is requested too, since the console mode cannot be
        // queried without it.
        return CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    HANDLE console = open_console();
    bool made = false;
    // AllocConsole works only for a process that has no console. The flag remembers that it did,
    // so that the end of the test frees this console and not one that was there before.
    if (console == INVALID_HANDLE_VALUE && AllocConsole()) {
        made = true;
        console = open_console();
    }
    if (console == INVALID_HANDLE_VALUE) {
        GTEST_SKIP() << "no console can be had here";
    }
    DWORD before = 0;
    ASSERT_TRUE(GetConsoleMode(console, &before));
    // Switched off first, so that the flag found afterwards can only come from
    // standard_error_is_terminal.
    SetConsoleMode(console, before & ~static_cast<DWORD>(ENABLE_VIRTUAL_TERMINAL_PROCESSING));
    bool terminal = false;
    DWORD after = 0;
    {
        // The inner scope ends the swap before the checks, so their output goes to the real
        // standard error.
        StandardError swapped(console);
        terminal = p::standard_error_is_terminal();
        GetConsoleMode(console, &after);
    }
    // A console that reads the line-redrawing sequences has them turned on; one that cannot
    // gets plain lines.
    EXPECT_EQ(terminal, (after & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0);
    SetConsoleMode(console, before);

    // The command-line program switches the console it shares to UTF-8 and puts the code page
    // back when it ends.
    const char* cli = std::getenv("TROVALEN_CLI");
    const UINT code_page = GetConsoleOutputCP();
    // Runs only when the environment names the program. Code page 850 is set because it differs
    // from UTF-8: if the program left its own setting behind, the check after it would see another
    // number than 850.
    if (cli != nullptr && *cli != '\0' && SetConsoleOutputCP(850)) {
        // CreateProcessW may write into the command line, so it gets the buffer of a local string
        // and not a constant. The quotes keep a program path with blanks in one piece.
        std::wstring line = L"\"" + widen(cli) + L"\" --help";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process{};
        ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &startup, &process));
        WaitForSingleObject(process.hProcess, 60000);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        EXPECT_EQ(GetConsoleOutputCP(), 850u);
        SetConsoleOutputCP(code_page);
    }
    CloseHandle(console);
    if (made) {
        FreeConsole();
    }
}

TEST(WinRenames, ARenameWaitsOutAFileHeldForAMoment) {
    SpecialTree tree;
    const std::string source = tree.str("fresh.tmp");
    const std::string target = tree.str("report.docx");
    struct Case {
        const char* what;
        std::string held;
    };
    // Two cases, because a rename needs both names: either the file to be moved or the file to be
    // replaced can be the one in use.
    const Case cases[] = {{"the new file held", source}, {"the replaced file held", target}};
    int refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(put(source, "new"));
        ASSERT_TRUE(put(target, "old"));
        // As a virus scanner holds a file it looks at: read access, no delete sharing.
        HANDLE held = CreateFileW(raw(c.held).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE);
        // Tries the bare system call first. If it goes through, this system has nothing to wait
        // out, and the next round writes both files afresh.
        if (MoveFileExW(raw(source).c_str(), raw(target).c_str(), MOVEFILE_REPLACE_EXISTING)) {
            CloseHandle(held);  // this system lets the rename through at once
            continue;
        }
        ++refused;
        const DWORD code = GetLastError();
        EXPECT_TRUE(code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED) << code;
        // The handle is closed from another thread after 150 milliseconds, while rename_replace is
        // already at work. The rename can therefore succeed only by trying again until then; a
        // single attempt would end with the error seen above.
        std::thread release([held] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            CloseHandle(held);
        });
        const std::error_code error = p::rename_replace(source, target);
        // Joined before the checks, so that the handle is closed when get opens the files.
        release.join();
        EXPECT_FALSE(error) << error.message();
        EXPECT_EQ(get(target), "new");
        EXPECT_EQ(get(source), "<missing>");
    }
    if (refused == 0) {
        GTEST_SKIP() << "this system renames files held without delete sharing";
    }

    // A folder as the target refuses for good: an error, and the new file stays.
    ASSERT_TRUE(put(source, "new"));
    ASSERT_FALSE(p::create_directories(tree.str("a folder")));
    // EXPECT_TRUE expects an error here. Retrying must come to an end when the obstacle does not
    // go away, and the source must survive so that its content is not lost.
    EXPECT_TRUE(p::rename_replace(source, tree.str("a folder")));
    EXPECT_EQ(get(source), "new");
}

}  // namespace
}  // namespace trovalen
