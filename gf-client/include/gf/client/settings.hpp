#pragma once
// Source client settings, read once from the environment at start-up.
#include "gf/client/errors.hpp"

#include <boost/url/url.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gf::client {

inline constexpr std::string_view kDefaultApiBaseUrl = "https://kemono.cr";

struct ClientConfig {
    boost::urls::url api_base_url;
    std::optional<boost::urls::url> cdn_base_url;
    std::uint64_t request_timeout_secs = 30;
    std::uint64_t image_fetch_timeout_secs = 45;
    std::vector<std::uint8_t> cdn_nodes{1, 2, 3, 4};
    bool skip_thumbnail = false;
    std::uint32_t max_retries = 3;
    std::uint64_t min_page_delay_ms = 750;
    std::optional<std::string> pixiv_refresh_token;
    std::string default_source = "kemono";

    // Every field at its default.
    static ClientConfig defaults();
};

// Trimmed environment value; absent when unset, not UTF-8 or blank.
std::optional<std::string> setting_text(std::string_view name);
// Unsigned decimal ("+" allowed once); InvalidValue naming the setting otherwise.
std::expected<std::uint64_t, ConfigError> setting_u64(std::string_view name, std::uint64_t def);
// 32-bit form for MAX_RETRIES (default 3); the caller caps at 10.
std::expected<std::uint32_t, ConfigError> setting_max_retries();
// True for "1", "on", "yes", "true" in any ASCII case.
bool parse_flag(std::string_view text);
bool setting_flag(std::string_view name);
// Comma-separated node numbers 0-255; bad pieces skipped; empty gives 1,2,3,4.
std::vector<std::uint8_t> parse_cdn_nodes(std::string_view text);
// ASCII A-Z lower-cased, the rest unchanged.
std::string normalize_source_name(std::string_view text);
// MAX_OR_BRANCHES, 1-32, else 8; fixed on first use.
std::size_t max_or_branches();

// A URL setting read as the WHATWG URL Standard reads it: the scheme and host
// lower-cased, the host checked (IPv6 in brackets, IPv4 and international
// names normalised) and the port within 0-65535. The error is the standard's
// reason ("invalid port number", "relative URL without a base", …).
std::expected<boost::urls::url, std::string> parse_setting_url(std::string_view text);

// A URL holding non-ASCII text as a browser sends it: an international host
// in its ASCII (punycode) form, the rest percent-encoded. ASCII URLs come
// back as they are.
std::expected<std::string, std::string> ascii_request_url(std::string_view url);

std::expected<ClientConfig, ConfigError> read_client_config();

// The two-line start-up message of a rejected setting:
// "configuration: {}\nSet API_BASE_URL in config.env (e.g. https://kemono.cr).",
// or naming the setting the error carries (for_setting) and its example.
std::string config_fatal_text(const ConfigError& e);

}  // namespace gf::client
