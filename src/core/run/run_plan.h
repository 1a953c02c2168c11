// What a run copies, and what a preview tells it would do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs/file_ops.h"

namespace trovalen {

// One entry of a copy list: the scanned size is what the byte counts add up.
struct CopyEntry {
    std::string source;
    std::string destination;
    std::int64_t size = 0;
    CopyChecks checks;  // a one-way run's entries check the source's identity alone
    const char* temporary_suffix = COPY_TEMPORARY_SUFFIX;
    bool link = false;  // a symbolic link, copied as a link (size 0)
    // The file's id where it has more than one name (hard links), 0 otherwise: the names of one
    // file in one run are copied once and linked to that copy.
    std::uint64_t shared_id = 0;
    // The source's time as the scan read it.
    std::int64_t mtime = 0;
    // A run that keeps versions: the same file in the version before, unchanged, which the new
    // version takes as a hard link instead of a copy.
    std::string link_from = {};
};

// What one step of a run does to a file: copy it, remove it, or set the older of two changed
// versions aside and copy the newer one over it.
enum class OperationKind { copy, remove, conflict };

// "copy", "delete", "conflict".
std::string_view to_text(OperationKind kind);
std::optional<OperationKind> parse_operation_kind(std::string_view text);

// One step a run would take, for previews (--dry-run).
struct PlannedOperation {
    OperationKind kind = OperationKind::copy;
    std::string source;
    std::string target;
    std::int64_t size = 0;
};

}  // namespace trovalen
