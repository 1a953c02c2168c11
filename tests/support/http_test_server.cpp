/*
 * Accepts loopback connections on one thread and answers each on a thread of its own, where the
 * test's handler writes the raw reply. accept_loop records a client in _open and starts serve,
 * which reads one request head, runs the handler and closes the socket. _mutex guards _open and
 * _stopping between these threads and the destructor, which wakes whatever is blocked before it
 * joins.
 */
#include "http_test_server.h"

#include "http_test_server_socket.h"

namespace trovalen::test {

HttpTestServer::HttpTestServer(Handler handler) : _handler(std::move(handler)) {
    _listener = socket_ops::listen_loopback(_port);
    if (_listener != -1) {
        _acceptor = std::thread([this] { accept_loop(); });
    }
}

HttpTestServer::~HttpTestServer() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
        // A client that has stopped reading but keeps its end open (as WinHTTP under Wine can
        // for a while after a cancel) would keep a send blocked, and this server from stopping.
        for (const std::intptr_t socket : _open) {
            socket_ops::shut_down(socket);
        }
    }
    _stopped.notify_all();
    if (_listener != -1) {
        socket_ops::close(_listener);  // ends the accept
    }
    // The lock is released by now: serve takes it to finish, so joining under it would hang.
    if (_acceptor.joinable()) {
        _acceptor.join();
    }
    // Read without the lock, since the acceptor, the one thread that adds to it, has ended.
    for (std::thread& connection : _connections) {
        connection.join();
    }
}

std::string HttpTestServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(_port) + path;
}

std::string HttpTestServer::response(int status, std::string_view body,
                                     const std::string& extra_headers) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
           extra_headers + "\r\n" + std::string(body);
}

std::string HttpTestServer::response_without_length(int status, std::string_view body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n\r\n" +
           std::string(body);
}

bool HttpTestServer::Exchange::send(std::string_view data) {
    while (!data.empty()) {
        const std::size_t sent = socket_ops::send_some(_socket, data);
        if (sent == 0) {
            return false;
        }
        data.remove_prefix(sent);
    }
    return true;
}

void HttpTestServer::Exchange::stall() {
    std::unique_lock lock(_server._mutex);
    _server._stopped.wait(lock, [this] { return _server._stopping; });
}

void HttpTestServer::accept_loop() {
    for (;;) {
        const std::intptr_t client = socket_ops::accept(_listener);
        // Taken after the accept, so a client arriving during shutdown is either in _open already
        // or sees _stopping and is closed here.
        std::lock_guard lock(_mutex);
        if (client == -1 || _stopping) {
            if (client != -1) {
                socket_ops::close(client);
            }
            return;
        }
        _open.push_back(client);
        _connections.emplace_back([this, client] { serve(client); });
    }
}

void HttpTestServer::serve(std::intptr_t socket) {
    std::string request;
    while (request.find("\r\n\r\n") == std::string::npos) {
        const std::string part = socket_ops::receive(socket);
        if (part.empty()) {
            break;
        }
        request += part;
    }
    // Without a space, npos + 1 wraps to 0, which stands for an empty path. In "GET /a HTTP/1.1"
    // start is 4 and the next space is at 6, giving "/a".
    const std::size_t start = request.find(' ') + 1;
    std::string path =
        start == 0 ? std::string() : request.substr(start, request.find(' ', start) - start);
    ++_requests;
    const std::size_t end = request.find("\r\n\r\n");
    Exchange exchange(*this, socket, std::move(path),
                      end == std::string::npos ? request : request.substr(0, end + 2));
    _handler(exchange);
    // Erased and closed under one lock, so the destructor cannot shut down a socket number the
    // system has given out again.
    std::lock_guard lock(_mutex);
    std::erase(_open, socket);
    socket_ops::close(socket);
}

}  // namespace trovalen::test
