// Symbolic links as links: read and made, never followed. A backup keeps a link as a link, as
// cp -a and rsync -a do, so that it neither copies what the link points at (which may lie
// outside the source, or be a secret of someone else's) nor loses the link.
#pragma once

#include <string>
#include <system_error>

namespace trovalen::platform {

// Whether this system's backups copy symbolic links as links (POSIX). Windows links need a
// privilege most users lack and differ by kind (file, folder, junction): they are left out there.
bool copies_symbolic_links();
// The text a symbolic link holds, as it is (a relative target stays relative).
std::error_code read_symbolic_link(const std::string& path, std::string& target);
// Makes a new symbolic link at path holding target; an existing name fails with
// std::errc::file_exists and is left as it is.
std::error_code create_symbolic_link(const std::string& target, const std::string& path);

}  // namespace trovalen::platform
