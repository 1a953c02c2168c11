// HTTP(S) downloads on Windows, through WinHTTP.
#include "platform/win/common.h"
// The headers below need windows.h, which common.h brings, first.
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/error_conditions.h"
#include "platform/network.h"
#include "platform/network_common.h"

namespace trovalen::platform {

using network_common::HttpReceiver;
using network_common::Stop;
using win::last_error;
using win::narrow;
using win::widen;

namespace {

constexpr CodeCondition WINHTTP_CONDITIONS[] = {
    {ERROR_WINHTTP_TIMEOUT, std::errc::timed_out},
    {ERROR_WINHTTP_CANNOT_CONNECT, std::errc::connection_refused},
    {ERROR_WINHTTP_OPERATION_CANCELLED, std::errc::operation_canceled},
    {ERROR_WINHTTP_NAME_NOT_RESOLVED, std::errc::host_unreachable},
};

// WinHTTP's own error codes (12000 and up) have their texts in winhttp.dll, not in the system's
// message table, so they get a category that looks there.
class WinHttpCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "winhttp"; }
    std::string message(int code) const override {
        std::string text =
            win::system_message(static_cast<DWORD>(code), 0, GetModuleHandleW(L"winhttp.dll"));
        if (!text.empty()) {
            return text;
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
        if (const auto condition = condition_in(WINHTTP_CONDITIONS, code)) {
            return *condition;
        }
        return {code, *this};
    }
};

const WinHttpCategory& winhttp_category() {
    static const WinHttpCategory category;
    return category;
}

std::error_code http_error(DWORD code) {
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
        return {static_cast<int>(code), winhttp_category()};
    }
    return code == 0 ? last_error() : win::win_error(code);
}

std::error_code http_error() {
    return http_error(GetLastError());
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
    void reset(HINTERNET handle) {
        if (_handle) {
            WinHttpCloseHandle(_handle);
        }
        _handle = handle;
    }

private:
    HINTERNET _handle;
};

// Every wait for WinHTTP is cut into slices this long, so that a cancel or a limit is seen soon
// whatever the server does.
constexpr DWORD WAIT_SLICE_MS = 50;
// How long a transfer that closed its request waits for the request's end. Windows ends the
// steps under way at once; Wine lets a receive run on to its own time-out, and the transfer
// does not wait for that.
constexpr DWORD CLOSING_WAIT_MS = 250;
constexpr std::size_t READ_BUFFER_BYTES = 64 * 1024;

// What the callback hands to the thread that runs the transfer: the outcome of the one step
// under way, and the end of the request's handle. WinHTTP may call back on a thread of its own,
// also after WinHttpCloseHandle has returned, until HANDLE_CLOSING; so the transfer and the
// request hold the state together, and whichever lets go last frees it (the read buffer with
// it, which a step still under way may write to).
class RequestState {
public:
    HANDLE step_done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Written by the callback before it sets step_done, read after the wait on it.
    DWORD error = 0;
    DWORD bytes = 0;
    std::vector<char> buffer = std::vector<char>(READ_BUFFER_BYTES);

    static RequestState* make() { return new RequestState(); }
    RequestState(const RequestState&) = delete;
    RequestState& operator=(const RequestState&) = delete;

    bool ok() const { return step_done != nullptr && closed != nullptr; }
    void hold() { _holders.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (_holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }

private:
    RequestState() = default;
    ~RequestState() {
        if (step_done) {
            CloseHandle(step_done);
        }
        if (closed) {
            CloseHandle(closed);
        }
    }

    std::atomic<int> _holders{1};
};

void CALLBACK on_request_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                                DWORD length) {
    auto* state = reinterpret_cast<RequestState*>(context);
    if (state == nullptr) {
        return;
    }
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            state->error = 0;
            state->bytes = 0;
            SetEvent(state->step_done);
            break;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            state->error = 0;
            state->bytes = info != nullptr ? *static_cast<const DWORD*>(info) : 0;
            SetEvent(state->step_done);
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            state->error = 0;
            state->bytes = length;
            SetEvent(state->step_done);
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
            const auto* result = static_cast<const WINHTTP_ASYNC_RESULT*>(info);
            state->error = result != nullptr && result->dwError != 0 ? result->dwError
                                                                     : ERROR_WINHTTP_INTERNAL_ERROR;
            state->bytes = 0;
            SetEvent(state->step_done);
            break;
        }
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
            // The last call for this request: its hold on the state ends here.
            SetEvent(state->closed);
            state->release();
            break;
        default:
            break;
    }
}

// The limits WinHTTP does not keep by itself: the whole transfer's time (which the response's
// head may change, hence read from the receiver), the longest wait for data, and the caller's
// cancel.
class Limits {
public:
    Limits(const HttpOptions& options, const HttpReceiver& receiver)
        : _options(options), _receiver(receiver), _start(Clock::now()), _last_data(_start) {}

    void data_arrived() { _last_data = Clock::now(); }
    // What ends the transfer now, if anything. The wait for data counts only while a step is
    // waited for: between steps the data is there.
    Stop reached(bool waiting) const {
        if (_options.cancel != nullptr && _options.cancel->load()) {
            return Stop::cancelled;
        }
        const Clock::time_point now = Clock::now();
        if (const int total = _receiver.total_timeout_ms();
            total > 0 && now - _start >= std::chrono::milliseconds(total)) {
            return Stop::timed_out;
        }
        if (waiting && _options.idle_timeout_ms > 0 &&
            now - _last_data >= std::chrono::milliseconds(_options.idle_timeout_ms)) {
            return Stop::timed_out;
        }
        return Stop::none;
    }

private:
    using Clock = std::chrono::steady_clock;
    const HttpOptions& _options;
    const HttpReceiver& _receiver;
    Clock::time_point _start;
    Clock::time_point _last_data;
};

// A request in WinHTTP's asynchronous mode, driven from one thread only: each step is started
// and waited for on the thread that runs the transfer, and a cancel or a limit closes the handle
// on that same thread, between its calls; so no call is ever under way on a closed handle. A
// step that ends as the limit is reached counts with what it brought.
class AsyncRequest {
public:
    struct Step {
        DWORD error = 0;
        DWORD bytes = 0;         // available or read
        Stop stop = Stop::none;  // the handle was closed for this while the step was waited for
    };

    AsyncRequest(HINTERNET connection, const std::wstring& object, DWORD flags, Limits& limits)
        : _state(RequestState::make()), _limits(limits) {
        if (!_state->ok()) {
            return;
        }
        _request = WinHttpOpenRequest(connection, L"GET", object.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
        if (_request == nullptr) {
            _open_error = GetLastError();
            return;
        }
        // The handle's context is what the callback gets; a handle with one also announces
        // its end (HANDLE_CLOSING), after which nothing calls back.
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(_state);
        _calls_back =
            WinHttpSetOption(_request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context)) &&
            WinHttpSetStatusCallback(
                _request, on_request_status,
                WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                0) != WINHTTP_INVALID_STATUS_CALLBACK;
        if (_calls_back) {
            _state->hold();  // for the request, until HANDLE_CLOSING
        } else {
            _open_error = GetLastError();
            close();
        }
    }
    ~AsyncRequest() {
        close();
        _state->release();
    }
    AsyncRequest(const AsyncRequest&) = delete;
    AsyncRequest& operator=(const AsyncRequest&) = delete;

    // 0 once the request is ready for its steps.
    DWORD open_error() const {
        return _request != nullptr ? 0 : (_open_error != 0 ? _open_error : ERROR_OUTOFMEMORY);
    }
    HINTERNET get() const { return _request; }

    Step send() {
        const DWORD_PTR context = reinterpret_cast<DWORD_PTR>(_state);
        return run([&] {
            return WinHttpSendRequest(_request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                      WINHTTP_NO_REQUEST_DATA, 0, 0, context);
        });
    }
    Step receive_response() {
        return run([&] { return WinHttpReceiveResponse(_request, nullptr); });
    }
    // The body's next part is there (bytes > 0) or its end is reached (0).
    Step query_data() {
        return run([&] { return WinHttpQueryDataAvailable(_request, nullptr); });
    }
    // Reads what query_data found there, as far as the buffer holds; the bytes are in data().
    Step read(DWORD available) {
        const DWORD wanted = std::min<DWORD>(available, static_cast<DWORD>(READ_BUFFER_BYTES));
        return run(
            [&] { return WinHttpReadData(_request, _state->buffer.data(), wanted, nullptr); });
    }
    const char* data() const { return _state->buffer.data(); }

private:
    template <class Start>
    Step run(Start start) {
        if (_request == nullptr) {
            return {ERROR_WINHTTP_OPERATION_CANCELLED, 0, Stop::none};
        }
        ResetEvent(_state->step_done);
        // A step that fails at once reports nothing through the callback.
        if (!start()) {
            const DWORD code = GetLastError();
            return {code != 0 ? code : ERROR_WINHTTP_INTERNAL_ERROR, 0, Stop::none};
        }
        for (;;) {
            if (WaitForSingleObject(_state->step_done, WAIT_SLICE_MS) == WAIT_OBJECT_0) {
                _limits.data_arrived();
                return {_state->error, _state->bytes, Stop::none};
            }
            const Stop stop = _limits.reached(true);
            if (stop == Stop::none) {
                continue;
            }
            // Closing ends the step, which then reports a cancel, unless it had just finished:
            // the outcome it brought then still counts.
            close();
            if (WaitForSingleObject(_state->step_done, 0) == WAIT_OBJECT_0) {
                return {_state->error, _state->bytes, stop};
            }
            return {ERROR_WINHTTP_OPERATION_CANCELLED, 0, stop};
        }
    }

    // Closes the handle, the one call that ends a step under way, and gives WinHTTP a moment
    // to say that the request is gone.
    void close() {
        if (_request == nullptr) {
            return;
        }
        const bool closing = WinHttpCloseHandle(_request) != FALSE;
        _request = nullptr;
        if (closing && _calls_back) {
            WaitForSingleObject(_state->closed, CLOSING_WAIT_MS);
        }
    }

    RequestState* _state;
    Limits& _limits;
    HINTERNET _request = nullptr;
    bool _calls_back = false;
    DWORD _open_error = 0;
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
    std::size_t begin = text.find("\r\n");  // past the status line
    while (begin != std::string::npos && begin + 2 < text.size()) {
        begin += 2;
        const std::size_t end = text.find("\r\n", begin);
        network_common::add_header_line(
            std::string_view(text).substr(begin, end == std::string::npos ? end : end - begin),
            headers);
        begin = end;
    }
    return headers;
}

// How the request's steps ended: a code from WinHTTP, or a stop of the transfer's own; neither
// for a response read to its end.
struct Ending {
    DWORD error = 0;
    Stop stop = Stop::none;
};

// Sends the request and hands its response to the receiver: the head, then the body part by
// part. Each wait is for whatever has arrived, then just that is read (a read of a whole buffer
// could wait for it to fill while the data trickles in). The body ends at its Content-Length
// without one more wait, and an end that comes as a limit is reached counts: a transfer that
// has its whole body is complete whatever time it is.
Ending transfer(AsyncRequest& request, const Limits& limits, HttpReceiver& receiver,
                HttpResult& result) {
    AsyncRequest::Step step = request.send();
    if (step.error == 0 && step.stop == Stop::none) {
        step = request.receive_response();
    }
    if (step.error != 0 || step.stop != Stop::none) {
        return {step.error, step.stop};
    }
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return {GetLastError(), Stop::none};
    }
    result.headers = response_headers(request.get());
    if (!receiver.announce(static_cast<long>(status))) {
        return {};
    }
    while (!receiver.body_complete()) {
        if (const Stop stop = limits.reached(false); stop != Stop::none) {
            return {0, stop};
        }
        step = request.query_data();
        if (step.error == 0 && step.bytes == 0) {
            return {};
        }
        if (step.error != 0 || step.stop != Stop::none) {
            return {step.error, step.stop};
        }
        step = request.read(step.bytes);
        if (step.error != 0 || step.stop != Stop::none) {
            return {step.error, step.stop};
        }
        if (step.bytes == 0) {
            return {};
        }
        if (!receiver.body(std::string_view(request.data(), step.bytes))) {
            return {};  // the receiver knows why
        }
    }
    return {};
}

}  // namespace

std::error_code http_get(const std::string& url, const HttpOptions& options, HttpResult& result) {
    result = HttpResult{};
    // Only web addresses: WinHTTP itself would refuse other schemes, but less plainly.
    const std::string scheme = network_common::url_scheme(url);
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
    // machine's WinHTTP proxy. Asynchronous, so that this thread never sits inside a call that
    // only the server can end.
    InternetHandle session(WinHttpOpen(L"Trovalen", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                       WINHTTP_FLAG_ASYNC));
    if (!session.get()) {
        session.reset(WinHttpOpen(L"Trovalen", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                  WINHTTP_FLAG_ASYNC));
    }
    if (!session.get()) {
        return http_error();
    }
    // WinHTTP's send and receive time-outs are per wait on the network, which is what the idle
    // limit means (0 is WinHTTP's "no limit" as well). The transfer keeps its limits itself;
    // these also bound a receive that a system lets run on after its request was closed.
    const int connect = options.connect_timeout_ms > 0 ? options.connect_timeout_ms : 0;
    int step = options.idle_timeout_ms > 0 ? options.idle_timeout_ms : 0;
    if (options.total_timeout_ms > 0 && !options.total_timeout_for &&
        (step == 0 || options.total_timeout_ms < step)) {
        step = options.total_timeout_ms;
    }
    if (!WinHttpSetTimeouts(session.get(), connect, connect, step, step)) {
        return http_error();
    }
    InternetHandle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!connection.get()) {
        return http_error();
    }
    HttpReceiver receiver(options, result);
    Limits limits(options, receiver);
    // Declared after the session and the connection: it is closed before them.
    AsyncRequest request(connection.get(), object,
                         parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0, limits);
    if (const DWORD failed = request.open_error()) {
        return http_error(failed);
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

    const Ending ending = transfer(request, limits, receiver, result);
    // A wait that ran out may come back as the socket's own code, whose text some systems
    // (Wine) lack; it is reported as WinHTTP's time-out, with its text, as are the limits.
    const std::error_code timeout(ERROR_WINHTTP_TIMEOUT, winhttp_category());
    std::error_code transport = ending.error != 0 ? http_error(ending.error) : std::error_code();
    if (transport == std::errc::timed_out) {
        transport = timeout;
    }
    return receiver.outcome(ending.stop, transport, timeout);
}

}  // namespace trovalen::platform
