// HTTP(S) downloads on POSIX systems, through libcurl.
#include <string>
#include <string_view>
#include <system_error>

#include <curl/curl.h>

#include "platform/network.h"
#include "platform/posix/common.h"

namespace trovalen::platform {

using posix::errc;

namespace {

// libcurl's own result codes, with their texts, as std::error_code; the common failures also
// compare equal to the portable conditions (timed_out, connection_refused, ...).
class CurlCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "curl"; }
    std::string message(int code) const override {
        return curl_easy_strerror(static_cast<CURLcode>(code));
    }
    std::error_condition default_error_condition(int code) const noexcept override {
        switch (static_cast<CURLcode>(code)) {
            case CURLE_OPERATION_TIMEDOUT:
                return std::errc::timed_out;
            case CURLE_COULDNT_CONNECT:
                return std::errc::connection_refused;
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
                return std::errc::host_unreachable;
            case CURLE_ABORTED_BY_CALLBACK:
                return std::errc::operation_canceled;
            case CURLE_OUT_OF_MEMORY:
                return std::errc::not_enough_memory;
            case CURLE_UNSUPPORTED_PROTOCOL:
                return std::errc::protocol_not_supported;
            default:
                return {code, *this};
        }
    }
};

const std::error_category& curl_category() {
    static const CurlCategory category;
    return category;
}

struct HttpTransfer {
    const HttpOptions* options;
    HttpResult* result;
    bool aborted = false;
};

size_t http_write(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<HttpTransfer*>(user);
    const size_t bytes = size * count;
    if (transfer->options->on_body) {
        if (!transfer->options->on_body(std::string_view(data, bytes))) {
            transfer->aborted = true;
            return 0;  // anything short of bytes makes curl stop with CURLE_WRITE_ERROR
        }
    } else {
        transfer->result->body.append(data, bytes);
    }
    return bytes;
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
    HttpTransfer transfer{&options, &result};
    // A secure address stays secure: its redirects may lead to https only.
    const bool secure = url.rfind("https://", 0) == 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(options.max_redirects));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout_ms));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout_ms));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM, safe in threads
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Trovalen");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, http_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    result.status = status;
    if (transfer.aborted) {
        return errc(std::errc::operation_canceled);
    }
    if (code != CURLE_OK) {
        return {static_cast<int>(code), curl_category()};
    }
    return {};
}

}  // namespace trovalen::platform
