// HTTP(S) downloads on POSIX systems, through libcurl.
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>

#include <curl/curl.h>

#include "platform/error_conditions.h"
#include "platform/network.h"
#include "platform/network_common.h"
#include "platform/posix/common.h"

namespace trovalen::platform {

using posix::errc;

namespace {

constexpr CodeCondition CURL_CONDITIONS[] = {
    {CURLE_OPERATION_TIMEDOUT, std::errc::timed_out},
    {CURLE_COULDNT_CONNECT, std::errc::connection_refused},
    {CURLE_COULDNT_RESOLVE_HOST, std::errc::host_unreachable},
    {CURLE_COULDNT_RESOLVE_PROXY, std::errc::host_unreachable},
    {CURLE_ABORTED_BY_CALLBACK, std::errc::operation_canceled},
    {CURLE_OUT_OF_MEMORY, std::errc::not_enough_memory},
    {CURLE_UNSUPPORTED_PROTOCOL, std::errc::protocol_not_supported},
};

// libcurl's own result codes, with their texts, as std::error_code; the common failures also
// compare equal to the portable conditions (timed_out, connection_refused, ...).
class CurlCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "curl"; }
    std::string message(int code) const override {
        return curl_easy_strerror(static_cast<CURLcode>(code));
    }
    std::error_condition default_error_condition(int code) const noexcept override {
        if (const auto condition = condition_in(CURL_CONDITIONS, code)) {
            return *condition;
        }
        return {code, *this};
    }
};

const std::error_category& curl_category() {
    static const CurlCategory category;
    return category;
}

using SteadyClock = std::chrono::steady_clock;
using network_common::HttpReceiver;
using network_common::Stop;

struct HttpTransfer {
    CURL* curl;
    const HttpOptions* options;
    HttpResult* result;
    HttpReceiver receiver;
    SteadyClock::time_point start;
    SteadyClock::time_point last_data;
    Stop stop = Stop::none;
};

// Header lines of every response on the way (redirects included); a status line starts the
// next response, so the list ends up holding the final one's.
size_t http_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<HttpTransfer*>(user);
    const size_t bytes = size * count;
    transfer->last_data = SteadyClock::now();
    const std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
        transfer->result->headers.clear();
    } else {
        network_common::add_header_line(line, transfer->result->headers);
    }
    return bytes;
}

// The final response's head is complete once its body starts (or the transfer has ended).
bool announce_response(HttpTransfer& transfer) {
    if (transfer.receiver.announced()) {
        return true;
    }
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    return transfer.receiver.announce(status);
}

size_t http_write(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<HttpTransfer*>(user);
    const size_t bytes = size * count;
    transfer->last_data = SteadyClock::now();
    // Anything short of bytes makes curl stop with CURLE_WRITE_ERROR.
    if (!announce_response(*transfer) || !transfer->receiver.body(std::string_view(data, bytes))) {
        return 0;
    }
    return bytes;
}

// libcurl calls this about once a second even while nothing arrives; it ends a transfer whose
// server has sent nothing for longer than the wait allowed, that has run past its whole limit
// (which the response's head may have changed, so libcurl's own fixed limit is not used), or
// whose caller has cancelled it.
int http_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<HttpTransfer*>(user);
    if (transfer->options->cancel && transfer->options->cancel->load()) {
        transfer->stop = Stop::cancelled;
        return 1;
    }
    const auto now = SteadyClock::now();
    const int total_ms = transfer->receiver.total_timeout_ms();
    if (total_ms > 0 && now - transfer->start >= std::chrono::milliseconds(total_ms)) {
        transfer->stop = Stop::timed_out;
        return 1;
    }
    const int idle_ms = transfer->options->idle_timeout_ms;
    if (idle_ms > 0 && now - transfer->last_data > std::chrono::milliseconds(idle_ms)) {
        transfer->stop = Stop::timed_out;
        return 1;
    }
    return 0;
}

}  // namespace

std::error_code http_get(const std::string& url, const HttpOptions& options, HttpResult& result) {
    static const CURLcode global_init = curl_global_init(CURL_GLOBAL_DEFAULT);
    result = {};
    if (global_init != CURLE_OK) {
        return {static_cast<int>(global_init), curl_category()};
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        return errc(std::errc::not_enough_memory);
    }
    const SteadyClock::time_point start = SteadyClock::now();
    HttpTransfer transfer{curl, &options, &result, HttpReceiver(options, result), start, start};
    // A secure address stays secure: its redirects may lead to https only.
    const bool secure = network_common::url_scheme(url) == "https";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout_ms));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM, safe in threads
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Trovalen");
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, http_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, http_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, http_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

    CURLcode code = curl_easy_perform(curl);
    // A response without a body has reached its end without a chunk to announce it.
    if (code == CURLE_OK && !announce_response(transfer)) {
        code = CURLE_WRITE_ERROR;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    result.status = status;
    return transfer.receiver.outcome(transfer.stop,
                                     code == CURLE_OK
                                         ? std::error_code()
                                         : std::error_code(static_cast<int>(code), curl_category()),
                                     errc(std::errc::timed_out));
}

}  // namespace trovalen::platform
