/*
 * Connects DeviantArt to the client as a search and image source. Settings from the environment
 * feed a factory, which creates the source with two HTTP clients, a rate limiter and the token
 * state, starting from a rotated refresh token if the token file has one. A search sends its API
 * requests through the shared authenticated GET, fills in missing tags with a second request where
 * needed, and returns the mapped page. Image fetches and probes use the other client and send a
 * Referer instead of the token.
 */
#include "gf/client/source/deviantart.hpp"

#include "source/deviantart/oauth_clients.hpp"
#include "source/deviantart/oauth_download.hpp"
#include "source/deviantart/oauth_request.hpp"
#include "source/deviantart/oauth_settings.hpp"
#include "source/deviantart/search.hpp"
#include "source/deviantart/token.hpp"
#include "source/deviantart/token_file.hpp"

#include "gf/log/log.hpp"

#include <fmt/format.h>

namespace gf::client {

namespace {

constexpr std::string_view kTarget = "gf_client::source::deviantart";
constexpr std::string_view kUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Gleanfold/1.0";

// The body is not consulted: a 401 alone triggers the forced token refresh. The parameter is there
// to match the function pointer in ApiSite.
bool token_rejected(std::uint16_t status, std::string_view) { return status == 401; }

}  // namespace

std::expected<DeviantArtSettings, ConfigError> read_deviantart_settings() {
    DeviantArtSettings s;
    auto origin = oauth::origin_setting("DEVIANTART_BASE_URL", kDeviantArtDefaultOrigin);
    if (!origin) return std::unexpected(origin.error());
    s.origin = std::move(*origin);
    auto id = oauth::untrimmed_setting("DA_CLIENT_ID");
    auto secret = oauth::untrimmed_setting("DA_CLIENT_SECRET");
    auto refresh = oauth::untrimmed_setting("DA_REFRESH_TOKEN");
    // The three values count together or not at all. With one missing, credentials stay empty and
    // no error is raised here; the factory then yields no source.
    if (id && secret && refresh)
        s.credentials = DeviantArtSettings::Credentials{std::move(*id), std::move(*secret), std::move(*refresh)};
    return s;
}

DeviantArtSource::~DeviantArtSource() = default;

// The warning lasts as long as the rotated refresh token is unsaved and disappears after a
// successful save.
std::vector<std::string> DeviantArtSource::warnings() const {
    if (auto problem = token_->save_problem()) return {*problem};
    return {};
}

Result<std::shared_ptr<DeviantArtSource>> DeviantArtSource::create(asio::any_io_executor ex,
                                                                   const DeviantArtSettings& settings,
                                                                   std::filesystem::path token_file) {
    if (!settings.credentials) return std::unexpected(ClientError::auth("deviantart credentials are not configured"));
    const auto& cred = *settings.credentials;
    auto clients = oauth::make_source_clients(ex, {{"user-agent", std::string(kUserAgent)}});
    if (!clients) return std::unexpected(std::move(clients.error()));
    std::shared_ptr<DeviantArtSource> src(new DeviantArtSource());
    src->origin_ = settings.origin;
    src->api_base_ = settings.origin + "/api/v1/oauth2";
    src->web_root_ = settings.origin + "/";
    src->limiter_ = std::make_unique<RateLimiter>("deviantart", settings.pacing);
    src->client_ = std::move(clients->client);
    src->api_client_ = std::move(clients->api_client);

    deviantart::TokenState state;
    state.refresh_token = cred.refresh_token;
    // The seed keeps the configured value even when refresh_token is replaced below, because a
    // save writes both to the token file.
    state.seed_token = cred.refresh_token;
    // There is no access token yet, so the first request refreshes whatever the expiry says.
    state.expires_at = std::chrono::steady_clock::now();
    // Nothing else can hold the token state yet, so the file is read before it is shared.
    if (auto rotated = deviantart::read_rotated_token(token_file, cred.refresh_token)) {
        state.refresh_token = std::move(*rotated);
        gf::log::info(kTarget, fmt::format("deviantart: using rotated refresh token from {}", token_file.string()));
    }
    // The path is moved last, after the read and the log line have used it. Having it in the state
    // is what makes later rotations get saved.
    state.token_path = std::move(token_file);
    // Token requests go through api_client_, the same client as the API requests, because the form
    // carries the client secret and must not follow redirects.
    src->token_ = std::make_unique<deviantart::Token>(
        src->api_client_, deviantart::OAuthClient{settings.origin + "/oauth2/token", cred.client_id, cred.client_secret},
        std::move(state));
    return src;
}

asio::awaitable<Result<boost::json::value>> DeviantArtSource::deviantart_get(std::string url) {
    // bearer_get takes the site by reference; it lives in this coroutine's frame and so outlasts
    // the suspended call.
    oauth::ApiSite site{"deviantart", kTarget, origin_, token_rejected, backoff_unit};
    auto op = oauth::bearer_get(*api_client_, *limiter_, *token_, site, std::move(url));
    auto r = co_await std::move(op);
    co_return r;
}

asio::awaitable<Result<SearchPage>> DeviantArtSource::search(SearchQuery query, std::uint64_t page) {
    auto url = deviantart::search_url(api_base_, query, page);
    // A query this site cannot serve ends as an empty last page, not as an error, and sends no
    // request.
    if (!url) co_return SearchPage{{}, 0, true};
    // With neither creator nor tag, search_url falls through to the daily feed.
    const bool daily = !query.creator && !query.tag;

    auto get = deviantart_get(std::move(*url));
    auto value = co_await std::move(get);
    if (!value) co_return std::unexpected(std::move(value.error()));
    auto browse = deviantart::read_browse_response(*value);
    if (!browse) co_return std::unexpected(ClientError::parse("deviantart browse response: " + browse.error()));

    // Filling in tags is optional: it is skipped when all deviations have some, and a failed
    // request or unreadable reply is logged while the search goes on with the page as it was. Only
    // a failure of the first request or its reading fails the search.
    if (auto meta_url = deviantart::metadata_url(api_base_, *browse)) {
        auto meta_get = deviantart_get(std::move(*meta_url));
        auto meta = co_await std::move(meta_get);
        if (!meta) {
            gf::log::debug(kTarget, "deviantart metadata hydrate failed — continuing with title-only tags",
                           {{"error", meta.error().text()}});
        } else if (auto read = deviantart::read_metadata_response(*meta); !read) {
            gf::log::debug(kTarget, "deviantart metadata parse failed", {{"error", read.error()}});
        } else {
            deviantart::apply_metadata(*browse, std::move(*read));
        }
    }
    SearchPage out = deviantart::build_page(std::move(*browse), web_root_);
    // Every page index of the daily feed is the same list, so there is no next page.
    if (daily) out.is_last = true;
    co_return out;
}

asio::awaitable<Result<FetchedImage>> DeviantArtSource::fetch_image(const SourceItem& item, bool) {
    // The Referer is worked out from the item and the web root; the flag parameter is unnamed
    // because it has no effect here.
    auto op = oauth::fetch_with_referer(*client_, "deviantart", item.image_url, meta_referer(item, web_root_));
    auto r = co_await std::move(op);
    co_return r;
}

asio::awaitable<Result<ProbeOutcome>> DeviantArtSource::probe(const std::string& url) {
    // A probe has just a URL and no item to derive a Referer from, so the web root is sent.
    auto op = oauth::probe_with_referer(*client_, "deviantart", url, web_root_);
    auto r = co_await std::move(op);
    co_return r;
}

OptionalSourceFactory deviantart_source_factory(DeviantArtSettings settings) {
    return [settings = std::move(settings)](asio::any_io_executor ex, const ClientConfig&,
                                            const std::filesystem::path& home) -> Result<std::shared_ptr<Source>> {
        // A null source means DeviantArt is not configured. This is tested before create, which
        // would report the same state as an authentication error.
        if (!settings.credentials) return std::shared_ptr<Source>();
        auto src = DeviantArtSource::create(std::move(ex), settings, home / kDeviantArtTokenFile);
        if (!src) return std::unexpected(std::move(src.error()));
        return std::shared_ptr<Source>(std::move(*src));
    };
}

}  // namespace gf::client
