/*
 * Turns failures into the one-line texts that callers report. ConfigError and ClientError hold raw
 * details, and their text() adds the wording for the kind at hand. The free functions below build
 * such errors from a failed HTTP exchange or from a reply that did not parse as JSON, so the
 * kind's prefix must not be put into the text they pass on.
 */
#include "gf/client/errors.hpp"

#include "gf/client/http_client.hpp"
#include "gf/client/text.hpp"

#include <fmt/format.h>

namespace gf::client {

std::string ConfigError::text() const {
    if (auto* u = std::get_if<InvalidUrl>(&v_)) return fmt::format("invalid URL for {}: {}", u->value, u->reason);
    return fmt::format("invalid value for setting {}", std::get<InvalidValue>(v_).name);
}

ClientError ClientError::transport(std::string text) { return {Kind::Transport, 0, std::move(text)}; }
// The one kind with a real status; the others store 0. The body is kept whole, and text() quotes
// it whole.
ClientError ClientError::upstream(std::uint16_t status, std::string body) {
    return {Kind::Upstream, status, std::move(body)};
}
ClientError ClientError::parse(std::string text) { return {Kind::Parse, 0, std::move(text)}; }
ClientError ClientError::auth(std::string text) { return {Kind::Auth, 0, std::move(text)}; }
// Rendered at once: only the text survives, not which setting or alternative it came from.
ClientError ClientError::config(ConfigError e) { return {Kind::Config, 0, e.text()}; }

std::string ClientError::text() const {
    switch (kind_) {
        case Kind::Transport: return text_;
        case Kind::Upstream: return fmt::format("upstream returned {}: {}", status_, text_);
        case Kind::Parse: return "failed to parse response body: " + text_;
        case Kind::Auth: return "endpoint requires authentication: " + text_;
        case Kind::Config: return "configuration error: " + text_;
    }
    // Reached only if kind_ holds none of the listed values. With no default case, compilers can
    // warn when a new Kind is left out.
    return text_;
}

namespace {

std::string host_of_url(std::string_view url) {
    auto p = url.find("://");
    if (p == std::string_view::npos) return {};
    auto rest = url.substr(p + 3);
    // Must come first: an '@' or ':' in the path or query would otherwise be taken for part of the
    // authority.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    // An IPv6 literal holds colons itself, so it ends at its bracket: "[::1]:80" gives "[::1]".
    // With no closing bracket, npos + 1 wraps to 0 and the host is empty.
    if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(0, rest.find(']') + 1));
    return std::string(rest.substr(0, rest.find(':')));
}

// The archive's retired addresses lived under ".su"; the current ones answer instead.
std::string host_hint(const std::optional<std::string>& url) {
    if (!url) return {};
    auto host = host_of_url(*url);
    if (host.size() < 3 || !host.ends_with(".su")) return {};
    return fmt::format(" — host '{}' could not be reached; try https://kemono.cr or https://kemono.party instead", host);
}

}  // namespace

ClientError transport_error_text(const HttpError& e) {
    std::string msg;
    if (e.is_connect())
        msg = fmt::format("connection failed (check API_BASE_URL and network){}: {}", host_hint(e.url), e.description);
    else if (e.is_timeout())
        msg = "request timed out: " + e.description;
    else
        msg = "HTTP request failed: " + e.description;
    // Only the quoted URL is shortened; the host hint above was worked out from the full one.
    if (e.url) msg = fmt::format("{} [url: {}]", msg, upstream_preview(*e.url));
    return ClientError::transport(std::move(msg));
}

// Judges by the first character after blanks and a byte order mark, so any body opening with '<'
// counts. Returns nullopt for the rest, leaving the caller to word its own error.
std::optional<std::string> challenge_page_text(std::string_view label, std::string_view body) {
    std::string_view stripped = trim_start_unicode(body);
    // A byte order mark, as some pages start with, is no text.
    if (stripped.starts_with("\xEF\xBB\xBF")) stripped = trim_start_unicode(stripped.substr(3));
    if (!stripped.starts_with('<')) return std::nullopt;
    return fmt::format(
        "{}: upstream served HTML, not JSON — this is usually a DDoS-Guard / Cloudflare challenge page or a "
        "wrong API_BASE_URL. Open the URL in a browser to confirm. (body starts: {})",
        label, truncate_chars(stripped, kPreviewChars));
}

// The order matters: an empty body has nothing to quote, and a page's explanation replaces the
// parser's message, which would only complain about the '<'.
ClientError body_parse_error(std::string_view label, std::string_view body, std::string_view parser_message) {
    std::string_view stripped = trim_start_unicode(body);
    if (stripped.empty())
        return ClientError::parse(fmt::format("{}: upstream returned an empty body ({})", label, parser_message));
    if (auto page = challenge_page_text(label, stripped)) return ClientError::parse(std::move(*page));
    return ClientError::parse(
        fmt::format("{}: {} (body starts: {})", label, parser_message, truncate_chars(stripped, kPreviewChars)));
}

}  // namespace gf::client
