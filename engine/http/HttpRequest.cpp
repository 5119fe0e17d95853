/*
 * Holds what one GET carries and how it ends. A caller builds the request with get(), may give it
 * a header, and waits through until_done(), which polls done(). The client that runs it calls
 * finish(), which settles result, status, error text and digest together before the request counts
 * as done.
 */
#include "engine/http/HttpRequest.h"

#include "engine/core/Errors.h"

namespace engine {

const char* http_result_name(HttpResult result) {
    switch (result) {
        case HttpResult::InProgress:
            return "in_progress";
        case HttpResult::Success:
            return "success";
        case HttpResult::ConnectionError:
            return "connection_error";
        case HttpResult::ProtocolError:
            return "protocol_error";
        case HttpResult::DataProcessingError:
            return "data_processing_error";
    }
    // Reached only for a value outside the enum; finish() assigns this result to a string, so it
    // must not be null.
    return "in_progress";
}

std::shared_ptr<HttpRequest> HttpRequest::get(std::string url) { return std::make_shared<HttpRequest>(std::move(url)); }

void HttpRequest::set_header(std::string name, std::string value) {
    // A line break in either part would let the text add headers or a request of its own.
    const bool name_ok =
        !name.empty() && name.find_first_of(":\r\n \t", 0) == std::string::npos && name.find('\0') == std::string::npos;
    if (!name_ok) throw FormatError("invalid HTTP header name: \"" + name + "\"");
    if (value.find_first_of("\r\n", 0) != std::string::npos || value.find('\0') != std::string::npos)
        throw FormatError("invalid HTTP header value for " + name);
    // There is one slot: a second call replaces the first header.
    m_header = std::make_pair(std::move(name), std::move(value));
}

std::optional<std::string> HttpRequest::text() const {
    if (m_body.empty()) return std::nullopt;
    return std::string(m_body.begin(), m_body.end());
}

void HttpRequest::finish(HttpResult result, long status, std::string error) {
    m_result = result;
    m_status = status;
    m_error = std::move(error);
    // A failure given without text takes its result's name, such as "connection_error", so error()
    // is not left empty.
    if (result != HttpResult::Success && m_error.empty()) m_error = http_result_name(result);
    // A digest only ever vouches for a complete body.
    if (result != HttpResult::Success || !m_digest_md5) m_md5_hex.clear();
    m_done = true;
}

detail::WaitCondition until_done(std::shared_ptr<HttpRequest> request) {
    // The condition shares ownership, so the request outlives a caller that drops its own pointer.
    return {[request = std::move(request)] { return request->done(); }};
}

}  // namespace engine
