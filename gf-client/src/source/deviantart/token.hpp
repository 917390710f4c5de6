#pragma once
// The DeviantArt token state: the refresh token in use (rotated by the site
// on refresh and kept in the token file), the access token and its expiry.
#include "source/deviantart/oauth_request.hpp"

#include "gf/async/mutex.hpp"
#include "gf/client/http_client.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace gf::client::deviantart {

struct TokenState {
    std::string refresh_token;  // sent with the next refresh
    std::string seed_token;     // DA_REFRESH_TOKEN as configured; first line of the token file
    std::optional<std::string> access_token;
    std::optional<std::filesystem::path> token_path;
    std::chrono::steady_clock::time_point expires_at;
    // Set once the site refused the refresh token: every later request gets
    // this error instead of another refused refresh.
    std::optional<ClientError> refused;
};

struct OAuthClient {
    std::string token_url;  // the site origin followed by "/oauth2/token"
    std::string client_id;
    std::string client_secret;
};

inline constexpr std::chrono::seconds kRefreshMargin{120};
inline constexpr std::chrono::seconds kDefaultLifetime{3600};

class Token final : public oauth::TokenHolder {
public:
    // `client` must follow no redirects: the form carries the client secret.
    Token(std::shared_ptr<HttpClient> client, OAuthClient oauth, TokenState initial);

    asio::awaitable<Result<std::string>> access_token(RateLimiter& limiter, const oauth::ApiSite& site) override;
    asio::awaitable<void> forget() override;

    // A copy, taken under the lock (tests and start-up).
    asio::awaitable<TokenState> snapshot();

private:
    asio::awaitable<Result<void>> refresh(TokenState& s, RateLimiter& limiter, const oauth::ApiSite& site);

    std::shared_ptr<HttpClient> client_;
    OAuthClient oauth_;
    gf::async::MutexCell<TokenState> state_;
};

}  // namespace gf::client::deviantart
