/*
 * Builds the source from its configuration: one client for API calls, a small set for images, and
 * a rate limiter spaced by the configured page delay. The clients start from the same base options
 * and differ in timeout and redirects. A client that can't be created ends the build with its
 * error, so no source is returned half set up.
 */
#include "gf/client/source/kemono.hpp"

#include "gf/client/durations.hpp"

namespace gf::client {

namespace {
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
// As many as there are client loops at the most.
constexpr std::size_t kImageClients = 4;
}

Result<std::shared_ptr<KemonoSource>> KemonoSource::create(asio::any_io_executor ex, ClientConfig config) {
    HttpClientOptions base;
    base.default_headers = {{"accept", "text/css"}, {"user-agent", kUserAgent}};
    base.connect_timeout = std::chrono::seconds(3);
    base.idle_timeout = std::chrono::seconds(90);
    base.tcp_keepalive = std::chrono::seconds(60);
    base.cookies = CookieJar::create();

    // API calls may follow five redirects, while the image clients below follow none.
    auto api_opts = base;
    api_opts.request_timeout = saturating_secs(config.request_timeout_secs);
    api_opts.max_redirects = 5;
    auto api = HttpClient::create(ex, std::move(api_opts));
    if (!api) return std::unexpected(transport_error_text(api.error()));

    auto image_opts = base;
    image_opts.request_timeout = saturating_secs(config.image_fetch_timeout_secs);
    image_opts.max_redirects = 0;
    std::vector<std::shared_ptr<HttpClient>> images;
    // image_opts is passed without a move because each round needs it again.
    for (std::size_t i = 0; i < kImageClients; ++i) {
        auto image = HttpClient::create(ex, image_opts);
        if (!image) return std::unexpected(transport_error_text(image.error()));
        images.push_back(std::move(*image));
    }

    // Has to be read before config is moved into KemonoInner below.
    auto interval = saturating_ms(config.min_page_delay_ms);
    auto inner = std::make_shared<KemonoInner>(
        KemonoInner{std::move(config), RateLimiter("kemono-api", interval), std::move(*api), std::move(images)});
    return std::make_shared<KemonoSource>(std::move(inner));
}

KemonoSource::KemonoSource(std::shared_ptr<KemonoInner> inner)
    : inner_(std::move(inner)), last_good_(std::make_shared<LastGoodHost>()) {}

// Returns by value under the lock, so the caller's text stays fixed when the shared one changes.
std::optional<std::string> KemonoSource::last_good_host() const {
    std::lock_guard lock(last_good_->m);
    return last_good_->host;
}

}  // namespace gf::client
