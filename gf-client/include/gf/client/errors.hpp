#pragma once
// The one failure type of every source operation, and the settings error.
// Both are plain values shown through their text only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace gf::client {

struct HttpError;

class ConfigError {
public:
    struct InvalidUrl {
        std::string value;   // the configured text, trimmed
        std::string reason;  // parser's description or "must be an http(s) URL with a host"
    };
    struct InvalidValue {
        std::string name;  // the setting's name; never the rejected value
    };

    ConfigError(InvalidUrl v) : v_(std::move(v)) {}
    ConfigError(InvalidValue v) : v_(std::move(v)) {}

    // "invalid URL for {}: {}" / "invalid value for setting {}"
    std::string text() const;
    const std::variant<InvalidUrl, InvalidValue>& variant() const { return v_; }

    // The setting a start-up message must name, with a value that would do,
    // when it is not one of the client settings (whose message names
    // API_BASE_URL): the OAuth sites' base URLs.
    ConfigError& for_setting(std::string name, std::string example) {
        setting_ = std::move(name);
        example_ = std::move(example);
        return *this;
    }
    const std::string& setting() const { return setting_; }
    const std::string& example() const { return example_; }

private:
    std::variant<InvalidUrl, InvalidValue> v_;
    std::string setting_;
    std::string example_;
};

class ClientError {
public:
    enum class Kind : std::uint8_t { Transport, Upstream, Parse, Auth, Config };

    static ClientError transport(std::string text);
    static ClientError upstream(std::uint16_t status, std::string body);
    static ClientError parse(std::string text);
    static ClientError auth(std::string text);
    static ClientError config(ConfigError e);

    Kind kind() const { return kind_; }
    bool is_transport() const { return kind_ == Kind::Transport; }
    bool is_auth() const { return kind_ == Kind::Auth; }
    // Upstream only; 0 otherwise.
    std::uint16_t status() const { return status_; }
    // The payload: Transport/Parse/Auth text, Upstream body, Config error text.
    const std::string& payload() const { return text_; }

    // Display form:
    //   Transport  the text itself
    //   Upstream   "upstream returned {status}: {body}"
    //   Parse      "failed to parse response body: {text}"
    //   Auth       "endpoint requires authentication: {text}"
    //   Config     "configuration error: {config text}"
    std::string text() const;

    bool operator==(const ClientError&) const = default;

private:
    ClientError(Kind k, std::uint16_t s, std::string t) : kind_(k), status_(s), text_(std::move(t)) {}
    Kind kind_;
    std::uint16_t status_ = 0;
    std::string text_;
};

// A failed HTTP exchange as a Transport error: "connection failed (check
// API_BASE_URL and network){hint}: {desc}", "request timed out: {desc}" or
// "HTTP request failed: {desc}", then " [url: {url}]" when the error has a URL.
ClientError transport_error_text(const HttpError& e);

// The Parse error of a reply that should have been JSON: names an empty body,
// an HTML page, or the reader's message, with a 160-character preview.
ClientError body_parse_error(std::string_view label, std::string_view body, std::string_view parser_message);

// "{label}: upstream served HTML, not JSON — this is usually a DDoS-Guard /
// Cloudflare challenge page …" with a preview, when the body (after leading
// white space) is an HTML page; nothing otherwise. Such a page comes with a
// 2xx as often as with a 403, and either way the user needs the same hint.
std::optional<std::string> challenge_page_text(std::string_view label, std::string_view body);

}  // namespace gf::client
