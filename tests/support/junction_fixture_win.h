// A tree with junctions for the Windows tests:
//
//   source/docs/a.txt (5 bytes), source/docs/sub/b.txt (9 bytes)
//   source/junction_one, source/junction_two   -> source/docs
//   source/junction_to_root                    -> source
//   other/c.txt (5 bytes), other/junction_to_source -> source
//
// On Windows the junctions are made with FSCTL_SET_REPARSE_POINT in a fresh folder. Wine cannot
// make them, so under Wine the tree is the one cmake/windows/wine-run prepares with Unix
// symbolic links, which Wine shows as folders with the reparse-point attribute whose final path
// is the target, as junctions are; its folder comes in TROVALEN_JUNCTION_FIXTURE.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace trovalen::test {

inline bool make_junction(const fs::path& link, const fs::path& target) {
    fs::create_directory(link);
    HANDLE handle = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring();
    const std::wstring print = fs::absolute(target).wstring();
    // REPARSE_DATA_BUFFER's mount-point form: tag, data length, reserved, four offsets and
    // lengths, then both names, each ending in a zero.
    const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    std::vector<unsigned char> buffer(8 + 8 + names, 0);
    auto put16 = [&](std::size_t at, std::size_t value) {
        const auto v = static_cast<WORD>(value);
        std::memcpy(buffer.data() + at, &v, sizeof(v));
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, sizeof(tag));
    put16(4, 8 + names);
    put16(8, 0);
    put16(10, substitute.size() * sizeof(wchar_t));
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));
    put16(14, print.size() * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));
    DWORD returned = 0;
    const BOOL ok =
        DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(),
                        static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
    CloseHandle(handle);
    if (!ok) {
        fs::remove(link);
    }
    return ok != 0;
}

// The fixture's folder, or nullopt when junctions can be neither made nor found.
inline std::optional<fs::path> junction_fixture(const TempDir& scratch) {
    const fs::path root = scratch.path() / "junctions";
    write_file(root / "source" / "docs" / "a.txt", "alpha");
    write_file(root / "source" / "docs" / "sub" / "b.txt", "beta-beta");
    write_file(root / "other" / "c.txt", "gamma");
    if (make_junction(root / "source" / "junction_one", root / "source" / "docs") &&
        make_junction(root / "source" / "junction_two", root / "source" / "docs") &&
        make_junction(root / "source" / "junction_to_root", root / "source") &&
        make_junction(root / "other" / "junction_to_source", root / "source")) {
        return root;
    }
    if (const char* prepared = std::getenv("TROVALEN_JUNCTION_FIXTURE"); prepared && *prepared) {
        return from_utf8(prepared);
    }
    return std::nullopt;
}

}  // namespace trovalen::test
