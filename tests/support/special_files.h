// Kinds of file that only some systems have, made for tests that prove they are handled.
#pragma once

#include <string>

namespace trovalen::test {

// A FIFO at path that nobody writes to; false where the system has none (Windows).
bool make_fifo(const std::string& path);
// What a killed program leaves of its local server: a socket file at path that nobody listens
// on; false where local servers leave no file behind (Windows: named pipes).
bool make_stale_local_socket(const std::string& path);
// A symbolic link at link to the file target; false where the tests make none (Windows).
bool make_file_link(const std::string& target, const std::string& link);
// A device that reading never ends on ("/dev/zero"); "" where there is none.
std::string endless_device();

}  // namespace trovalen::test
