// What the two HTTP clients (libcurl on POSIX, WinHTTP on Windows) share: reading the response's
// header lines, handing the final response to the caller, and judging how a transfer ended. The
// clients themselves only move bytes and notice time-outs; the rules stay in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/network.h"

namespace trovalen::platform::network_common {

// The scheme of an address in lower case ("https" for "HTTPS://host/"); empty without one.
std::string url_scheme(std::string_view url);

// One "Name: value" line of a response's head added to headers: the name in lower case, the
// value without the blanks around it. Lines without a colon (the status line) are left out.
void add_header_line(std::string_view line,
                     std::vector<std::pair<std::string, std::string>>& headers);

// Why the client itself ended a transfer before its end.
enum class Stop { none, cancelled, timed_out };

// The final response on its way to the caller: its head announced once, then its body handed
// on or kept up to the cap, and what that means for the transfer's outcome.
class HttpReceiver {
public:
    HttpReceiver(const HttpOptions& options, HttpResult& result)
        : _options(options), _result(result) {}

    // The final response's head is in: status set, headers already in result. Calls
    // on_response the first time only; false when it refused the response.
    bool announce(long status);
    bool announced() const { return _announced; }
    // One part of the body; false once the transfer must end (aborted or beyond the cap).
    bool body(std::string_view chunk);
    // The whole body has arrived, as far as the head's Content-Length tells.
    bool body_complete() const;
    // The limit for the whole transfer now: total_timeout_ms, or what total_timeout_for made
    // of the final response's head; 0 is none.
    int total_timeout_ms() const { return _total_timeout_ms; }

    // The transfer's error: none once the whole body is in, whatever came after; else the
    // client's own stop (timeout is the client's code for a time-out, with its text), then a
    // body beyond the cap, an abort by the caller, and last what the transport reported.
    std::error_code outcome(Stop stop, std::error_code transport, std::error_code timeout) const;

private:
    const HttpOptions& _options;
    HttpResult& _result;
    bool _announced = false;
    bool _aborted = false;
    bool _too_large = false;
    int _total_timeout_ms = _options.total_timeout_ms;
    std::optional<std::uint64_t> _length;
    std::uint64_t _received = 0;
};

}  // namespace trovalen::platform::network_common
