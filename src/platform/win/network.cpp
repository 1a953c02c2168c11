// HTTP(S) downloads on Windows, through WinHTTP.
#include "platform/win/common.h"
// The headers below need windows.h, which common.h brings, first.
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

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

// WinHTTP has time-outs per step only; the whole transfer's limit is kept by a watchdog that
// closes the request, which makes the blocked call return with "operation cancelled".
class Watchdog {
public:
    Watchdog(HINTERNET request, int total_ms) : _request(request) {
        if (total_ms > 0) {
            _thread = std::thread([this, total_ms] {
                std::unique_lock lock(_mutex);
                if (!_done.wait_for(lock, std::chrono::milliseconds(total_ms),
                                    [this] { return _finished; })) {
                    _fired = true;
                    WinHttpCloseHandle(_request);
                }
            });
        }
    }
    ~Watchdog() { finish(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Stops the watchdog; true when it had already fired and closed the request.
    bool finish() {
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
    HINTERNET _request;
    std::mutex _mutex;
    std::condition_variable _done;
    bool _finished = false;
    bool _fired = false;
    std::thread _thread;
};

}  // namespace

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
    const int connect = options.connect_timeout_ms > 0 ? options.connect_timeout_ms : 0;
    const int step = options.total_timeout_ms > 0 ? options.total_timeout_ms : 0;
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
    Watchdog watchdog(raw, options.total_timeout_ms);
    std::error_code error;
    bool aborted = false;
    if (!WinHttpSendRequest(raw, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                            0) ||
        !WinHttpReceiveResponse(raw, nullptr)) {
        error = http_error();
    }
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
    std::vector<char> buffer(64 * 1024);
    while (!error) {
        DWORD got = 0;
        if (!WinHttpReadData(raw, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) {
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
            result.body.append(chunk);
        }
    }
    if (watchdog.finish()) {
        return std::make_error_code(std::errc::timed_out);
    }
    WinHttpCloseHandle(raw);
    if (aborted) {
        return std::make_error_code(std::errc::operation_canceled);
    }
    return error;
}

}  // namespace trovalen::platform
