/*
 * Implements the test server's socket calls on POSIX descriptors, turning each failed call into
 * -1, 0 or an empty string. The descriptors are close-on-exec, so programs a test starts do not
 * hold the connections open.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "http_test_server_socket.h"

namespace trovalen::test::socket_ops {

std::intptr_t listen_loopback(int& port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    // The port in addr is still 0, so bind picks a free one and getsockname reads it back. On
    // failure port keeps the caller's value.
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s, 16) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        if (s >= 0) {
            ::close(s);
        }
        return -1;
    }
    port = ntohs(addr.sin_port);
    return s;
}

std::intptr_t accept(std::intptr_t listener) {
    const int client = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    return client < 0 ? -1 : client;
}

std::size_t send_some(std::intptr_t socket, std::string_view data) {
    // MSG_NOSIGNAL turns a write to a departed client into an error; otherwise SIGPIPE would end
    // the whole test program.
    const ssize_t n = ::send(static_cast<int>(socket), data.data(), data.size(), MSG_NOSIGNAL);
    return n <= 0 ? 0 : static_cast<std::size_t>(n);
}

std::string receive(std::intptr_t socket) {
    char buffer[4096];
    const ssize_t n = ::recv(static_cast<int>(socket), buffer, sizeof buffer, 0);
    return n <= 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

void close(std::intptr_t socket) {
    // shutdown first: it also wakes an accept blocked on this socket in another thread.
    ::shutdown(static_cast<int>(socket), SHUT_RDWR);
    ::close(static_cast<int>(socket));
}

void shut_down(std::intptr_t socket) {
    ::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

}  // namespace trovalen::test::socket_ops
