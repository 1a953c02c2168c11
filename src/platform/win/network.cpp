// HTTP(S) downloads on Windows, through WinHTTP.
#include "platform/win/common.h"
// The headers below need windows.h, which common.h brings, first.
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/network.h"

namespace trovalen::platform {

using win::last_error;
using win::narrow;
using win::widen;

namespace {

// WinHTTP's own error codes (12000 and up) have their texts in winhttp.dll, not in the system's
// message table, so they get a category that looks there.
class WinHttpCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "winhttp"; }
    std::string message(int code) const override {
        wchar_t* buffer = nullptr;
        const DWORD length =
            FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                               FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), static_cast<DWORD>(code), 0,
                           reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        std::wstring text = length ? std::wstring(buffer, length) : std::wstring();
        LocalFree(buffer);
        while (!text.empty() &&
               (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
            text.pop_back();
        }
        if (!text.empty()) {
            return narrow(text);
        }
        // Windows' own texts for the failures a download meets most, for systems whose
        // winhttp.dll carries no message table (Wine's).
        switch (code) {
            case ERROR_WINHTTP_TIMEOUT:
                return "The operation timed out";
            case ERROR_WINHTTP_NAME_NOT_RESOLVED:
                return "The server name or address could not be resolved";
            case ERROR_WINHTTP_CANNOT_CONNECT:
                return "A connection with the server could not be established";
            case ERROR_WINHTTP_CONNECTION_ERROR:
                return "The connection with the server was terminated abnormally";
            default:
                return "WinHTTP error " + std::to_string(code);
        }
    }
    std::error_condition default_error_condition(int code) const noexcept override {
        switch (code) {
            case ERROR_WINHTTP_TIMEOUT:
                return std::errc::timed_out;
            case ERROR_WINHTTP_CANNOT_CONNECT:
                return std::errc::connection_refused;
            case ERROR_WINHTTP_OPERATION_CANCELLED:
                return std::errc::operation_canceled;
            case ERROR_WINHTTP_NAME_NOT_RESOLVED:
                return std::errc::host_unreachable;
            default:
                return {code, *this};
        }
    }
};

const WinHttpCategory& winhttp_category() {
    static const WinHttpCategory category;
    return category;
}

std::error_code http_error() {
    const DWORD code = GetLastError();
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
        return {static_cast<int>(code), winhttp_category()};
    }
    return last_error();
}

}  // namespace

namespace {

class InternetHandle {
public:
    explicit InternetHandle(HINTERNET handle = nullptr) : _handle(handle) {}
    ~InternetHandle() {
        if (_handle) {
            WinHttpCloseHandle(_handle);
        }
    }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
    HINTERNET get() const { return _handle; }
    HINTERNET release() {
        HINTERNET handle = _handle;
        _handle = nullptr;
        return handle;
    }
    void reset(HINTERNET handle) {
        if (_handle) {
            WinHttpCloseHandle(_handle);
        }
        _handle = handle;
    }

private:
    HINTERNET _handle;
};

// The limits WinHTTP does not keep by itself: the whole transfer's time, the longest wait for
// data between reads, and the caller's cancel. A watchdog thread closes the request when one is
// reached, which makes a blocked call return on Windows. (Wine does not end a blocked read that
// way; there the receive time-out, which each wait also has, ends it.)
class Watchdog {
public:
    enum class Reason { none, total, idle, cancel };

    Watchdog(HINTERNET request, int total_ms, int idle_ms, const std::atomic<bool>* cancel)
        : _request(request), _last_data(now_ms()) {
        if (total_ms <= 0 && idle_ms <= 0 && cancel == nullptr) {
            return;
        }
        _thread = std::thread([this, total_ms, idle_ms, cancel] {
            const std::int64_t start = now_ms();
            std::unique_lock lock(_mutex);
            while (!_done.wait_for(lock, std::chrono::milliseconds(50),
                                   [this] { return _finished; })) {
                const std::int64_t now = now_ms();
                Reason reason = Reason::none;
                if (cancel != nullptr && cancel->load()) {
                    reason = Reason::cancel;
                } else if (total_ms > 0 && now - start >= total_ms) {
                    reason = Reason::total;
                } else if (idle_ms > 0 && now - _last_data.load() >= idle_ms) {
                    reason = Reason::idle;
                }
                if (reason != Reason::none) {
                    _fired = reason;
                    WinHttpCloseHandle(_request);
                    return;
                }
            }
        });
    }
    ~Watchdog() { finish(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Data has arrived: the wait for the next piece starts now.
    void touch() { _last_data = now_ms(); }
    // Stops the watchdog; why it had already closed the request, if it had.
    Reason finish() {
        {
            std::lock_guard lock(_mutex);
            _finished = true;
        }
        _done.notify_all();
        if (_thread.joinable()) {
            _thread.join();
        }
        return _fired;
    }

private:
    static std::int64_t now_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    HINTERNET _request;
    std::atomic<std::int64_t> _last_data;
    std::mutex _mutex;
    std::condition_variable _done;
    bool _finished = false;
    Reason _fired = Reason::none;
    std::thread _thread;
};

// The final response's header lines, names in lower case (the status line left out).
std::vector<std::pair<std::string, std::string>> response_headers(HINTERNET request) {
    std::vector<std::pair<std::string, std::string>> headers;
    DWORD size = 0;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
        return headers;
    }
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
        return headers;
    }
    raw.resize(size / sizeof(wchar_t));
    const std::string text = narrow(raw);
    std::size_t at = text.find("\r\n");  // past the status line
    while (at != std::string::npos && at + 2 < text.size()) {
        const std::size_t begin = at + 2;
        at = text.find("\r\n", begin);
        const std::string line =
            text.substr(begin, at == std::string::npos ? std::string::npos : at - begin);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, colon);
        for (char& c : name) {
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        std::size_t first = line.find_first_not_of(" \t", colon + 1);
        std::size_t last = line.find_last_not_of(" \t");
        headers.emplace_back(std::move(name), first == std::string::npos || last < first
                                                  ? std::string()
                                                  : line.substr(first, last - first + 1));
    }
    return headers;
}

}  // namespace

std::optional<std::string> HttpResult::header(std::string_view name) const {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
        if (it->first == name) {
            return it->second;
        }
    }
    return std::nullopt;
}

std::error_code http_get(const std::string& url, const HttpOptions& options, HttpResult& result) {
    result = HttpResult{};
    // Only web addresses: WinHTTP itself would refuse other schemes, but less plainly.
    std::string scheme = url.substr(0, url.find(':'));
    for (char& c : scheme) {
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (scheme != "http" && scheme != "https") {
        return std::make_error_code(std::errc::protocol_not_supported);
    }
    const std::wstring wide_url = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide_url.c_str(), 0, 0, &parts)) {
        return http_error();
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTPS && parts.nScheme != INTERNET_SCHEME_HTTP) {
        return std::make_error_code(std::errc::protocol_not_supported);
    }
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring object(parts.lpszUrlPath, parts.dwUrlPathLength);
    object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (object.empty()) {
        object = L"/";
    }

    // The user's own proxy settings where the system offers them (Windows 8.1 on), else the
    // machine's WinHTTP proxy.
    InternetHandle session(WinHttpOpen(L"Trovalen", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.get()) {
        session.reset(WinHttpOpen(L"Trovalen", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    }
    if (!session.get()) {
        return http_error();
    }
    // WinHTTP's send and receive time-outs are per wait on the network, which is what the idle
    // limit means; 0 is WinHTTP's "no limit" as well.
    // A limit for the whole transfer bounds each wait as well.
    const int connect = options.connect_timeout_ms > 0 ? options.connect_timeout_ms : 0;
    int step = options.idle_timeout_ms > 0 ? options.idle_timeout_ms : 0;
    if (options.total_timeout_ms > 0 && (step == 0 || options.total_timeout_ms < step)) {
        step = options.total_timeout_ms;
    }
    if (!WinHttpSetTimeouts(session.get(), connect, connect, step, step)) {
        return http_error();
    }
    InternetHandle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection.get()) {
        return http_error();
    }
    const DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    InternetHandle request(WinHttpOpenRequest(connection.get(), L"GET", object.c_str(), nullptr,
                                              WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                              flags));
    if (!request.get()) {
        return http_error();
    }
    // Redirects are followed, never from HTTPS down to plain HTTP, at most max_redirects times.
    DWORD policy = options.max_redirects > 0 ? WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP
                                             : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
    if (options.max_redirects > 0) {
        DWORD most = static_cast<DWORD>(options.max_redirects);
        WinHttpSetOption(request.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &most,
                         sizeof(most));
    }

    // From here the watchdog may close the request; it is closed by whoever comes last.
    HINTERNET raw = request.release();
    Watchdog watchdog(raw, options.total_timeout_ms, options.idle_timeout_ms, options.cancel);
    std::error_code error;
    bool aborted = false;
    if (!WinHttpSendRequest(raw, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                            0) ||
        !WinHttpReceiveResponse(raw, nullptr)) {
        error = http_error();
    }
    watchdog.touch();
    if (!error) {
        DWORD status = 0;
        DWORD size = sizeof(status);
        if (!WinHttpQueryHeaders(raw, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                 WINHTTP_NO_HEADER_INDEX)) {
            error = http_error();
        }
        result.status = static_cast<long>(status);
    }
    if (!error) {
        result.headers = response_headers(raw);
        if (options.on_response && !options.on_response(result)) {
            aborted = true;
        }
    }
    bool too_large = false;
    std::vector<char> buffer(64 * 1024);
    while (!error && !aborted) {
        // Waits for whatever has arrived, then reads just that: a read of a whole buffer could
        // wait for it to fill while the data trickles in.
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(raw, &available)) {
            error = http_error();
            break;
        }
        watchdog.touch();
        if (available == 0) {
            break;
        }
        DWORD got = 0;
        const DWORD wanted = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
        if (!WinHttpReadData(raw, buffer.data(), wanted, &got)) {
            error = http_error();
            break;
        }
        if (got == 0) {
            break;
        }
        const std::string_view chunk(buffer.data(), got);
        if (options.on_body) {
            if (!options.on_body(chunk)) {
                aborted = true;
                break;
            }
        } else {
            if (result.body.size() + chunk.size() > options.max_body_bytes) {
                too_large = true;
                break;
            }
            result.body.append(chunk);
        }
    }
    switch (watchdog.finish()) {
        case Watchdog::Reason::none:
            break;
        case Watchdog::Reason::cancel:
            return std::make_error_code(std::errc::operation_canceled);
        case Watchdog::Reason::total:
        case Watchdog::Reason::idle:
            // WinHTTP's own time-out, with its text; it compares equal to std::errc::timed_out.
            return {ERROR_WINHTTP_TIMEOUT, winhttp_category()};
    }
    WinHttpCloseHandle(raw);
    if (too_large) {
        return std::make_error_code(std::errc::file_too_large);
    }
    if (aborted) {
        return std::make_error_code(std::errc::operation_canceled);
    }
    // A wait that ran out may come back as the socket's own code, whose text some systems
    // (Wine) lack; it is reported as WinHTTP's time-out, with its text.
    if (error == std::errc::timed_out) {
        return {ERROR_WINHTTP_TIMEOUT, winhttp_category()};
    }
    return error;
}

}  // namespace trovalen::platform
