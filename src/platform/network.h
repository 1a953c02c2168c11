// HTTP(S) downloads: libcurl on POSIX, WinHTTP on Windows.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace trovalen::platform {

struct HttpOptions {
    int connect_timeout_ms = 10000;
    int total_timeout_ms = 60000;
    int max_redirects = 5;
    // Body chunks as they arrive; returning false aborts the transfer.
    std::function<bool(std::string_view)> on_body;
};
struct HttpResult {
    long status = 0;
    std::string body;  // filled only when on_body is empty
};
// Any HTTP status is a completed transfer (the caller judges result.status); errors are failures
// to connect, time-outs, certificate failures, too many redirects and an abort by on_body
// (std::errc::operation_canceled). Only http and https are fetched, and an https address is
// redirected to https addresses only.
std::error_code http_get(const std::string& url, const HttpOptions& options, HttpResult& result);

}  // namespace trovalen::platform
