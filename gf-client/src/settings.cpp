/*
 * Builds the client configuration from environment variables. Most settings pass through
 * setting_text, where a variable that is unset, blank or not UTF-8 counts as absent and leads to
 * the default. Text that is present but cannot be parsed is an error for the URLs and for the
 * numbers read by setting_u64 and setting_max_retries; read_client_config returns the first such
 * error, and config_fatal_text words it for the user. max_or_branches stands apart, reading its
 * variable once and keeping the result.
 */
#include "gf/client/settings.hpp"

#include "gf/base/utf8.hpp"
#include "gf/client/text.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <limits>

namespace gf::client {

namespace {

// Unsigned decimal with at most one leading "+", fitting in T.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A number too large for T is refused, not cut down: "256" gives nothing for std::uint8_t.
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

bool is_http(const boost::urls::url& u) { return u.scheme() == "http" || u.scheme() == "https"; }

}  // namespace

ClientConfig ClientConfig::defaults() {
    ClientConfig c;
    // The result is dereferenced unchecked, so kDefaultApiBaseUrl must be a URL that
    // parse_setting_url accepts.
    c.api_base_url = *parse_setting_url(kDefaultApiBaseUrl);
    return c;
}

std::optional<std::string> setting_text(std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v || !base::is_valid_utf8(v)) return std::nullopt;
    auto t = trim_unicode(v);
    if (t.empty()) return std::nullopt;
    return t;
}

std::expected<std::uint64_t, ConfigError> setting_u64(std::string_view name, std::uint64_t def) {
    auto t = setting_text(name);
    if (!t) return def;
    if (auto v = parse_unsigned<std::uint64_t>(*t)) return *v;
    return std::unexpected(ConfigError(ConfigError::InvalidValue{std::string(name)}));
}

std::expected<std::uint32_t, ConfigError> setting_max_retries() {
    auto t = setting_text("MAX_RETRIES");
    if (!t) return 3u;
    if (auto v = parse_unsigned<std::uint32_t>(*t)) return *v;
    return std::unexpected(ConfigError(ConfigError::InvalidValue{"MAX_RETRIES"}));
}

// Case does not matter, but spaces are not trimmed here; setting_flag passes text that
// setting_text has already trimmed. Any other word is false, not an error.
bool parse_flag(std::string_view text) {
    auto t = normalize_source_name(text);
    return t == "1" || t == "on" || t == "yes" || t == "true";
}

bool setting_flag(std::string_view name) {
    auto t = setting_text(name);
    return t && parse_flag(*t);
}

std::vector<std::uint8_t> parse_cdn_nodes(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::size_t start = 0;
    // The "<=" lets empty text and a trailing comma yield one last empty piece, which fails to
    // parse and is skipped.
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        auto piece = trim_unicode(text.substr(start, end - start));
        // Bad pieces are dropped without an error: "1, x,300,2" gives 1 and 2, as 300 does not fit
        // in a byte.
        if (auto v = parse_unsigned<std::uint8_t>(piece)) out.push_back(*v);
        start = end + 1;
    }
    // Also reached when CDN_NODES is unset, since read_client_config then passes empty text.
    if (out.empty()) out = {1, 2, 3, 4};
    return out;
}

std::string normalize_source_name(std::string_view text) { return lower_ascii(text); }

std::size_t max_or_branches() {
    // The static is set on the first call, so later changes to the environment have no effect.
    static const std::size_t value = [] {
        const char* v = std::getenv("MAX_OR_BRANCHES");
        if (!v || !base::is_valid_utf8(v)) return std::size_t(8);
        auto n = parse_unsigned<std::uint64_t>(v);
        // A value out of range falls back to 8 and is not clamped: 40 gives 8, not 32.
        if (!n || *n < 1 || *n > 32) return std::size_t(8);
        return std::size_t(*n);
    }();
    return value;
}

std::expected<ClientConfig, ConfigError> read_client_config() {
    ClientConfig c;
    {
        std::string text = setting_text("API_BASE_URL").value_or(std::string(kDefaultApiBaseUrl));
        auto u = parse_setting_url(text);
        if (!u) return std::unexpected(ConfigError(ConfigError::InvalidUrl{text, u.error()}));
        // parse_setting_url accepts other schemes and hostless URLs, so both are ruled out here.
        if (!is_http(*u) || u->encoded_host().empty())
            return std::unexpected(ConfigError(ConfigError::InvalidUrl{text, "must be an http(s) URL with a host"}));
        c.api_base_url = std::move(*u);
    }
    if (auto text = setting_text("CDN_BASE_URL")) {
        auto u = parse_setting_url(*text);
        if (!u) return std::unexpected(ConfigError(ConfigError::InvalidUrl{*text, u.error()}));
        c.cdn_base_url = std::move(*u);
    }
    auto rt = setting_u64("REQUEST_TIMEOUT_SECS", 30);
    if (!rt) return std::unexpected(rt.error());
    // A timeout of 0 is raised to 1 second and not reported as an error.
    c.request_timeout_secs = *rt == 0 ? 1 : *rt;
    auto it = setting_u64("IMAGE_FETCH_TIMEOUT_SECS", 45);
    if (!it) return std::unexpected(it.error());
    c.image_fetch_timeout_secs = *it == 0 ? 1 : *it;
    c.cdn_nodes = parse_cdn_nodes(setting_text("CDN_NODES").value_or(""));
    c.skip_thumbnail = setting_flag("SKIP_THUMBNAIL");
    auto mr = setting_max_retries();
    if (!mr) return std::unexpected(mr.error());
    // More than 10 retries is quietly lowered to 10, while 0 is kept.
    c.max_retries = std::min<std::uint32_t>(*mr, 10);
    auto delay = setting_u64("MIN_PAGE_DELAY_MS", 750);
    if (!delay) return std::unexpected(delay.error());
    c.min_page_delay_ms = *delay;
    c.pixiv_refresh_token = setting_text("PIXIV_REFRESH_TOKEN");
    c.default_source = normalize_source_name(setting_text("DEFAULT_SOURCE").value_or("kemono"));
    return c;
}

std::string config_fatal_text(const ConfigError& e) {
    // An error that names no setting gets the API_BASE_URL hint below.
    if (!e.setting().empty())
        return fmt::format("configuration: {}\nSet {} in config.env (e.g. {}).", e.text(), e.setting(), e.example());
    return fmt::format("configuration: {}\nSet API_BASE_URL in config.env (e.g. {}).", e.text(), kDefaultApiBaseUrl);
}

}  // namespace gf::client
