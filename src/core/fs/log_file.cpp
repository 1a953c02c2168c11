#include "core/fs/log_file.h"

#include <system_error>
#include <vector>

#include "core/common/utf8.h"
#include "core/fs/file_ops.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace trovalen {

namespace {

std::string reason(const std::error_code& ec) {
    return ec == std::errc::not_supported ? std::string("Not a regular file") : ec.message();
}

// bytes as valid UTF-8 with LF line ends: a log written by older versions, or cut by a crash
// in the middle of a character, still shows.
std::string shown_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            ++i;  // CR LF shows as one line end
            continue;
        }
        const Utf8Sequence sequence = read_utf8(bytes, i);
        if (sequence.fault == Utf8Fault::none) {
            out.append(bytes.substr(i, sequence.length));
            i += sequence.length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

// Whether two paths name one file: both resolved through every link, then compared by the file
// system's rule. A path that does not resolve names no existing file.
bool same_file(const std::string& a, const std::string& b) {
    std::string resolved_a;
    std::string resolved_b;
    if (platform::resolve_final_path(a, resolved_a) ||
        platform::resolve_final_path(b, resolved_b)) {
        return false;
    }
    return platform::names_equal(resolved_a, resolved_b);
}

}  // namespace

LogTail read_log_tail(const std::string& path, std::uint64_t limit) {
    LogTail tail;
    platform::FileStatus status;
    if (std::error_code ec = platform::file_status(path, status)) {
        if (ec == std::errc::no_such_file_or_directory) {
            return tail;
        }
        tail.state = LogTail::State::failed;
        tail.text = reason(ec);
        return tail;
    }
    tail.state = LogTail::State::failed;
    // A FIFO would block the read until a writer came, a device might never end.
    if (status.type != platform::EntryType::file) {
        tail.text = "Not a regular file";
        return tail;
    }
    platform::FileReader reader;
    if (std::error_code ec = reader.open(path, true)) {
        tail.text = reason(ec);
        return tail;
    }
    tail.size = reader.size();
    // One byte before the cut tells whether the cut falls at a line's start.
    const std::uint64_t start = tail.size > limit ? tail.size - limit - 1 : 0;
    if (std::error_code ec = reader.seek(start)) {
        tail.text = reason(ec);
        return tail;
    }
    // Never more than was there at the open: a run appending meanwhile adds a part line at most,
    // which the next refresh shows whole.
    std::string bytes(static_cast<std::size_t>(tail.size - start), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        std::size_t got = 0;
        if (std::error_code ec = reader.read(bytes.data() + filled, bytes.size() - filled, got)) {
            tail.text = reason(ec);
            return tail;
        }
        if (got == 0) {
            break;
        }
        filled += got;
    }
    bytes.resize(filled);
    std::string_view kept(bytes);
    if (tail.size > limit) {
        // The byte before the cut ends a line, or the cut lies inside one (maybe inside a
        // character): the text starts at the next whole line.
        const std::size_t line_end = kept.find('\n');
        kept.remove_prefix(line_end == std::string_view::npos ? kept.size() : line_end + 1);
        tail.left_out = tail.size - kept.size();
    }
    tail.text = shown_text(kept);
    tail.state =
        tail.left_out == 0 && blank(tail.text) ? LogTail::State::empty : LogTail::State::text;
    if (tail.state == LogTail::State::empty) {
        tail.text.clear();
    }
    return tail;
}

std::string clear_log(const std::string& path) {
    platform::FileStatus status;
    if (std::error_code ec = platform::file_status(path, status)) {
        return reason(ec);
    }
    if (status.type != platform::EntryType::file) {
        return "Not a regular file";
    }
    if (std::error_code ec = platform::empty_file(path)) {
        return reason(ec);
    }
    return {};
}

std::string export_log(const std::string& log, const std::string& dest) {
    // Copying the log over itself would at best lose what a run appends meanwhile.
    if (same_file(log, dest)) {
        return "The chosen file is the log file itself.";
    }
    CopyOptions options;
    options.temporary_suffix = ".tmp";
    options.remove_temporary_on_rename_failure = true;
    const CopyOutcome outcome = copy_through_temporary(log, dest, options);
    if (outcome.error) {
        return reason(outcome.error);
    }
    // A run appending during every try: no torn copy is kept.
    if (outcome.source_changed) {
        return "The log kept changing while it was copied; please try again.";
    }
    return {};
}

}  // namespace trovalen
