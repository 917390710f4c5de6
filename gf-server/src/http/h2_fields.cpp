/*
 * Translates header fields both ways between HTTP/2 and the server's own Request and Response.
 * add_request_field sorts the decoded fields one by one into an H2RequestHead and counts their
 * size; make_request then uses that head up to build the Request. response_fields goes the other
 * way, dropping what HTTP/2 cannot carry and adding what the handler left out. Nothing is kept
 * between calls but the head the caller holds.
 */
#include "http/h2_fields.hpp"

#include <nghttp2/nghttp2.h>

namespace gf::http {

namespace {

// Connection-specific fields mean nothing on a multiplexed connection and
// make a conforming client reset the stream.
bool connection_specific(std::string_view lower_name) {
    return lower_name == "connection" || lower_name == "keep-alive" || lower_name == "proxy-connection" ||
           lower_name == "transfer-encoding" || lower_name == "upgrade" || lower_name == "content-length";
}

std::string lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Wants the name already in lower case: nghttp2 rejects capitals, so "Content-Type" as spelled by
// a handler would fail here.
bool sendable(const std::string& name, const std::string& value) {
    const auto* n = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto* v = reinterpret_cast<const std::uint8_t*>(value.data());
    return !name.empty() && nghttp2_check_header_name(n, name.size()) && nghttp2_check_header_value(v, value.size());
}

}  // namespace

bool add_request_field(H2RequestHead& head, std::string_view name, std::string_view value) {
    // Counted before the field is stored: ":method" with "GET" adds 7 + 3 + 32 = 42. The size
    // never shrinks, so once a head is over the limit, each later field is refused too.
    head.size += name.size() + value.size() + 32;
    if (head.size > h2_header_list_limit) return false;
    if (name == ":method") head.method = value;
    else if (name == ":path") head.path = value;
    else if (name == ":authority") head.authority = value;
    else if (name.starts_with(':')) return true;  // :scheme and :protocol tell a handler nothing
    else if (name == "cookie") head.cookies.emplace_back(value);
    else head.headers.add(std::string(name), std::string(value));
    return true;
}

Request make_request(H2RequestHead head, const asio::ip::tcp::endpoint& peer) {
    Request req;
    req.method = std::move(head.method);
    set_target(req, std::move(head.path));
    req.headers = std::move(head.headers);
    // One Host only, so the guard and every handler see the same name.
    if (!head.authority.empty()) req.headers.set("host", std::move(head.authority));
    // Split cookies become one field again: "a=1" and "b=2" give "a=1; b=2".
    if (!head.cookies.empty()) {
        std::string joined;
        for (const auto& c : head.cookies) {
            if (!joined.empty()) joined += "; ";
            joined += c;
        }
        req.headers.add("cookie", std::move(joined));
    }
    req.peer = peer;
    return req;
}

std::vector<Headers::Field> response_fields(const Response& resp, std::optional<std::uint64_t> content_length,
                                            std::string_view date) {
    std::vector<Headers::Field> out;
    out.reserve(resp.headers.fields().size() + 6);
    out.emplace_back(":status", std::to_string(resp.status));
    bool has_date = false;
    for (const auto& [name, value] : resp.headers.fields()) {
        std::string lower = lowercase(name);
        // A date dropped here does not set has_date, so the server's own takes its place.
        if (connection_specific(lower) || !sendable(lower, value)) continue;
        has_date = has_date || lower == "date";
        out.emplace_back(std::move(lower), value);
    }
    for (const auto& f : protective_fields(resp))
        if (!resp.headers.contains(f.name)) out.emplace_back(lowercase(f.name), std::string(f.value));
    if (!has_date) out.emplace_back("date", std::string(date));
    // A known length of 0 is still written; only an absent one is left out.
    if (content_length) out.emplace_back("content-length", std::to_string(*content_length));
    return out;
}

}  // namespace gf::http
