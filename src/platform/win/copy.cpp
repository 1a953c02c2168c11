// Copying files and their metadata on Windows.
#include "platform/win/common.h"
// After windows.h, which common.h brings.
#include <sddl.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/win/files_internal.h"

namespace trovalen::platform {

using namespace files_internal;

std::error_code set_file_time(const std::string& path, FileTime mtime) {
    Handle handle(open_for_attributes(system_path(path), FILE_WRITE_ATTRIBUTES, false));
    if (!handle.valid()) {
        return last_error();
    }
    const FILETIME when = to_filetime(time_kept_at(path, mtime));
    if (!SetFileTime(handle.get(), nullptr, &when, &when)) {
        return last_error();
    }
    return handle.close() ? std::error_code() : last_error();
}

std::error_code copy_metadata(const FileStatus& src, const std::string& dest) {
    const std::wstring wide = system_path(dest);
    {
        // Times first: a read-only file still accepts them, but it is simpler not to rely on it.
        Handle handle(open_for_attributes(wide, FILE_WRITE_ATTRIBUTES, true));
        if (!handle.valid()) {
            return last_error();
        }
        const FILETIME access = to_filetime(src.atime);
        const FILETIME modified = to_filetime(time_kept_at(dest, src.mtime));
        if (!SetFileTime(handle.get(), nullptr, &access, &modified)) {
            return last_error();
        }
        if (!handle.close()) {
            return last_error();
        }
    }
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return last_error();
    }
    DWORD wanted = (attributes & ~KEPT_ATTRIBUTES) | kept_attributes(src);
    if (wanted != attributes) {
        if (wanted == 0) {
            wanted = FILE_ATTRIBUTE_NORMAL;
        }
        if (!SetFileAttributesW(wide.c_str(), wanted)) {
            return last_error();
        }
    }
    return {};
}

std::error_code copy_file_contents(const std::string& src_name, const std::string& dest_name,
                                   const CopyProgress& progress, FileStatus& src_status) {
    if (progress.anonymous != nullptr) {
        *progress.anonymous = false;
    }
    // Names inside held folders (OpenFolder): no folder above them can be renamed or removed
    // while they are held, so their paths lead where the folders were opened.
    const std::string src = progress.source_folder != nullptr
                                ? join_path(progress.source_folder->path(), src_name)
                                : src_name;
    const std::string dest = progress.dest_folder != nullptr
                                 ? join_path(progress.dest_folder->path(), dest_name)
                                 : dest_name;
    Handle input(
        progress.source_folder != nullptr
            ? CreateFileW(system_path(src).c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)
            : open_for_reading(src));
    if (!input.valid()) {
        return last_error();
    }
    ++status_calls;
    src_status = FileStatus{};
    if (std::error_code error = status_from_handle(input.get(), src_status)) {
        return error;
    }
    if (progress.source_folder != nullptr) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(input.get(), &info)) {
            return last_error();
        }
        // Opened itself, a link or junction put at the name is never followed (the name's
        // attributes too, for Wine, which follows a Unix link whatever it is asked).
        const DWORD attributes = GetFileAttributesW(system_path(src).c_str());
        if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
            (attributes != INVALID_FILE_ATTRIBUTES &&
             (attributes & FILE_ATTRIBUTE_REPARSE_POINT))) {
            return std::make_error_code(std::errc::too_many_symbolic_link_levels);
        }
        if (progress.source_file_id != 0 &&
            to_size(info.nFileIndexHigh, info.nFileIndexLow) != progress.source_file_id) {
            return std::make_error_code(std::errc::no_such_device_or_address);
        }
    }
    // The times go over as the system gave them, whatever the year, and as they were before
    // the reads below, which may move the access time.
    FILE_BASIC_INFO source{};
    if (progress.copy_metadata &&
        !GetFileInformationByHandleEx(input.get(), FileBasicInfo, &source, sizeof(source))) {
        return last_error();
    }
    // A new file never opens a link or junction planted at its name: CREATE_NEW fails on any
    // existing name, and FILE_FLAG_OPEN_REPARSE_POINT keeps the call from following one.
    const DWORD disposition = progress.create_new ? CREATE_NEW : CREATE_ALWAYS;
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN |
                        (progress.create_new ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    Handle output(CreateFileW(system_path(dest).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              disposition, flags, nullptr));
    if (!output.valid()) {
        return last_error();
    }
    const std::size_t chunk = progress.chunk_size ? progress.chunk_size : (4u << 20);
    const DWORD chunk_bytes = static_cast<DWORD>(chunk > (1u << 30) ? (1u << 30) : chunk);
    std::vector<char> buffer(chunk_bytes);
    std::uint64_t written = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(input.get(), buffer.data(), chunk_bytes, &got, nullptr)) {
            return last_error();
        }
        if (got == 0) {
            break;
        }
        if (std::error_code error = write_all(output.get(), buffer.data(), got)) {
            return error;
        }
        written += got;
        if (progress.on_chunk && !progress.on_chunk(written)) {
            return std::make_error_code(std::errc::operation_canceled);
        }
    }
    if (progress.source_after != nullptr) {
        ++status_calls;
        *progress.source_after = FileStatus{};
        if (std::error_code error = status_from_handle(input.get(), *progress.source_after)) {
            return error;
        }
    }
    if (progress.copy_metadata) {
        // Times and the kept attributes go on through the open file, after its last write (a
        // write would move the time again); read-only binds later opens, not this one.
        FILE_BASIC_INFO info{};
        info.LastAccessTime = source.LastAccessTime;
        info.LastWriteTime = source.LastWriteTime;
        const FileTime given = win::to_unix_ns(FILETIME{
            source.LastWriteTime.LowPart, static_cast<DWORD>(source.LastWriteTime.HighPart)});
        if (const FileTime kept_time = time_kept_at(dest, given); kept_time != given) {
            const FILETIME kept = to_filetime(kept_time);
            info.LastWriteTime.LowPart = kept.dwLowDateTime;
            info.LastWriteTime.HighPart = static_cast<LONG>(kept.dwHighDateTime);
        }
        info.FileAttributes = FILE_ATTRIBUTE_ARCHIVE | kept_attributes(src_status);
        if (!SetFileInformationByHandle(output.get(), FileBasicInfo, &info, sizeof(info))) {
            return last_error();
        }
    }
    if (progress.flush && !FlushFileBuffers(output.get())) {
        return last_error();
    }
    if (!output.close()) {
        return last_error();
    }
    return {};
}

}  // namespace trovalen::platform
