#pragma once
// The Pixiv source: the app API, presenting itself as the Android app, with
// an access token obtained from PIXIV_REFRESH_TOKEN. Searches a user's
// works, a tag or the recommended feed; downloads with the site as referer.
#include "gf/client/errors.hpp"
#include "gf/client/http_client.hpp"
#include "gf/client/ratelimit.hpp"
#include "gf/client/settings.hpp"
#include "gf/client/source.hpp"
#include "gf/client/startup.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include <chrono>

#include <memory>
#include <string>

namespace gf::client {

namespace pixiv {
class Token;
}

inline constexpr std::string_view kPixivDefaultOAuthOrigin = "https://oauth.secure.pixiv.net";
inline constexpr std::string_view kPixivDefaultApiOrigin = "https://app-api.pixiv.net";
// The Android app's public OAuth client, the one the app API accepts.
inline constexpr std::string_view kPixivDefaultClientId = "MOBrBDS8blbauoSck0ZfDbtuzpyT";
inline constexpr std::string_view kPixivDefaultClientSecret = "lsACyCD94FhDUtGTXi3QzcFE2uU1hqtDaKeqrdwj";

struct PixivSettings {
    std::string oauth_origin = std::string(kPixivDefaultOAuthOrigin);  // PIXIV_OAUTH_BASE_URL
    std::string api_origin = std::string(kPixivDefaultApiOrigin);      // PIXIV_API_BASE_URL
    std::string client_id = std::string(kPixivDefaultClientId);        // PIXIV_CLIENT_ID
    std::string client_secret = std::string(kPixivDefaultClientSecret);  // PIXIV_CLIENT_SECRET
    // The spacing of every request to the app API and the token endpoint;
    // fixed in production, shortened by tests.
    std::chrono::milliseconds pacing{400};
};

// The two origins are validated like API_BASE_URL (a bad value is a
// start-up error); the client id and secret are trimmed texts.
std::expected<PixivSettings, ConfigError> read_pixiv_settings();

class PixivSource final : public Source {
public:
    static Result<std::shared_ptr<PixivSource>> create(asio::any_io_executor ex, const PixivSettings& settings,
                                                       std::string refresh_token);
    ~PixivSource() override;

    std::string name() const override { return "pixiv"; }
    SourceCapabilities capabilities() const override { return {false, true}; }
    SourceCapabilities capabilities_for(std::optional<std::string_view>) const override { return capabilities(); }
    std::vector<std::string> source_names() const override { return {"pixiv"}; }
    std::uint64_t min_page_delay_ms() const override { return 400; }
    asio::awaitable<Result<SearchPage>> search(SearchQuery query, std::uint64_t page) override;
    asio::awaitable<Result<FetchedImage>> fetch_image(const SourceItem& item, bool full_res) override;
    asio::awaitable<Result<ProbeOutcome>> probe(const std::string& url) override;

    // One paced, authenticated GET of a full app-API URL; the reply as JSON.
    asio::awaitable<Result<boost::json::value>> pixiv_get(std::string url);

    const std::string& api_base() const { return api_origin_; }
    pixiv::Token& token() { return *token_; }

    // The unit of the retry backoff (2, 4, 8 units); tests shrink it.
    std::chrono::milliseconds backoff_unit{1000};

private:
    PixivSource() = default;

    std::string api_origin_;
    std::unique_ptr<RateLimiter> limiter_;
    std::shared_ptr<HttpClient> api_client_;
    std::shared_ptr<HttpClient> client_;
    std::unique_ptr<pixiv::Token> token_;
};

// The start-up hook: a null source without PIXIV_REFRESH_TOKEN.
OptionalSourceFactory pixiv_source_factory(PixivSettings settings);

}  // namespace gf::client
