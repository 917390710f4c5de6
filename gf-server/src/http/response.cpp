/*
 * Builds the replies handlers return, each a status, its headers and a body moved into place, and
 * picks the fixed protective fields that the writers add when sending.
 */
#include "http/response.hpp"

#include "core/json_text.hpp"

#include <unistd.h>

namespace gf::http {

// The result is a prefix of one static table, so it stays valid after the return. The order
// matters: the first entry goes with any reply, the two after it only with HTML.
std::span<const FixedField> protective_fields(const Response& resp) {
    static constexpr FixedField every[] = {
        {"X-Content-Type-Options", "nosniff"},
        {"Content-Security-Policy", content_security_policy},
        {"X-Frame-Options", "DENY"},
    };
    const std::string* type = resp.headers.find("Content-Type");
    constexpr std::string_view html = "text/html";
    // The character after the prefix must end the media type: `Text/HTML; charset=utf-8` counts as
    // HTML, `text/htmlx` does not.
    const bool is_html = type && type->size() >= html.size() && iequals(std::string_view(*type).substr(0, html.size()), html) &&
                         (type->size() == html.size() || (*type)[html.size()] == ';' || (*type)[html.size()] == ' ');
    return std::span<const FixedField>(every, is_html ? 3 : 1);
}

// The body stays the variant's first alternative, an empty string.
Response empty_reply(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response text_reply(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.headers.add("Content-Type", text_plain);
    r.body = std::move(body);
    return r;
}

Response html_reply(std::string body, unsigned status) {
    Response r;
    r.status = status;
    r.headers.add("Content-Type", text_html);
    r.body = std::move(body);
    return r;
}

Response json_reply(unsigned status, const boost::json::value& v) {
    return json_text_reply(status, core::to_sorted_json(v));
}

Response json_text_reply(unsigned status, std::string text) {
    Response r;
    r.status = status;
    r.headers.add("Content-Type", application_json);
    r.body = std::move(text);
    return r;
}

Response redirect_reply(unsigned status, std::string location) {
    Response r;
    r.status = status;
    r.headers.add("Location", std::move(location));
    return r;
}

Response event_stream_reply(EventProducer producer, std::chrono::steady_clock::duration keep_alive) {
    Response r;
    r.status = 200;
    r.headers.add("Content-Type", "text/event-stream");
    r.headers.add("Cache-Control", "no-cache");
    // The producer is only stored here; nothing is produced while the reply is being built.
    r.body = EventStream{std::move(producer), keep_alive};
    return r;
}

}  // namespace gf::http
