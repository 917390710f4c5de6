/*
 * Reads settings from the environment: one function reduces a URL setting to its bare origin, or
 * returns a configuration error that carries the setting's name and default; the other returns a
 * value unaltered once the shared reader accepts it.
 */
#include "source/deviantart/oauth_settings.hpp"

#include "gf/client/settings.hpp"

#include <boost/url/url.hpp>

#include <cstdlib>

namespace gf::client::oauth {

std::expected<std::string, ConfigError> origin_setting(std::string_view name, std::string_view fallback) {
    std::string text = setting_text(name).value_or(std::string(fallback));
    auto refused = [&](std::string reason) {
        ConfigError e(ConfigError::InvalidUrl{text, std::move(reason)});
        e.for_setting(std::string(name), std::string(fallback));
        return std::unexpected(std::move(e));
    };
    auto parsed = parse_setting_url(text);
    if (!parsed) return refused(std::move(parsed.error()));
    const boost::urls::url& u = *parsed;
    if ((u.scheme() != "http" && u.scheme() != "https") || !u.has_authority() || u.encoded_host().empty())
        return refused("must be an http(s) URL with a host");
    // Only the origin counts: a path or credentials in the setting are not part of it.
    return std::string(u.scheme()) + "://" + std::string(u.encoded_host_and_port());
}

std::optional<std::string> untrimmed_setting(std::string_view name) {
    // setting_text only decides whether the value counts as set; its result is dropped because the
    // caller wants the text as stored, surrounding spaces included.
    if (!setting_text(name)) return std::nullopt;
    return std::string(std::getenv(std::string(name).c_str()));
}

}  // namespace gf::client::oauth
