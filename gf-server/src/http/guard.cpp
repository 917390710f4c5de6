/*
 * Decides from the headers alone whether a request may reach a handler. The Host check comes first
 * and covers every method, so a foreign name that resolves to this machine is refused even for a
 * GET. Other methods than GET, HEAD and OPTIONS must then also pass the origin checks.
 */
#include "http/guard.hpp"

#include <arpa/inet.h>

#include <string>

namespace gf::http {

namespace {

// Headers with bytes outside visible ASCII and tab count as absent.
std::optional<std::string_view> header_text(const Request& req, std::string_view name) {
    const std::string* v = req.header(name);
    if (!v) return std::nullopt;
    for (unsigned char c : *v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
    // The view points into the request's own header, so it must not outlive it.
    return std::string_view(*v);
}

bool is_ipv4_literal(std::string_view s) {
    int parts = 0;
    std::size_t i = 0;
    while (true) {
        std::size_t start = i;
        unsigned value = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            value = value * 10 + static_cast<unsigned>(s[i] - '0');
            // Tested at each digit, so a long run of digits cannot overflow the value.
            if (value > 255) return false;
            ++i;
        }
        std::size_t len = i - start;
        if (len == 0 || (len > 1 && s[start] == '0')) return false;
        ++parts;
        if (i == s.size()) break;
        if (s[i] != '.' || parts == 4) return false;
        ++i;
    }
    return parts == 4;
}

bool is_ipv6_literal(std::string_view s) {
    if (s.empty() || s.size() > 45 || s.find('%') != std::string_view::npos) return false;
    std::string z(s);
    in6_addr addr{};
    if (inet_pton(AF_INET6, z.c_str(), &addr) != 1) return false;
    // The resolver accepts leading zeros in an IPv4 tail; the literal form does not.
    auto last_colon = s.rfind(':');
    std::string_view tail = s.substr(last_colon + 1);
    if (tail.find('.') != std::string_view::npos) return is_ipv4_literal(tail);
    return true;
}

bool is_ip_literal(std::string_view s) { return is_ipv4_literal(s) || is_ipv6_literal(s); }

Response refuse(const char* text) { return text_reply(403, text); }

}  // namespace

// Drops the port and brackets: "localhost:8080" gives "localhost", "[::1]:8080" gives "::1". An
// empty text, as from a missing Host, is refused.
bool host_allowed(std::string_view host) {
    std::string_view name;
    if (host.starts_with('[')) {
        name = host.substr(1);
        auto close = name.find(']');
        if (close != std::string_view::npos) name = name.substr(0, close);
    } else {
        auto colon = host.rfind(':');
        name = colon == std::string_view::npos ? host : host.substr(0, colon);
    }
    return iequals(name, "localhost") || is_ip_literal(name);
}

std::optional<Response> guard(const Request& req) {
    std::string_view host = header_text(req, "host").value_or(std::string_view{});
    if (!host_allowed(host)) return refuse("Host not allowed");

    const std::string& m = req.method;
    if (m == "GET" || m == "HEAD" || m == "OPTIONS") return std::nullopt;

    if (auto origin = header_text(req, "origin")) {
        auto sep = origin->find("://");
        // Also catches the opaque origin "null", which has no scheme separator.
        if (sep == std::string_view::npos) return refuse("Cross-origin request refused");
        std::string_view authority = origin->substr(sep + 3);
        while (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
        if (!iequals(authority, host)) return refuse("Cross-origin request refused");
        return std::nullopt;
    }
    // Consulted only without an Origin; a client that sends neither header gets through.
    if (auto site = header_text(req, "sec-fetch-site"); site && *site == "cross-site")
        return refuse("Cross-site request refused");
    return std::nullopt;
}

}  // namespace gf::http
