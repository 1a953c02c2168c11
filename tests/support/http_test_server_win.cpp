/*
 * Implements the test server's socket calls on Winsock, carrying each SOCKET in the std::intptr_t
 * the shared interface uses. A listener has to come from listen_loopback first, because that is
 * where Winsock gets started; failures come back as -1, 0 or an empty string.
 */
#include <winsock2.h>

#include <algorithm>

#include "http_test_server_socket.h"

namespace trovalen::test::socket_ops {

namespace {

bool started() {
    // Runs once even when several threads ask, and keeps the answer: after a failed start every
    // later listen_loopback returns -1. Winsock then stays started until the process ends.
    static const bool ok = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}

SOCKET as_socket(std::intptr_t socket) {
    return static_cast<SOCKET>(socket);
}

}  // namespace

std::intptr_t listen_loopback(int& port) {
    if (!started()) {
        return -1;
    }
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof addr;
    // SOCKET is unsigned, so failure is told by INVALID_SOCKET and not by a negative value.
    // Binding to port 0 lets the system choose, and getsockname tells its choice.
    if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s, 16) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        if (s != INVALID_SOCKET) {
            ::closesocket(s);
        }
        return -1;
    }
    port = ntohs(addr.sin_port);
    return static_cast<std::intptr_t>(s);
}

std::intptr_t accept(std::intptr_t listener) {
    const SOCKET client = ::accept(as_socket(listener), nullptr, nullptr);
    return client == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(client);
}

std::size_t send_some(std::intptr_t socket, std::string_view data) {
    // send takes an int: a larger piece goes in several calls.
    const int size = static_cast<int>(std::min<std::size_t>(data.size(), 1u << 30));
    const int n = ::send(as_socket(socket), data.data(), size, 0);
    return n <= 0 ? 0 : static_cast<std::size_t>(n);
}

std::string receive(std::intptr_t socket) {
    char buffer[4096];
    const int n = ::recv(as_socket(socket), buffer, sizeof buffer, 0);
    return n <= 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

void close(std::intptr_t socket) {
    ::shutdown(as_socket(socket), SD_BOTH);
    ::closesocket(as_socket(socket));
}

void shut_down(std::intptr_t socket) {
    ::shutdown(as_socket(socket), SD_BOTH);
}

}  // namespace trovalen::test::socket_ops
