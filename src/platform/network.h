// HTTP(S) downloads: libcurl on POSIX, WinHTTP on Windows.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace trovalen::platform {

struct HttpResult;
struct HttpOptions {
    int connect_timeout_ms = 10000;
    // The longest wait for the next data from the server, for the response's head and for each
    // part of its body alike; 0 waits without limit. A long download at a steady pace never
    // meets it, a stalled server does.
    int idle_timeout_ms = 60000;
    // A limit for the whole transfer, counted from its start, for callers that need one; 0 is
    // none. Ending there gives std::errc::timed_out, as the other waits do.
    int total_timeout_ms = 0;
    // When given, called with the final response's head once on_response has accepted it; a
    // result above 0 replaces total_timeout_ms for the rest of the transfer (still counted from
    // its start), so that a limit can follow the length the server announces.
    std::function<int(const HttpResult&)> total_timeout_for;
    int max_redirects = 5;
    // A body kept in result.body (no on_body) that grows beyond this ends the transfer with
    // std::errc::file_too_large.
    std::uint64_t max_body_bytes = 16u << 20;
    // A PEM file of certificate authorities trusted for this transfer instead of the system's
    // (POSIX only; WinHTTP always uses the system's store). Empty: the system's roots.
    std::string ca_file;
    // Called once with the final response's status and headers, before any of its body is
    // handed on; returning false ends the transfer (std::errc::operation_canceled).
    std::function<bool(const HttpResult&)> on_response;
    // Body chunks as they arrive; returning false aborts the transfer.
    std::function<bool(std::string_view)> on_body;
    // When given and set (from any thread), the transfer ends within a fraction of a second,
    // also while it waits for a stalled server (std::errc::operation_canceled).
    const std::atomic<bool>* cancel = nullptr;
};
struct HttpResult {
    long status = 0;
    // The final response's headers in the order received, names in lower case.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // filled only when on_body is empty

    // The value of the last header of that name (lower case), if any.
    std::optional<std::string> header(std::string_view name) const;
};
// Any HTTP status is a completed transfer (the caller judges result.status); errors are failures
// to connect, time-outs (std::errc::timed_out), certificate failures, too many redirects, a body
// beyond max_body_bytes and an abort by on_response or on_body (std::errc::operation_canceled).
// Only http and https are fetched, and an https address is redirected to https addresses only.
std::error_code http_get(const std::string& url, const HttpOptions& options, HttpResult& result);

}  // namespace trovalen::platform
