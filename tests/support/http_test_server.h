// A small HTTP server on the loopback interface, started by a test, that answers each request
// with whatever the test's handler sends: a whole response, half of one, or nothing at all.
// POSIX sockets on POSIX, Winsock on Windows (http_test_server_posix.cpp / _win.cpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace trovalen::test {

class HttpTestServer {
public:
    // One request and its connection. The connection closes when the handler returns.
    class Exchange {
    public:
        const std::string& path() const { return _path; }
        // The request's line and header lines as they came, each ending "\r\n".
        const std::string& head() const { return _head; }
        // False once the client has gone.
        bool send(std::string_view data);
        // Sends nothing more until the server stops: a stalled server.
        void stall();

    private:
        friend class HttpTestServer;
        Exchange(HttpTestServer& server, std::intptr_t socket, std::string path, std::string head)
            : _server(server), _socket(socket), _path(std::move(path)), _head(std::move(head)) {}
        HttpTestServer& _server;
        std::intptr_t _socket;
        std::string _path;
        std::string _head;
    };
    using Handler = std::function<void(Exchange&)>;

    explicit HttpTestServer(Handler handler);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    bool ok() const { return _port != 0; }
    int port() const { return _port; }
    std::string url(const std::string& path) const;
    // Requests answered or being answered so far.
    int requests() const { return _requests.load(); }

    // "HTTP/1.1 {status}" with Content-Length, Connection: close and the extra header lines
    // (each ending "\r\n"), then body.
    static std::string response(int status, std::string_view body,
                                const std::string& extra_headers = "");
    // The same head without a Content-Length (the body ends with the connection).
    static std::string response_without_length(int status, std::string_view body);

private:
    void accept_loop();
    void serve(std::intptr_t socket);

    Handler _handler;
    std::intptr_t _listener = -1;
    int _port = 0;
    std::atomic<int> _requests{0};
    std::mutex _mutex;
    std::condition_variable _stopped;
    bool _stopping = false;
    std::vector<std::thread> _connections;
    // The connections being answered: a server that stops ends them, so that a send blocked on a
    // client that neither reads nor closes its end returns.
    std::vector<std::intptr_t> _open;
    std::thread _acceptor;
};

}  // namespace trovalen::test
