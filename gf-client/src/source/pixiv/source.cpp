/*
 * Ties the shared OAuth helpers to Pixiv's app API. The factory makes a source only when the
 * configuration holds a refresh token; create then wires two HTTP clients, a rate limiter and a
 * token cache into it. A search builds a URL, sends it through pixiv_get, which supplies the
 * limiter and the token, and turns the JSON reply into a page. Image fetches and probes take the
 * other client and send a referer in place of the token.
 */
#include "gf/client/source/pixiv.hpp"

#include "source/deviantart/oauth_clients.hpp"
#include "source/deviantart/oauth_download.hpp"
#include "source/deviantart/oauth_request.hpp"
#include "source/deviantart/oauth_settings.hpp"
#include "source/pixiv/search.hpp"
#include "source/pixiv/token.hpp"

#include "gf/client/source/pixiv_mapping.hpp"

namespace gf::client {

namespace {

constexpr std::string_view kTarget = "gf_client::source::pixiv";

// A 400 whose body names the OAuth process is how the app API reports an expired token.
bool token_rejected(std::uint16_t status, std::string_view body) {
    // A 401 counts whatever its body says. The body search is case-sensitive, and a 400 without
    // that word stays an ordinary error, so a bad query does not pass for an expired token.
    return status == 401 || (status == 400 && body.find("OAuth") != std::string_view::npos);
}

// The app and Android versions stand both in the User-Agent and in their own headers; change them
// together.
Headers app_headers() {
    return {{"User-Agent", "PixivAndroidApp/5.0.234 (Android 11; Pixel 5)"},
            {"Accept-Language", "en-us"},
            {"App-OS", "android"},
            {"App-OS-Version", "11"},
            {"App-Version", "5.0.234"}};
}

}  // namespace

std::expected<PixivSettings, ConfigError> read_pixiv_settings() {
    PixivSettings s;
    auto oauth_origin = oauth::origin_setting("PIXIV_OAUTH_BASE_URL", kPixivDefaultOAuthOrigin);
    if (!oauth_origin) return std::unexpected(oauth_origin.error());
    auto api_origin = oauth::origin_setting("PIXIV_API_BASE_URL", kPixivDefaultApiOrigin);
    if (!api_origin) return std::unexpected(api_origin.error());
    s.oauth_origin = std::move(*oauth_origin);
    s.api_origin = std::move(*api_origin);
    // An absent id or secret is no error: the value PixivSettings starts with stays. A bad origin,
    // by contrast, has already ended the read above.
    if (auto id = setting_text("PIXIV_CLIENT_ID")) s.client_id = std::move(*id);
    if (auto secret = setting_text("PIXIV_CLIENT_SECRET")) s.client_secret = std::move(*secret);
    return s;
}

PixivSource::~PixivSource() = default;

Result<std::shared_ptr<PixivSource>> PixivSource::create(asio::any_io_executor ex, const PixivSettings& settings,
                                                         std::string refresh_token) {
    auto clients = oauth::make_source_clients(ex, app_headers());
    if (!clients) return std::unexpected(std::move(clients.error()));
    std::shared_ptr<PixivSource> src(new PixivSource());
    src->api_origin_ = settings.api_origin;
    src->limiter_ = std::make_unique<RateLimiter>("pixiv", settings.pacing);
    src->client_ = std::move(clients->client);
    src->api_client_ = std::move(clients->api_client);
    // Built last because it shares api_client_, which must be set by then.
    src->token_ = std::make_unique<pixiv::Token>(
        src->api_client_, pixiv::OAuthClient{settings.oauth_origin + "/auth/token", settings.client_id,
                                             settings.client_secret, std::move(refresh_token)});
    return src;
}

// The site record lives in this coroutine's frame, so awaiting the request here keeps it alive
// until the reply is in.
asio::awaitable<Result<boost::json::value>> PixivSource::pixiv_get(std::string url) {
    oauth::ApiSite site{"pixiv", kTarget, api_origin_, token_rejected, backoff_unit};
    auto op = oauth::bearer_get(*api_client_, *limiter_, *token_, site, std::move(url));
    auto r = co_await std::move(op);
    co_return r;
}

asio::awaitable<Result<SearchPage>> PixivSource::search(SearchQuery query, std::uint64_t page) {
    auto url = pixiv::search_url(api_origin_, query, page);
    if (!url) co_return std::unexpected(std::move(url.error()));
    // No URL means there is nothing to ask for: an empty page goes back without a token or a
    // request being used.
    if (!*url) co_return SearchPage{{}, 0, true};
    auto get = pixiv_get(std::move(**url));
    auto value = co_await std::move(get);
    if (!value) co_return std::unexpected(std::move(value.error()));
    auto reply = pixiv::read_search_response(*value);
    if (!reply) co_return std::unexpected(ClientError::parse("pixiv search response: " + reply.error()));
    co_return pixiv::build_page(*reply, query.minfav);
}

// The item is held by reference, so the caller must keep it alive until the awaitable ends.
// Pixiv's image hosts refuse requests without a Pixiv referer.
asio::awaitable<Result<FetchedImage>> PixivSource::fetch_image(const SourceItem& item, bool) {
    auto op = oauth::fetch_with_referer(*client_, "pixiv", item.image_url, std::string(pixiv::kWebRoot));
    auto r = co_await std::move(op);
    co_return r;
}

asio::awaitable<Result<ProbeOutcome>> PixivSource::probe(const std::string& url) {
    auto op = oauth::probe_with_referer(*client_, "pixiv", url, std::string(pixiv::kWebRoot));
    auto r = co_await std::move(op);
    co_return r;
}

OptionalSourceFactory pixiv_source_factory(PixivSettings settings) {
    return [settings = std::move(settings)](asio::any_io_executor ex, const ClientConfig& config,
                                            const std::filesystem::path&) -> Result<std::shared_ptr<Source>> {
        // A null source is a success meaning "not configured", which add_optional skips silently;
        // an error makes it log a warning.
        if (!config.pixiv_refresh_token) return std::shared_ptr<Source>();
        auto src = PixivSource::create(std::move(ex), settings, *config.pixiv_refresh_token);
        if (!src) return std::unexpected(std::move(src.error()));
        return std::shared_ptr<Source>(std::move(*src));
    };
}

}  // namespace gf::client
