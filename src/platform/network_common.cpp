/*
 * Turns response header lines into name and value pairs, hands the final response to the caller
 * and settles the error a transfer ends with. A client adds the header lines to the result first
 * and then calls announce, which reads Content-Length from them; body counts what arrives, and
 * outcome weighs that count against the announced length. The flags set by announce and body are
 * kept until outcome reads them.
 */
#include "platform/network_common.h"

#include <limits>

namespace trovalen::platform {

// Searches from the back, so a repeated header gives its last value. The comparison is exact and
// relies on add_header_line having stored names in lower case.
std::optional<std::string> HttpResult::header(std::string_view name) const {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it) {
        if (it->first == name) {
            return it->second;
        }
    }
    return std::nullopt;
}

namespace network_common {

namespace {

// ASCII only: header names and schemes are ASCII, and the C library's tolower would follow the
// process's locale.
std::string lower_case(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

// The result is a view into text and lives no longer than it does.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// A Content-Length the body can be held to: digits only, within 64 bits.
std::optional<std::uint64_t> content_length(const HttpResult& result) {
    const std::optional<std::string> text = result.header("content-length");
    if (!text || text->empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : *text) {
        // The bound is tested before multiplying, so value * 10 + 9 cannot wrap; a sign, a blank
        // or a list such as "5, 5" gives nullopt.
        if (c < '0' || c > '9' || value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

std::string url_scheme(std::string_view url) {
    const std::size_t colon = url.find(':');
    return colon == std::string_view::npos ? std::string() : lower_case(url.substr(0, colon));
}

void add_header_line(std::string_view line,
                     std::vector<std::pair<std::string, std::string>>& headers) {
    // The line end goes first, since trimmed removes only spaces and tabs.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
        return;
    }
    headers.emplace_back(lower_case(line.substr(0, colon)),
                         std::string(trimmed(line.substr(colon + 1))));
}

bool HttpReceiver::announce(long status) {
    // A repeated call gives the earlier verdict again without calling the caller's functions.
    if (_announced) {
        return !_aborted;
    }
    _announced = true;
    _result.status = status;
    _length = content_length(_result);
    if (_options.on_response && !_options.on_response(_result)) {
        _aborted = true;
    }
    if (!_aborted && _options.total_timeout_for) {
        if (const int limit = _options.total_timeout_for(_result); limit > 0) {
            _total_timeout_ms = limit;
        }
    }
    return !_aborted;
}

bool HttpReceiver::body(std::string_view chunk) {
    if (_options.on_body) {
        if (!_options.on_body(chunk)) {
            _aborted = true;
            return false;
        }
    } else {
        // Checked before appending, so the kept body never exceeds the cap; a body of exactly
        // max_body_bytes passes.
        if (_result.body.size() + chunk.size() > _options.max_body_bytes) {
            _too_large = true;
            return false;
        }
        _result.body.append(chunk);
    }
    _received += chunk.size();
    return true;
}

bool HttpReceiver::body_complete() const {
    // Without a usable Content-Length this stays false, and outcome falls through to the other
    // causes; a length of 0 is complete as soon as it is announced.
    return _announced && !_aborted && _length && _received == *_length;
}

std::error_code HttpReceiver::outcome(Stop stop, std::error_code transport,
                                      std::error_code timeout) const {
    // Whatever ended the transfer after its last byte came too late to matter.
    if (body_complete()) {
        return {};
    }
    switch (stop) {
        case Stop::cancelled:
            return std::make_error_code(std::errc::operation_canceled);
        case Stop::timed_out:
            return timeout;
        case Stop::none:
            break;
    }
    if (_too_large) {
        return std::make_error_code(std::errc::file_too_large);
    }
    // Tested before transport, so the caller's refusal is reported rather than whatever error the
    // client saw.
    if (_aborted) {
        return std::make_error_code(std::errc::operation_canceled);
    }
    return transport;
}

}  // namespace network_common

}  // namespace trovalen::platform
