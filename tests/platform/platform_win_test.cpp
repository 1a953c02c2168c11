// The Windows platform layer on real trees (under Wine in the cross build): listings with status
// from the listing itself, reparse points, the read-only attribute, denied deletions, long paths,
// the registry values, processes and the command-line quoting, and the failure paths of the network
// and signature calls.
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_test_server.h"
#include "junction_fixture_win.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "platform/network.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/signature.h"
#include "platform/win/common.h"
#include "test_support.h"

namespace trovalen {
namespace {

namespace p = platform;
namespace fs = std::filesystem;
using test::TempDir;
using test::utf8;

// When TROVALEN_ECHO_ARGS is set, this program is the child of the process tests: it writes the
// arguments it received, as Windows splits its command line, one per line, to standard output
// ("stdout") or to a file ("file:PATH"), and ends with exit status 7.
const bool echo_child = [] {
    // This initialiser runs before main, so the child's arguments are read before GoogleTest can
    // parse them or start a test. A parent turns it on by setting the variable in its own
    // environment, which the child inherits.
    const std::wstring mode = [] {
        wchar_t value[1024];
        const DWORD length = GetEnvironmentVariableW(L"TROVALEN_ECHO_ARGS", value, 1024);
        // The call returns the length without the terminator when the value fits, the needed size
        // with it when it does not, and 0 when the variable is unset. A value too long for the
        // buffer therefore counts as no mode at all rather than being cut.
        return length > 0 && length < 1024 ? std::wstring(value, length) : std::wstring();
    }();
    if (mode.empty()) {
        return false;
    }
    int count = 0;
    // The raw command line is split by the system's own rules, so the test compares what a normal
    // Windows program would see, apart from any parsing by the C runtime.
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    std::string text;
    // Index 0 is the program's own path and is left out, so the text holds just the arguments the
    // parent passed.
    for (int i = 1; i < count; ++i) {
        text += p::win::narrow(arguments[i]) + "\n";
    }
    if (mode == L"stdout") {
        DWORD written = 0;
        // WriteFile sends the bytes unchanged. A text-mode stream would turn each "\n" into
        // "\r\n", and lines_of() would leave the "\r" on every argument.
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
                  &written, nullptr);
    } else if (mode.rfind(L"file:", 0) == 0) {
        // The prefix "file:" is 5 characters, so "file:C:\\t\\marker.txt" gives
        // "C:\\t\\marker.txt". The waiting test reads the file as soon as it exists, so it has to
        // appear with its whole text at once.
        p::write_file_atomic(p::win::narrow(mode.substr(5)), text);
    }
    // Ending here keeps main from running. Otherwise the child would run the whole test suite
    // itself and start further children. The status 7 lets the parent tell this exit from that of
    // a normal test run.
    ExitProcess(7);
}();

// Sets a variable for the length of a scope, so that child processes started in it inherit the
// value. At the end the variable is removed, not put back to an earlier value.
class EnvironmentValue {
public:
    EnvironmentValue(const wchar_t* name, const std::wstring& value) : _name(name) {
        SetEnvironmentVariableW(name, value.c_str());
    }
    ~EnvironmentValue() { SetEnvironmentVariableW(_name, nullptr); }
    EnvironmentValue(const EnvironmentValue&) = delete;
    EnvironmentValue& operator=(const EnvironmentValue&) = delete;

private:
    // Just the pointer is kept, so the name must outlive the object. The callers pass string
    // literals.
    const wchar_t* _name;
};

// HKEY_CURRENT_USER of this process redirected to a fresh key, so registry tests start from an
// empty hive and leave nothing behind.
class PrivateCurrentUser {
public:
    PrivateCurrentUser() {
        // The process id keeps two test runs on the same machine out of each other's key.
        _name = L"Software\\TrovalenTest-" + std::to_wstring(GetCurrentProcessId());
        RegCreateKeyExW(HKEY_CURRENT_USER, _name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &_key, nullptr);
        // The test for a null key matters: RegOverridePredefKey takes null as the order to restore
        // the normal mapping and would succeed, leaving the tests to work on the user's real
        // registry while ok() said true.
        _ok = _key && RegOverridePredefKey(HKEY_CURRENT_USER, _key) == ERROR_SUCCESS;
    }
    ~PrivateCurrentUser() {
        // The redirection has to end first. While it lasts, HKEY_CURRENT_USER means the private
        // key itself, and the name below would be looked up inside it instead of in the real hive.
        RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
        if (_key) {
            RegCloseKey(_key);
        }
        RegDeleteTreeW(HKEY_CURRENT_USER, _name.c_str());
        // Takes away the key itself in case the call above left it standing. The result is not
        // looked at, so a key that is already gone does no harm.
        RegDeleteKeyW(HKEY_CURRENT_USER, _name.c_str());
    }
    PrivateCurrentUser(const PrivateCurrentUser&) = delete;
    PrivateCurrentUser& operator=(const PrivateCurrentUser&) = delete;
    // Must be checked before a test writes any value, because without the redirection the writes
    // would reach the real settings of the user.
    bool ok() const { return _ok; }

private:
    std::wstring _name;
    HKEY _key = nullptr;
    bool _ok = false;
};

// Reads a value through the plain Windows call, so the platform layer's registry code is not
// checked against itself. A missing key or value, or data larger than the buffer, gives nullopt.
// The value's registry type comes back in type.
std::optional<std::wstring> read_registry_text(const wchar_t* key, const wchar_t* value,
                                               DWORD& type) {
    wchar_t buffer[2048];
    DWORD bytes = sizeof(buffer);
    if (RegGetValueW(HKEY_CURRENT_USER, key, value, RRF_RT_ANY, &type, buffer, &bytes) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    // The byte count includes the terminator: L"x" is stored as 4 bytes, which is 2 characters,
    // and wcsnlen brings that down to 1.
    return std::wstring(buffer, wcsnlen(buffer, bytes / sizeof(wchar_t)));
}

// Windows starts the commands stored under this key when the user signs in. Each program has a
// named value of its own there.
constexpr wchar_t RUN_KEY[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t SHELL_FOLDERS_KEY[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

// Splits at "\n" and keeps empty lines, because an empty argument arrives as one. The last line
// break adds no extra line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        // Steps over the line break. When the last line has none, end is the text's size and start
        // passes it, which ends the loop.
        start = end + 1;
    }
    return lines;
}

// Listings are searched by name so that the tests do not depend on the order of entries. The
// comparison is exact, including case, and the pointer holds just until the vector is changed or
// listed into again.
const p::DirEntry* find_entry(const std::vector<p::DirEntry>& entries, const std::string& name) {
    for (const p::DirEntry& entry : entries) {
        if (entry.name == name) {
            return &entry;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Files and folders

TEST(WinListing, StatusComesFromTheListing) {
    TempDir dir;
    test::write_file(dir.path() / "Report.TXT", "hello");
    test::write_file(dir.path() / "Sub" / "inner.txt", "x");
    p::FileStatus status;
    ASSERT_FALSE(p::file_status(dir.str("Report.TXT"), status));
    // A known time is stamped on the file so the listing can be checked against an exact number.
    // It ends in 700 ns, a multiple of the 100 ns that NTFS stores, so nothing is rounded away.
    status.mtime = 1'600'000'000'123'456'700;
    status.atime = 1'600'000'000'000'000'000;
    ASSERT_FALSE(p::copy_metadata(status, dir.str("Report.TXT")));

    std::vector<p::DirEntry> entries;
    // The counter is read right before the listing. If it has not moved afterwards, the size and
    // times checked below were not fetched by a status call per file.
    const std::uint64_t before = p::status_call_count();
    ASSERT_FALSE(p::list_directory(dir.str(), entries, {true}));
    EXPECT_EQ(p::status_call_count(), before);
    // Two entries also means that the "." and ".." which Windows reports for a folder have been
    // left out.
    ASSERT_EQ(entries.size(), 2u);
    const p::DirEntry* file = find_entry(entries, "Report.TXT");
    const p::DirEntry* folder = find_entry(entries, "Sub");
    ASSERT_TRUE(file && folder);
    EXPECT_EQ(file->type, p::EntryType::file);
    EXPECT_TRUE(file->has_status);
    EXPECT_EQ(file->size, 5u);
    EXPECT_EQ(file->mtime, 1'600'000'000'123'456'700);
    EXPECT_FALSE(file->reparse_point);
    EXPECT_EQ(folder->type, p::EntryType::folder);
    EXPECT_FALSE(folder->reparse_point);

    // Names come back as the file system spells them, whatever case the path was given in.
    ASSERT_FALSE(p::list_directory(p::case_fold_path(dir.str()) + "\\SUB", entries));
    // The vector still held the two entries of the first listing, so a count of one shows that a
    // listing replaces the old contents instead of adding to them.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "inner.txt");
}

TEST(WinListing, MissingFolderAndFileInsteadOfFolder) {
    TempDir dir;
    test::write_file(dir.path() / "file.txt", "x");
    std::vector<p::DirEntry> entries;
    const std::error_code missing = p::list_directory(dir.str("nothing"), entries);
    EXPECT_TRUE(missing);
    EXPECT_EQ(missing, std::errc::no_such_file_or_directory);
    // Asking for the listing of a file has to fail, not give an empty folder. Which error it is
    // stays open here.
    EXPECT_TRUE(p::list_directory(dir.str("file.txt"), entries));
    // The same vector goes through two failed calls first, and the count below shows that they
    // leave nothing behind in the next result.
    ASSERT_FALSE(p::list_directory(dir.str(), entries));
    EXPECT_EQ(entries.size(), 1u);
}

TEST(WinFiles, TimesKeepTheirHundredNanoseconds) {
    TempDir dir;
    test::write_file(dir.path() / "f.txt", "x");
    // Each case writes one time and states what must be read back, in nanoseconds since 1970. The
    // two differ where the file system cannot hold the last digits: 321 ns becomes 300 ns, cut
    // down and not rounded to the nearest step.
    struct Case {
        p::FileTime set;
        p::FileTime read;
    };
    const Case cases[] = {
        {1'700'000'000'000'000'100, 1'700'000'000'000'000'100},
        {1'700'000'000'987'654'321, 1'700'000'000'987'654'300},  // NTFS keeps 100 ns steps
        {0, 0},
        {-1'000'000'000, -1'000'000'000},  // before 1970
    };
    for (const Case& c : cases) {
        // The zero case is a real time, the start of 1970, and must not be taken to mean that no
        // time was given. Negative values work because Windows file times count from 1601.
        p::FileStatus wanted;
        wanted.mtime = c.set;
        wanted.atime = c.set;
        ASSERT_FALSE(p::copy_metadata(wanted, dir.str("f.txt")));
        p::FileStatus got;
        ASSERT_FALSE(p::file_status(dir.str("f.txt"), got));
        EXPECT_EQ(got.mtime, c.read) << c.set;
        EXPECT_EQ(got.atime, c.read) << c.set;
    }
}

TEST(WinFiles, ReadOnlyAttributeCopiedBothWays) {
    TempDir dir;
    test::write_file(dir.path() / "src.txt", "x");
    test::write_file(dir.path() / "dest.txt", "y");
    // The attribute is set and later checked through the Windows calls themselves, so a mistake
    // shared by file_status() and copy_metadata() could not hide.
    SetFileAttributesW((dir.path() / "src.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    p::FileStatus source;
    ASSERT_FALSE(p::file_status(dir.str("src.txt"), source));
    EXPECT_TRUE(source.read_only);
    // The read-only attribute is carried in its own field, and the permissions field stays 0 on
    // this platform.
    EXPECT_EQ(source.permissions, 0u);

    ASSERT_FALSE(p::copy_metadata(source, dir.str("dest.txt")));
    EXPECT_TRUE(GetFileAttributesW((dir.path() / "dest.txt").c_str()) & FILE_ATTRIBUTE_READONLY);
    p::FileStatus dest;
    ASSERT_FALSE(p::file_status(dir.str("dest.txt"), dest));
    EXPECT_TRUE(dest.read_only);
    EXPECT_EQ(dest.mtime, source.mtime);

    // The second direction shows that a cleared flag takes the attribute away again, and that a
    // target which is read-only at the start of the call can still be changed.
    source.read_only = false;
    ASSERT_FALSE(p::copy_metadata(source, dir.str("dest.txt")));
    EXPECT_FALSE(GetFileAttributesW((dir.path() / "dest.txt").c_str()) & FILE_ATTRIBUTE_READONLY);
}

TEST(WinFiles, DeleteOutcomes) {
    TempDir dir;
    test::write_file(dir.path() / "plain.txt", "x");
    test::write_file(dir.path() / "read-only.txt", "x");
    test::write_file(dir.path() / "held.txt", "x");

    EXPECT_EQ(p::delete_file(dir.str("plain.txt")).result, p::DeleteResult::deleted);
    // The same file a second time: it was deleted one line above, so now it is missing.
    const p::DeleteOutcome missing = p::delete_file(dir.str("plain.txt"));
    EXPECT_EQ(missing.result, p::DeleteResult::not_found);
    EXPECT_EQ(missing.error, std::errc::no_such_file_or_directory);
    // Windows has a separate error for a missing folder in the path, and it has to count as not
    // found just like a missing file.
    EXPECT_EQ(p::delete_file(dir.str("no-folder\\x.txt")).result, p::DeleteResult::not_found);

    // The system's own texts, not the C library's numbers.
    EXPECT_FALSE(missing.error.message().empty());
    EXPECT_EQ(missing.error.message().find("Unknown"), std::string::npos)
        << missing.error.message();

    SetFileAttributesW((dir.path() / "read-only.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    const p::DeleteOutcome read_only = p::delete_file(dir.str("read-only.txt"));
    EXPECT_EQ(read_only.result, p::DeleteResult::access_denied);
    // The error keeps the Windows code as its value, for exact reports, and still compares equal
    // to the portable condition, which is what code shared between platforms can test.
    EXPECT_EQ(read_only.error.value(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(read_only.error, std::errc::permission_denied);

    // Held open by someone who did not allow deletion: a sharing violation, told as denied.
    HANDLE held = CreateFileW((dir.path() / "held.txt").c_str(), GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const p::DeleteOutcome shared = p::delete_file(dir.str("held.txt"));
    EXPECT_EQ(shared.result, p::DeleteResult::access_denied);
    EXPECT_EQ(shared.error.value(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(shared.error, std::errc::permission_denied);
    // Once the handle is closed the same deletion succeeds, which proves that the open handle and
    // not the file was the reason for the refusal.
    CloseHandle(held);
    EXPECT_EQ(p::delete_file(dir.str("held.txt")).result, p::DeleteResult::deleted);

    // A message goes on after the system's text (": 'path'"): the text ends without its period.
    for (const std::error_code& error : {missing.error, read_only.error, shared.error}) {
        const std::string text = error.message();
        // This has to stop the test, since back() on an empty string is undefined.
        ASSERT_FALSE(text.empty()) << error.value();
        EXPECT_NE(text.back(), '.') << text;
    }
}

TEST(WinFiles, RenamesAndFolders) {
    TempDir dir;
    test::write_file(dir.path() / "a.txt", "new");
    test::write_file(dir.path() / "b.txt", "old");
    test::write_file(dir.path() / "c.txt", "other");
    // The refused rename must leave both files as they were. The old text of b.txt is checked
    // next, and c.txt is needed again further down as a plain file.
    EXPECT_EQ(p::rename_no_replace(dir.str("c.txt"), dir.str("b.txt")), std::errc::file_exists);
    EXPECT_EQ(test::read_file(dir.path() / "b.txt"), "old");
    ASSERT_FALSE(p::rename_replace(dir.str("a.txt"), dir.str("b.txt")));
    EXPECT_EQ(test::read_file(dir.path() / "b.txt"), "new");
    EXPECT_FALSE(fs::exists(dir.path() / "a.txt"));
    // a.txt was moved away by the rename before, so this is the case of a missing source.
    EXPECT_EQ(p::rename_replace(dir.str("a.txt"), dir.str("d.txt")),
              std::errc::no_such_file_or_directory);

    // A target that another program holds open without sharing deletion cannot be replaced.
    test::write_file(dir.path() / "e.txt", "in use");
    test::write_file(dir.path() / "f.txt", "newer");
    HANDLE held = CreateFileW((dir.path() / "e.txt").c_str(), GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const std::error_code in_use = p::rename_replace(dir.str("f.txt"), dir.str("e.txt"));
    // The result is stored and the handle closed before anything is checked, so the file is free
    // again whatever the checks say.
    CloseHandle(held);
    EXPECT_TRUE(in_use);
    EXPECT_EQ(in_use, std::errc::permission_denied) << in_use.message();
    EXPECT_EQ(test::read_file(dir.path() / "e.txt"), "in use");

    // Both kinds of separator in one path, and several missing levels at once.
    ASSERT_FALSE(p::create_directories(dir.str("x/y\\z")));
    EXPECT_TRUE(p::is_directory(dir.str("x\\y\\z")));
    EXPECT_FALSE(p::create_directories(dir.str("x\\y\\z")));  // already there
    // c.txt is a file, so no folder can be made below it.
    EXPECT_TRUE(p::create_directories(dir.str("c.txt\\sub")));
    EXPECT_TRUE(p::exists(dir.str("C.TXT")));  // the file system ignores case
    EXPECT_FALSE(p::exists(dir.str("missing")));
}

TEST(WinFiles, LongPathsBeyondTheClassicLimit) {
    TempDir dir;
    std::string deep = dir.str();
    // The classic limit is 260 characters for a whole path. Each round adds 24, while the single
    // name of 23 stays well below the 255 that one name may have, so it is just the total length
    // that is tested.
    while (deep.size() < 400) {
        deep += "\\folder-with-a-long-name";
    }
    ASSERT_FALSE(p::create_directories(deep));
    const std::string file = deep + "\\file.txt";
    ASSERT_FALSE(p::write_file_atomic(file, "deep"));
    std::string text;
    ASSERT_FALSE(p::read_file(file, text));
    EXPECT_EQ(text, "deep");
    // Appending must keep what is there: "deep" and "er" make "deeper", the 6 bytes that the
    // listing reports below.
    ASSERT_FALSE(p::append_file(file, "er"));
    ASSERT_FALSE(p::read_file(file, text));
    EXPECT_EQ(text, "deeper");
    std::vector<p::DirEntry> entries;
    ASSERT_FALSE(p::list_directory(deep, entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].size, 6u);
    // "." and ".." steps are resolved before the long form, which takes every name literally.
    p::FileStatus status;
    // From the deepest folder, "." stays, ".." goes up one level, and the folder's own name leads
    // back down, so the path means the same file.
    EXPECT_FALSE(p::file_status(deep + "\\.\\..\\" + p::file_name(deep) + "\\file.txt", status));
    // Deleting needs the long form as well.
    EXPECT_EQ(p::delete_file(file).result, p::DeleteResult::deleted);
}

TEST(WinCopy, ContentsInChunksCancelAndFailures) {
    TempDir dir;
    std::string content(10000, 'x');
    for (std::size_t i = 0; i < content.size(); ++i) {
        // The letters repeat every 26 bytes, and 4096 is not a multiple of 26 (it leaves 14). A
        // chunk that was written twice, skipped or misplaced would therefore change the content
        // and show up in the comparison.
        content[i] = static_cast<char>('a' + i % 26);
    }
    test::write_file(dir.path() / "src.bin", content);
    std::vector<std::uint64_t> chunks;
    p::CopyProgress progress;
    progress.chunk_size = 4096;
    // The callback gets the total copied so far, not the size of the last chunk, and returns true
    // to go on.
    progress.on_chunk = [&](std::uint64_t done) {
        chunks.push_back(done);
        return true;
    };
    p::FileStatus source;
    ASSERT_FALSE(p::copy_file_contents(dir.str("src.bin"), dir.str("dest.bin"), progress, source));
    EXPECT_EQ(test::read_file(dir.path() / "dest.bin"), content);
    // The 10000 bytes go in two full chunks and a rest of 1808, so the totals are 4096, 8192 and
    // 10000.
    EXPECT_EQ(chunks, (std::vector<std::uint64_t>{4096, 8192, 10000}));
    // The last argument is an output: the copy fills it with the status of the source file.
    EXPECT_EQ(source.size, 10000u);
    EXPECT_EQ(source.type, p::EntryType::file);

    // Times and the read-only attribute through the open file.
    p::FileStatus stamped;
    ASSERT_FALSE(p::file_status(dir.str("src.bin"), stamped));
    stamped.mtime = 1'650'000'000'123'456'700;
    stamped.atime = 1'650'000'000'000'000'000;
    // With a read-only source the copy has to be written completely before it gets the attribute
    // itself. Its content is compared below as well.
    stamped.read_only = true;
    ASSERT_FALSE(p::copy_metadata(stamped, dir.str("src.bin")));
    p::CopyProgress with_metadata;
    with_metadata.copy_metadata = true;
    ASSERT_FALSE(
        p::copy_file_contents(dir.str("src.bin"), dir.str("stamped.bin"), with_metadata, source));
    p::FileStatus copied;
    ASSERT_FALSE(p::file_status(dir.str("stamped.bin"), copied));
    EXPECT_EQ(copied.mtime, 1'650'000'000'123'456'700);
    EXPECT_EQ(copied.atime, 1'650'000'000'000'000'000);
    EXPECT_TRUE(copied.read_only);
    EXPECT_EQ(test::read_file(dir.path() / "stamped.bin"), content);
    // Both files lose the attribute again, since Windows refuses to delete read-only files and the
    // temporary folder has to be cleared at the end.
    stamped.read_only = false;
    ASSERT_FALSE(p::copy_metadata(stamped, dir.str("src.bin")));
    ASSERT_FALSE(p::copy_metadata(stamped, dir.str("stamped.bin")));

    // Returning false asks the copy to stop, and the caller sees that as operation_canceled, which
    // it can tell apart from a real failure.
    progress.on_chunk = [](std::uint64_t) { return false; };
    EXPECT_EQ(p::copy_file_contents(dir.str("src.bin"), dir.str("dest2.bin"), progress, source),
              std::errc::operation_canceled);

    EXPECT_EQ(p::copy_file_contents(dir.str("none.bin"), dir.str("d.bin"), {}, source),
              std::errc::no_such_file_or_directory);
    EXPECT_TRUE(
        p::copy_file_contents(dir.str("src.bin"), dir.str("no\\folder\\d.bin"), {}, source));
}

TEST(WinAtomicWrite, ReplacesAndLeavesNoTemporary) {
    TempDir dir;
    const std::string path = dir.str("config.json");
    ASSERT_FALSE(p::write_file_atomic(path, "first"));
    // The second write meets an existing file, which it must replace and not refuse.
    ASSERT_FALSE(p::write_file_atomic(path, "second"));
    EXPECT_EQ(test::read_file(dir.path() / "config.json"), "second");
    EXPECT_FALSE(fs::exists(dir.path() / "config.json.tmp"));
    // A target that cannot be replaced keeps its old content.
    fs::create_directory(dir.path() / "folder");
    // A folder cannot be replaced by a file, so the write fails after its content has been
    // prepared. The failure path has to remove the temporary file too, as the last check shows.
    EXPECT_TRUE(p::write_file_atomic(dir.str("folder"), "x"));
    EXPECT_TRUE(fs::is_directory(dir.path() / "folder"));
    EXPECT_FALSE(fs::exists(dir.path() / "folder.tmp"));
}

// ---------------------------------------------------------------------------------------------
// Junctions and other reparse points

TEST(WinReparse, JunctionsAreFoldersWithTheAttributeAndResolve) {
    TempDir scratch;
    // The fixture may live inside scratch, so scratch has to stay alive for the whole test.
    const std::optional<fs::path> fixture = test::junction_fixture(scratch);
    if (!fixture) {
        GTEST_SKIP() << "junctions can neither be made nor found here";
    }
    const std::string source = utf8(*fixture / "source");
    std::vector<p::DirEntry> entries;
    ASSERT_FALSE(p::list_directory(source, entries, {true}));
    const p::DirEntry* docs = find_entry(entries, "docs");
    const p::DirEntry* junction = find_entry(entries, "junction_one");
    ASSERT_TRUE(docs && junction);
    EXPECT_EQ(docs->type, p::EntryType::folder);
    EXPECT_FALSE(docs->reparse_point);
    // A junction is listed as a folder, so the reparse flag is what tells a caller that going into
    // it leads somewhere else.
    EXPECT_EQ(junction->type, p::EntryType::folder);
    EXPECT_TRUE(junction->reparse_point);

    p::FileStatus status;
    for (const std::string& path :
         {p::join_path(source, "junction_one"), p::join_path(source, "junction_one") + "\\"}) {
        // With false the junction itself is described, so the flag is set. With true it is
        // followed to its target, where just the folder type is checked. Both hold with and
        // without a closing backslash.
        ASSERT_FALSE(p::file_status(path, status, false)) << path;
        EXPECT_EQ(status.type, p::EntryType::folder) << path;
        EXPECT_TRUE(status.reparse_point) << path;
        ASSERT_FALSE(p::file_status(path, status, true)) << path;
        EXPECT_EQ(status.type, p::EntryType::folder) << path;
    }

    std::string one, two, root, docs_final;
    ASSERT_FALSE(p::resolve_final_path(p::join_path(source, "junction_one"), one));
    ASSERT_FALSE(p::resolve_final_path(p::join_path(source, "junction_two"), two));
    // This junction leads back to the folder that contains it. A walk that followed it blindly
    // would go round in circles, and equal final paths are the way to notice that.
    ASSERT_FALSE(p::resolve_final_path(p::join_path(source, "junction_to_root"), root));
    ASSERT_FALSE(p::resolve_final_path(p::join_path(source, "docs"), docs_final));
    // The final path is spelled as the file system has it, which may differ in case from the path
    // that was asked for, so both sides are folded before they are compared.
    EXPECT_EQ(p::case_fold_path(one), p::case_fold_path(docs_final));
    EXPECT_EQ(p::case_fold_path(two), p::case_fold_path(docs_final));
    EXPECT_EQ(p::case_fold_path(root), p::case_fold_path(source));
    EXPECT_EQ(one.rfind("\\\\?\\", 0), std::string::npos) << one;  // the prefix is stripped
    EXPECT_TRUE(p::is_absolute_path(one));
}

TEST(WinReparse, FinalPathOfAPlainFolderIsItself) {
    TempDir dir;
    fs::create_directories(dir.path() / "Plain" / "Inner");
    std::string final_path;
    // The folder was made as "Plain" and is asked for as "plain" with a "." step in between.
    // Neither may change which folder is found.
    ASSERT_FALSE(p::resolve_final_path(dir.str("plain\\.\\Inner"), final_path));
    EXPECT_EQ(p::case_fold_path(final_path), p::case_fold_path(dir.str("Plain\\Inner")));
    // A final path belongs to something that exists, so a missing name is an error and not a
    // tidied copy of the input.
    EXPECT_TRUE(p::resolve_final_path(dir.str("missing"), final_path));
}

// ---------------------------------------------------------------------------------------------
// User folders and the registry

TEST(WinUserFolders, HomeTempAndExecutable) {
    wchar_t profile[MAX_PATH];
    ASSERT_GT(GetEnvironmentVariableW(L"USERPROFILE", profile, MAX_PATH), 0u);
    EXPECT_EQ(p::home_dir(), p::win::narrow(profile));
    {
        // Without the variable the shell's profile folder is asked, which is the same folder.
        SetEnvironmentVariableW(L"USERPROFILE", nullptr);
        const std::string asked = p::home_dir();
        SetEnvironmentVariableW(L"USERPROFILE", profile);
        EXPECT_EQ(p::case_fold_path(asked), p::case_fold_path(p::win::narrow(profile)));
    }
    const std::string temp = p::temp_dir();
    EXPECT_TRUE(p::is_absolute_path(temp)) << temp;
    // GetTempPathW returns its path with a closing backslash, so one that is missing here has been
    // taken off.
    EXPECT_NE(temp.back(), '\\');
    EXPECT_TRUE(p::is_directory(temp));
    const std::string exe = p::executable_path();
    EXPECT_TRUE(p::exists(exe)) << exe;
    // The last four characters are compared without regard to case, since the extension may be
    // written either way.
    EXPECT_TRUE(p::names_equal(exe.substr(exe.size() - 4), ".EXE")) << exe;
    EXPECT_EQ(p::data_install_dir(), "");

    std::string first, second;
    // Two calls with the same prefix and extension must give two different files. Each file
    // already exists when the call returns, so its name is taken and no one else can be given it.
    ASSERT_FALSE(p::create_temp_file("Trovalen_update_", ".exe", first));
    ASSERT_FALSE(p::create_temp_file("Trovalen_update_", ".exe", second));
    EXPECT_NE(first, second);
    EXPECT_EQ(p::case_fold_path(p::parent_path(first)), p::case_fold_path(temp));
    EXPECT_EQ(p::file_name(first).rfind("Trovalen_update_", 0), 0u);
    EXPECT_TRUE(first.ends_with(".exe"));
    EXPECT_TRUE(fs::exists(test::from_utf8(first)));
    p::remove_quietly(first);
    p::remove_quietly(second);
    EXPECT_FALSE(fs::exists(test::from_utf8(first)));
}

TEST(WinRegistry, DesktopFromShellFoldersElseTheProfile) {
    PrivateCurrentUser hive;
    ASSERT_TRUE(hive.ok());
    // No key at all: the profile's Desktop.
    EXPECT_EQ(p::desktop_dir(), p::join_path(p::home_dir(), "Desktop"));

    // A redirected desktop is taken as the value reads, existing or not.
    const std::wstring redirected = L"D:\\Redirected\\Schreibtisch \x00E4";
    // For text the size is in bytes and includes the terminator, hence one character more than the
    // string's length, times the size of wchar_t.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, SHELL_FOLDERS_KEY, L"Desktop", REG_SZ,
                              redirected.c_str(),
                              static_cast<DWORD>((redirected.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    // The registry holds UTF-16 and the platform layer returns UTF-8, where the letter U+00E4
    // becomes the two bytes C3 A4.
    EXPECT_EQ(p::desktop_dir(), "D:\\Redirected\\Schreibtisch \xC3\xA4");

    // The key without the value, and an empty value: the profile again.
    ASSERT_EQ(RegDeleteKeyValueW(HKEY_CURRENT_USER, SHELL_FOLDERS_KEY, L"Desktop"), ERROR_SUCCESS);
    EXPECT_EQ(p::desktop_dir(), p::join_path(p::home_dir(), "Desktop"));
    // An empty text value consists of the terminator alone.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, SHELL_FOLDERS_KEY, L"Desktop", REG_SZ, L"",
                              sizeof(wchar_t)),
              ERROR_SUCCESS);
    EXPECT_EQ(p::desktop_dir(), p::join_path(p::home_dir(), "Desktop"));
}

TEST(WinRegistry, DarkPreferenceFromAppsUseLightTheme) {
    PrivateCurrentUser hive;
    ASSERT_TRUE(hive.ok());
    // With no value there is no stated preference, which is different from preferring light:
    // nullopt, not false.
    EXPECT_EQ(p::desktop_prefers_dark(), std::nullopt);
    const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
    for (const DWORD light : {0u, 1u}) {
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key, L"AppsUseLightTheme", REG_DWORD, &light,
                                  sizeof(light)),
                  ERROR_SUCCESS);
        // The value says light while the function says dark, so the sense is turned round: 0 gives
        // true and 1 gives false.
        EXPECT_EQ(p::desktop_prefers_dark(), light == 0) << light;
    }
    // A value of another type states nothing.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key, L"AppsUseLightTheme", REG_SZ, L"0",
                              2 * sizeof(wchar_t)),
              ERROR_SUCCESS);
    EXPECT_EQ(p::desktop_prefers_dark(), std::nullopt);
}

TEST(WinRegistry, RunValueRoundTrip) {
    PrivateCurrentUser hive;
    ASSERT_TRUE(hive.ok());
    EXPECT_FALSE(p::autostart_enabled());
    // The calls return an error code, which counts as false when there was no error.
    EXPECT_FALSE(p::set_autostart(false, "", {}));  // nothing to delete is no failure

    const std::string exe = "C:\\Program Files\\Trovalen\\Trovalen.exe";
    ASSERT_FALSE(p::set_autostart(true, exe, {"--minimized"}));
    EXPECT_TRUE(p::autostart_enabled());
    DWORD type = 0;
    // The program's path contains a space. Without the quotes Windows could take "C:\\Program" as
    // the program and the rest as its arguments.
    EXPECT_EQ(read_registry_text(RUN_KEY, L"Trovalen", type),
              L"\"C:\\Program Files\\Trovalen\\Trovalen.exe\" --minimized");
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));

    // A development launcher with its own arguments: each stays one argument.
    ASSERT_FALSE(p::set_autostart(true, "C:\\Python\\python.exe",
                                  {"C:\\src\\my app\\main.py", "--minimized"}));
    // The program is quoted although its path has no space, while an argument is quoted just where
    // it needs it: the script's path is, "--minimized" is not.
    EXPECT_EQ(read_registry_text(RUN_KEY, L"Trovalen", type),
              L"\"C:\\Python\\python.exe\" \"C:\\src\\my app\\main.py\" --minimized");

    // Only the value's presence counts, not what it holds.
    const DWORD number = 1;
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"Trovalen", REG_DWORD, &number,
                              sizeof(number)),
              ERROR_SUCCESS);
    EXPECT_TRUE(p::autostart_enabled());

    // The value is a number at this point, so turning autostart off has to delete it whatever its
    // type.
    ASSERT_FALSE(p::set_autostart(false, exe, {"--minimized"}));
    EXPECT_FALSE(p::autostart_enabled());
    EXPECT_EQ(read_registry_text(RUN_KEY, L"Trovalen", type), std::nullopt);
    // Other programs' values under Run are left alone.
    ASSERT_EQ(
        RegSetKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"Other", REG_SZ, L"x", 2 * sizeof(wchar_t)),
        ERROR_SUCCESS);
    // No value of our own is left here, so this call must succeed without touching its neighbour
    // in the same key.
    ASSERT_FALSE(p::set_autostart(false, exe, {}));
    EXPECT_EQ(read_registry_text(RUN_KEY, L"Other", type), L"x");
}

TEST(WinRegistry, AnotherProgramsRunValueShowsOnAndIsReplaced) {
    PrivateCurrentUser hive;
    ASSERT_TRUE(hive.ok());
    const std::wstring other = L"\"C:\\Other\\other.exe\" --tray";
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"Trovalen", REG_SZ, other.c_str(),
                              static_cast<DWORD>((other.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    // The value's name decides, not the program it points to. The state shows as on here, and
    // switching it on again overwrites the foreign command with our own.
    EXPECT_TRUE(p::autostart_enabled());
    ASSERT_FALSE(p::set_autostart(true, "C:\\Users\\Ana\\Trovalen\\Trovalen.exe", {"--minimized"}));
    DWORD type = 0;
    EXPECT_EQ(read_registry_text(RUN_KEY, L"Trovalen", type),
              L"\"C:\\Users\\Ana\\Trovalen\\Trovalen.exe\" --minimized");
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
}

// ---------------------------------------------------------------------------------------------
// Processes and the shell

TEST(WinProcess, ArgumentsArriveExactlyAsGiven) {
    // Each entry tests one quoting rule. An empty argument vanishes unless written as a pair of
    // quotes. A path with a space that ends in a backslash needs that backslash doubled, or it
    // would escape the closing quote and swallow the next argument. The text with %PATH%, & and >
    // would be changed if a command shell came between. No entry may contain a line break, as the
    // child writes one argument per line.
    const std::vector<std::string> arguments = {
        "plain",
        "",
        "two words",
        "say \"hi\"",
        "trailing\\",
        "back\\\\\"slash",
        "C:\\Program Files\\x\\",
        "tab\there",
        "%PATH% & echo injected | more > out.txt",
        "\xC3\xBC \xC3\xB1 \xE2\x80\x99",  // ü ñ ’
        "--minimized",
    };
    // Has to exist before the child is started, because a process gets a copy of its parent's
    // environment at its start.
    EnvironmentValue echo(L"TROVALEN_ECHO_ARGS", L"stdout");
    p::ProcessResult result;
    ASSERT_FALSE(p::run_process(p::executable_path(), arguments, result));
    // Shows that the child ended in the echo code and did not go on to run tests.
    EXPECT_EQ(result.exit_code, 7);
    const std::vector<std::string> got = lines_of(result.output);
    // The whole lists are compared, so an argument that was split, joined or dropped shows up as
    // well as one that was changed.
    EXPECT_EQ(got, arguments);
}

TEST(WinProcess, ExitStatusOutputAndMissingPrograms) {
    p::ProcessResult result;
    // A bare name is found through PATH.
    ASSERT_FALSE(p::run_process("cmd", {"/c", "echo out&& echo err 1>&2&& exit 3"}, result));
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_NE(result.output.find("out"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("err"), std::string::npos) << result.output;

    const std::error_code missing = p::run_process("trovalen-no-such-program", {}, result);
    EXPECT_EQ(missing, std::errc::no_such_file_or_directory);
    EXPECT_TRUE(p::run_process("C:\\no\\such\\program.exe", {}, result));
    // A detached start does not wait for the program, but a program that cannot be started at all
    // must still be reported.
    EXPECT_TRUE(p::start_detached("C:\\no\\such\\program.exe", {}));
}

TEST(WinProcess, DetachedStartRuns) {
    TempDir dir;
    const std::string marker = dir.str("marker.txt");
    EnvironmentValue echo(L"TROVALEN_ECHO_ARGS", p::win::widen("file:" + marker));
    // The argument with a space has to arrive as one line, so the detached start is held to the
    // same quoting as run_process().
    ASSERT_FALSE(p::start_detached(p::executable_path(), {"detached", "with space"}));
    // The child runs on its own; waiting for its file is not a measure of speed.
    for (int i = 0; i < 600 && !fs::exists(test::from_utf8(marker)); ++i) {
        // At most 600 waits of 100 ms: a child that writes nothing fails the test after about a
        // minute instead of hanging it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(fs::exists(test::from_utf8(marker)));
    EXPECT_EQ(test::read_file(test::from_utf8(marker)), "detached\nwith space\n");
}

TEST(WinShell, OpeningAMissingPathFails) {
    TempDir dir;
    const std::error_code error = p::open_with_default_app(dir.str("no such file.txt"));
    EXPECT_TRUE(error);
    EXPECT_FALSE(error.message().empty());
}

TEST(WinShortcut, FailureIsNeverReportedAsSuccess) {
    TempDir dir;
    p::Shortcut shortcut;
    shortcut.path = dir.str("Backup - Docs.lnk");
    shortcut.name = "Backup - Docs";
    shortcut.target = p::executable_path();
    shortcut.arguments = {"--run-set", "1234"};
    shortcut.working_dir = dir.str();
    shortcut.comment = "Run backup: Docs";
    std::string error_text;
    const std::error_code error = p::create_shortcut(shortcut, error_text);
    // Either outcome is accepted as long as it is consistent. Without an error the file must exist
    // and the text be empty. With one the text must name the tool and no file may be there.
    if (!error) {
        // A system with a working PowerShell and Windows Script Host wrote it.
        EXPECT_TRUE(fs::exists(test::from_utf8(shortcut.path)));
        EXPECT_TRUE(error_text.empty());
        return;
    }
    // Wine's PowerShell is a stub that ends with status 0 and writes nothing.
    EXPECT_FALSE(error_text.empty());
    EXPECT_NE(error_text.find("powershell"), std::string::npos) << error_text;
    EXPECT_FALSE(fs::exists(test::from_utf8(shortcut.path)));
}

// ---------------------------------------------------------------------------------------------
// Network: WinHTTP against the test server on the loopback interface, in this process.

class LoopbackServer {
public:
    // Answers one request: the raw response for a request path; an empty answer sends part of
    // a body, then stalls until the server stops.
    using Answer = std::function<std::string(const std::string& path)>;

    explicit LoopbackServer(Answer answer)
        : _server([answer = std::move(answer)](test::HttpTestServer::Exchange& e) {
              // The handler owns its copy of the answer function, so the one passed by the caller
              // need not outlive the constructor.
              const std::string response = answer(e.path());
              if (response.empty()) {
                  // The header promises 100 bytes and 3 arrive, so the client has a valid status
                  // and goes on waiting for the other 97.
                  e.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
                  e.stall();
              } else {
                  e.send(response);
              }
          }) {}

    // To be checked before url() is used, as a server that did not start has nothing to connect
    // to.
    bool ok() const { return _server.ok(); }
    std::string url(const std::string& path) const { return _server.url(path); }

private:
    test::HttpTestServer _server;
};

std::string http_response(const std::string& status, const std::string& body,
                          const std::string& headers = "") {
    // The length is counted from the body so the two always agree. Each extra header must bring
    // its own line end, as in "Location: /loop\r\n", because the blank line that ends the headers
    // follows directly.
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

std::string big_body() {
    // Large enough to reach the client in more than one piece, which the streaming test relies on.
    // The content is the same at each call, so the test can build it again for the comparison.
    std::string body(300000, ' ');
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>('a' + i % 26);
    }
    return body;
}

std::string answer(const std::string& path) {
    if (path == "/version.json") {
        return http_response("200 OK", "{\"version\": \"1.86\"}");
    }
    if (path == "/moved") {
        return http_response("302 Found", "", "Location: /version.json\r\n");
    }
    if (path == "/loop") {
        return http_response("302 Found", "", "Location: /loop\r\n");
    }
    if (path == "/big") {
        return http_response("200 OK", big_body());
    }
    if (path == "/stall") {
        // The empty string is the sign for LoopbackServer to stall. It cannot be confused with an
        // empty page, which would still have its status line and headers.
        return "";
    }
    return http_response("404 Not Found", "none here");
}

TEST(WinHttp, StatusBodyAndRedirects) {
    LoopbackServer server(answer);
    ASSERT_TRUE(server.ok());
    p::HttpOptions options;
    p::HttpResult result;
    ASSERT_FALSE(p::http_get(server.url("/version.json"), options, result));
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "{\"version\": \"1.86\"}");

    // A status that is not success is a result, not a transport failure.
    ASSERT_FALSE(p::http_get(server.url("/nothing"), options, result));
    EXPECT_EQ(result.status, 404);
    EXPECT_EQ(result.body, "none here");

    // The Location header holds just a path, so the client has to complete it with the server's
    // address before it follows.
    ASSERT_FALSE(p::http_get(server.url("/moved"), options, result));
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "{\"version\": \"1.86\"}");

    // Without redirects allowed the redirect itself is the answer.
    options.max_redirects = 0;
    ASSERT_FALSE(p::http_get(server.url("/moved"), options, result));
    EXPECT_EQ(result.status, 302);

    // The page redirects to itself, so the limit is what ends the request, and running into it is
    // an error and not a 302 result.
    options.max_redirects = 3;
    EXPECT_TRUE(p::http_get(server.url("/loop"), options, result));
}

TEST(WinHttp, StreamedBodyAndAbort) {
    LoopbackServer server(answer);
    ASSERT_TRUE(server.ok());
    p::HttpOptions options;
    std::string streamed;
    int chunks = 0;
    options.on_body = [&](std::string_view chunk) {
        // The chunk is copied at once, as a string_view does not own the bytes it shows.
        streamed.append(chunk);
        ++chunks;
        return true;
    };
    p::HttpResult result;
    ASSERT_FALSE(p::http_get(server.url("/big"), options, result));
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(streamed, big_body());
    EXPECT_GT(chunks, 1);
    // A body that went to the callback is not collected a second time, so a large download does
    // not have to fit in memory.
    EXPECT_TRUE(result.body.empty());

    // Returning false stops the transfer, and the result is the same error as for a cancelled file
    // copy.
    options.on_body = [](std::string_view) { return false; };
    EXPECT_EQ(p::http_get(server.url("/big"), options, result), std::errc::operation_canceled);
}

TEST(WinHttp, TotalTimeOutEndsAStalledTransfer) {
    LoopbackServer server(answer);
    ASSERT_TRUE(server.ok());
    p::HttpOptions options;
    // The connection succeeds and the first bytes arrive, so a limit on connecting would not help
    // here. The limit on the whole request has to cover the wait for the rest of the body.
    options.total_timeout_ms = 1500;
    p::HttpResult result;
    EXPECT_EQ(p::http_get(server.url("/stall"), options, result), std::errc::timed_out);
}

TEST(WinHttp, RefusedUnsupportedAndMalformed) {
    p::HttpResult result;
    p::HttpOptions options;
    // The limits keep the test short on a system that does not answer a refused connection at
    // once.
    options.connect_timeout_ms = 5000;
    options.total_timeout_ms = 10000;
    // Port 1 on the loopback interface: nothing listens there.
    const std::error_code refused = p::http_get("http://127.0.0.1:1/version.json", options, result);
    EXPECT_EQ(refused, std::errc::connection_refused) << refused.message();
    EXPECT_FALSE(refused.message().empty());
    EXPECT_EQ(refused.message().find("WinHTTP error"), std::string::npos) << refused.message();
    // No answer came, so there is no HTTP status to report.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(p::http_get("ftp://127.0.0.1/x", options, result), std::errc::protocol_not_supported);
    // A file address must be refused like any other foreign scheme, so that a download cannot turn
    // into reading a local file.
    EXPECT_EQ(p::http_get("file:///C:/windows/win.ini", options, result),
              std::errc::protocol_not_supported);
    EXPECT_TRUE(p::http_get("not a url", options, result));
}

// ---------------------------------------------------------------------------------------------
// Signatures: only the refusals (no signed installer and trusted root are at hand here)

// A program signed with a fresh key whose root no system trusts, and a copy changed after
// signing. Wine takes its trusted roots from the host's certificate folders only, so the
// acceptance of a good signature cannot be shown here.
TEST(WinSignature, UntrustedRootAndChangedProgramAreRefused) {
    const char* fixture = std::getenv("TROVALEN_SIGNED_FIXTURE");
    // An unset variable gives null and a set one may still be empty. Either way there is nothing
    // to test.
    if (!fixture || !*fixture) {
        GTEST_SKIP() << "no signed program at hand (made by cmake/windows/wine-run with "
                        "OpenSSL and osslsigncode)";
    }
    const fs::path folder = test::from_utf8(fixture);
    std::string detail;
    const std::error_code untrusted =
        p::verify_code_signature(utf8(folder / "signed.exe"), "Trovalen Test Publisher", detail);
    EXPECT_TRUE(untrusted);
    // The constant is an HRESULT with its top bit set, so it is negative as a signed number. Both
    // sides are cast to the same unsigned type to compare the bits.
    EXPECT_EQ(static_cast<unsigned long>(untrusted.value()),
              static_cast<unsigned long>(CERT_E_UNTRUSTEDROOT))
        << untrusted.message();
    // The signer's name is read from the signature that was checked.
    EXPECT_NE(detail.find("\"Trovalen Test Publisher\""), std::string::npos) << detail;

    // The change after signing means that the content no longer matches the signed hash. Several
    // errors could come first here, so just the refusal is required.
    const std::error_code changed =
        p::verify_code_signature(utf8(folder / "tampered.exe"), "Trovalen Test Publisher", detail);
    EXPECT_TRUE(changed);
    EXPECT_FALSE(detail.empty());
}

TEST(WinSignature, UnsignedFilesAndMissingSignerAreRefused) {
    TempDir dir;
    // The text begins with the two letters that start a Windows program, but the rest has neither
    // a program's structure nor a signature.
    test::write_file(dir.path() / "installer.exe", "MZ not really a program");
    std::string detail;
    EXPECT_TRUE(p::verify_code_signature(dir.str("installer.exe"), "Trovalen Software", detail));
    EXPECT_FALSE(detail.empty());
    EXPECT_TRUE(p::verify_code_signature(dir.str("missing.exe"), "Trovalen Software", detail));
    EXPECT_TRUE(p::verify_code_signature(dir.str("installer.exe"), "", detail));
    EXPECT_FALSE(detail.empty());
}

// A held file cannot be changed, renamed over or deleted while it is held, but others may still
// read it (as the start of a program does); the private folder is made afresh each time.
TEST(WinFiles, HeldFileKeepsItsContentAndPlace) {
    std::string folder;
    ASSERT_FALSE(p::create_private_temp_dir("Trovalen_update_", folder));
    EXPECT_TRUE(p::is_directory(folder));
    EXPECT_EQ(p::parent_path(folder), p::normalize_path(p::temp_dir()));
    std::string other;
    ASSERT_FALSE(p::create_private_temp_dir("Trovalen_update_", other));
    EXPECT_NE(folder, other);
    std::string path;
    // The last argument puts the file into the private folder instead of the shared temporary one.
    ASSERT_FALSE(p::create_temp_file("Trovalen_update_", ".exe", path, folder));
    EXPECT_EQ(p::parent_path(path), folder);
    ASSERT_FALSE(p::append_file(path, "MZ original"));

    p::HeldFile held;
    ASSERT_FALSE(held.open(path));
    EXPECT_TRUE(held.same_file_at(path));
    // The three ways to swap a checked file are tried in turn: writing to it, renaming another
    // over it and deleting it. Each has to fail while the handle is open.
    EXPECT_TRUE(p::append_file(path, "changed")) << "written while held";
    // The replacement is made in the other folder, which this test also owns, so the rename fails
    // because of the held target and not because of its source.
    ASSERT_FALSE(p::append_file(p::join_path(other, "swap.exe"), "MZ swapped"));
    EXPECT_TRUE(p::rename_replace(p::join_path(other, "swap.exe"), path)) << "replaced while held";
    EXPECT_NE(p::delete_file(path).result, p::DeleteResult::deleted);
    std::string text;
    ASSERT_FALSE(p::read_file(path, text));
    EXPECT_EQ(text, "MZ original");
    // The path still leads to the very file that is held, not to a different one that happens to
    // have the same content.
    EXPECT_TRUE(held.same_file_at(path));

    // The file has to be let go first, or the deletion below would be refused as it was above.
    held.close();
    EXPECT_EQ(p::delete_file(path).result, p::DeleteResult::deleted);
    // Both folders must be empty before they are removed, and the refused rename left this file
    // where it was.
    p::remove_quietly(p::join_path(other, "swap.exe"));
    EXPECT_FALSE(p::remove_empty_directory(folder));
    EXPECT_FALSE(p::remove_empty_directory(other));
}

// ---------------------------------------------------------------------------------------------
// Local time

TEST(WinTime, LocalConversionsRoundTrip) {
    const p::FileTime instant = 1'718'000'000'123'456'000;  // June 2024
    const p::CivilTime local = p::to_local_time(instant);
    // The instant has 123456000 ns after the full second, which is 123456 microseconds. A civil
    // time keeps no finer part, so the last three digits must be zero for the way back to be
    // exact.
    EXPECT_EQ(local.microsecond, 123456);
    EXPECT_EQ(local.year, 2024);
    EXPECT_EQ(p::from_local_time(local), instant);

    // An instant in winter as well, since in a zone with summer time it uses another offset than
    // the one in June.
    const p::CivilTime winter = p::to_local_time(1'704'067'200'000'000'000);  // 2024-01-01 UTC
    EXPECT_EQ(p::from_local_time(winter), 1'704'067'200'000'000'000);

    // Before 1970 as well (the C runtime's local time stops there).
    const p::CivilTime old = p::to_local_time(-31'536'000'000'000'000 + 250'000);
    EXPECT_EQ(old.year, 1969);
    EXPECT_EQ(old.microsecond, 250);
    EXPECT_EQ(p::from_local_time(old), -31'536'000'000'000'000 + 250'000);

    const p::CivilTime now = p::local_now();
    EXPECT_GE(now.year, 2024);
    EXPECT_GE(now.month, 1);
    EXPECT_LE(now.month, 12);
}

// Seconds and smaller parts keep their defaults, so the expected instants below are all full
// minutes.
p::CivilTime civil(int year, int month, int day, int hour, int minute) {
    p::CivilTime t;
    t.year = year;
    t.month = month;
    t.day = day;
    t.hour = hour;
    t.minute = minute;
    return t;
}

// The Windows run sets TZ=Europe/Berlin for Wine (cmake/windows/wine-run).
TEST(WinTime, SkippedAndRepeatedHours) {
    constexpr p::FileTime S = 1'000'000'000;
    // The zone is recognised by its effect and not by its name: noon UTC has to read 14 in July
    // and 13 in January.
    if (p::to_local_time(1'719'835'200 * S).hour != 14 ||  // 2024-07-01 12:00 UTC
        p::to_local_time(1'704'110'400 * S).hour != 13) {  // 2024-01-01 12:00 UTC
        GTEST_SKIP() << "needs Central European time (UTC+1, summer UTC+2)";
    }
    // 2024-03-31: 02:00 jumps to 03:00.
    EXPECT_EQ(p::from_local_time(civil(2024, 3, 31, 2, 30)), std::nullopt);
    // 01:59 is still UTC+1, so 00:59 UTC. The next line's 03:00 is already UTC+2, so 01:00 UTC.
    // The clock moves by 61 minutes, but the two instants are just 60 seconds apart.
    EXPECT_EQ(p::from_local_time(civil(2024, 3, 31, 1, 59)), 1'711'846'740 * S);
    EXPECT_EQ(p::from_local_time(civil(2024, 3, 31, 3, 0)), 1'711'846'800 * S);
    // 2024-10-27: 03:00 goes back to 02:00; 02:30 happens twice and the earlier one is taken.
    EXPECT_EQ(p::from_local_time(civil(2024, 10, 27, 2, 30)), 1'729'989'000 * S);
    // Both instants read as hour 2 although they are 3600 seconds apart, so a civil time in this
    // hour cannot lead back to the second of them.
    EXPECT_EQ(p::to_local_time(1'729'989'000 * S).hour, 2);
    EXPECT_EQ(p::to_local_time(1'729'992'600 * S).hour, 2);
    // After the repeated hour the offset is UTC+1 again, so 03:30 is 02:30 UTC.
    EXPECT_EQ(p::from_local_time(civil(2024, 10, 27, 3, 30)), 1'729'996'200 * S);
    // Days the month does not have.
    EXPECT_EQ(p::from_local_time(civil(2023, 2, 29, 12, 0)), std::nullopt);
    EXPECT_EQ(p::from_local_time(civil(2024, 4, 31, 12, 0)), std::nullopt);
}

}  // namespace
}  // namespace trovalen
