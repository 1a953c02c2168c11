// The few socket calls the test server needs, one implementation per system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace trovalen::test::socket_ops {

// A socket listening on 127.0.0.1 at a free port (stored in port), or -1.
std::intptr_t listen_loopback(int& port);
// The next connection, or -1 once the listener is closed.
std::intptr_t accept(std::intptr_t listener);
// Sends what the socket takes of data at once: the bytes sent, or 0 once the peer has gone.
std::size_t send_some(std::intptr_t socket, std::string_view data);
// What arrived next; empty when the peer has gone.
std::string receive(std::intptr_t socket);
void close(std::intptr_t socket);
// Ends the connection both ways, so that a send or receive blocked on it in another thread
// returns; the socket is still to be closed.
void shut_down(std::intptr_t socket);

}  // namespace trovalen::test::socket_ops
