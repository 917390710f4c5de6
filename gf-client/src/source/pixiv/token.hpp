#pragma once
// The Pixiv token cache: an access token obtained from the configured
// refresh token, renewed when fewer than 300 s of it remain.
#include "source/deviantart/oauth_request.hpp"

#include "gf/async/mutex.hpp"
#include "gf/client/http_client.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace gf::client::pixiv {

struct CachedToken {
    std::string access_token;
    std::chrono::steady_clock::time_point expires_at;
};

struct OAuthClient {
    std::string token_url;  // the OAuth origin followed by "/auth/token"
    std::string client_id;
    std::string client_secret;
    std::string refresh_token;  // never replaced while the process runs
};

inline constexpr std::chrono::seconds kRefreshMargin{300};

class Token final : public oauth::TokenHolder {
public:
    // `client` must follow no redirects: the form carries the client secret.
    Token(std::shared_ptr<HttpClient> client, OAuthClient oauth);

    asio::awaitable<Result<std::string>> access_token(RateLimiter& limiter, const oauth::ApiSite& site) override;
    asio::awaitable<void> forget() override;

    asio::awaitable<std::optional<CachedToken>> snapshot();
    // Tests age the cache without waiting.
    asio::awaitable<void> set_expiry(std::chrono::steady_clock::time_point at);

private:
    struct Cache {
        std::optional<CachedToken> token;
        // Set once the site refused the refresh token: every later request
        // gets this error instead of another refused refresh.
        std::optional<ClientError> refused;
    };

    asio::awaitable<Result<CachedToken>> refresh(Cache& cache, RateLimiter& limiter, const oauth::ApiSite& site);

    std::shared_ptr<HttpClient> client_;
    OAuthClient oauth_;
    gf::async::MutexCell<Cache> cache_;
};

}  // namespace gf::client::pixiv
